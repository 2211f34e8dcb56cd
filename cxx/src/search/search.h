// The query service over a stored work folder: init_search loads the folder's
// nnf.index (with nnf_load_multiple every nnf.index below it), each with its
// own folder's file list, and the model once; search (pixels) and
// vector_search (a feature vector) then answer any number of queries, each
// rewriting search.csv and search_outliers.csv of the work folder (the batch
// run's outliers.csv is left alone).
//
// All three run on the host's thread. The exports take turns (one lock with
// do_main), so the calls below never overlap.
#pragma once

namespace tarnlow {

// 0 when the service is loaded; 1 after a refused argument or a failed
// load, after which every query is refused until a successful call.
int init_search_impl(int k, const char* work_dir, int d, const char* model_path, int verbose,
                     const char* kelp_param, float threshold);

// `data`: NETWORK_IMAGE_HEIGHT x NETWORK_IMAGE_WIDTH pixels of the open
// model, BGR (gray for a one-channel model), `size` bytes; any other size is
// refused before a byte is read. 0, 1, or the inference step's code.
int search_impl(const unsigned char* data, unsigned int size, int verbose, const char* query_image);

// `vec`: exactly FEATURE_LENGTH floats (`count`); any other count is refused
// before a value is read. 0 or 1.
int vector_search_impl(const float* vec, int count, int verbose, const char* query_image);

// Forgets the loaded service (index, names, result arrays). A batch run
// calls it first: it replaces the model, the feature matrix and the worker
// buffers that the queries use, so a query afterwards needs a new
// init_search.
void drop_search_service();

}  // namespace tarnlow
