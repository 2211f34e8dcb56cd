// The query service over a stored work folder.
#pragma once

#include <string>

namespace tarnlow {

int init_search_impl(int k, const char* work_dir, int d, const char* model_path, int verbose,
                     const char* kelp_param, float threshold);
int search_impl(const unsigned char* data, unsigned int size, int verbose, const char* query_image);
int vector_search_impl(const float* vec, int count, int verbose, const char* query_image);

}  // namespace tarnlow
