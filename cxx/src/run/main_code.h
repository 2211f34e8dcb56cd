// The batch run: do_main's arguments, its set-up and its run-mode road.
#pragma once

#include <cstdint>
#include <string>

namespace tarnlow {

// do_main's 25 arguments, already converted from the host's pointers.
struct main_args {
    std::wstring input_dir;
    std::wstring work_dir;
    std::wstring test_dir;
    std::string execution_provider;
    bool verbose = false;
    int32_t num_threads = -1;
    uint64_t num_images = 0;
    std::string kelp_param;
    std::string distance_funcname = "cosine";
    float threshold = 0.85f;
    float lower_threshold = 0.7f;
    std::wstring model_path;
    bool version_query = false;
    int32_t nearest_neighbors_k = 10;
    int32_t d = 576;
    int32_t run_mode = 0;
    uint64_t min_offset = 0;
    uint64_t max_offset = 0;
    std::string nn_index_description;
    std::string nnf_param;
    std::string bounding_box;
    int32_t batch_size = 1;
    int32_t resume_mode = 0;
};

// One whole batch run. 0 success, 1 failure, -1 from the index parameters
// or the index builder. Exceptions are turned into a fatal message and 1.
int run_main(const main_args& args);

}  // namespace tarnlow
