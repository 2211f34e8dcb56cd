/* Tarnlow: analysis of large image collections.
 *
 * A host loads libtarnlow.so and calls these four functions, one call at a
 * time (they share process-wide state). Results are written as files into the
 * work folder; nothing returned here needs to be freed by the caller.
 * Wide strings are wchar_t (UTF-32 on Linux); a null pointer reads as "".
 */
#ifndef TARNLOW_H
#define TARNLOW_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(TARNLOW_BUILDING_LIBRARY)
#define TARNLOW_API __attribute__((visibility("default")))
#else
#define TARNLOW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One batch run. Returns 0 on success, 1 on failure, -1 when the index
 * parameters or the index builder refused the configuration.
 * With version_query set it prints the version and returns 1. */
TARNLOW_API int do_main(const wchar_t* input_dir,          /*  1 folder, CSV list, archive, video or bucket */
                        const wchar_t* work_dir,           /*  2 output folder, created when missing */
                        const wchar_t* test_dir,           /*  3 test input, "" = none */
                        const char* execution_provider,    /*  4 must be "cpu" */
                        bool verbose,                      /*  5 */
                        int32_t num_threads,               /*  6 -1 = hardware threads */
                        uint64_t num_images,               /*  7 0 = all listed */
                        const char* kelp_param,            /*  8 run parameter string */
                        const char* distance_funcname,     /*  9 e.g. "cosine" */
                        float threshold,                   /* 10 similarity threshold */
                        float lower_threshold,             /* 11 outlier fraction */
                        const char* reserved,              /* 12 not read */
                        const wchar_t* model_path,         /* 13 model file */
                        bool version_query,                /* 14 print version, return 1 */
                        int32_t nearest_neighbors_k,       /* 15 k of the neighbour search */
                        int32_t d,                         /* 16 feature length */
                        int32_t run_mode,                  /* 17 0..7 */
                        uint64_t unused,                   /* 18 not read */
                        uint64_t min_offset,               /* 19 first image of a slice */
                        uint64_t max_offset,               /* 20 end of the slice, exclusive */
                        const char* nn_index_description,  /* 21 faiss index description */
                        const char* nnf_param,             /* 22 index parameter string */
                        const char* bounding_box,          /* 23 "", "ocr" or a global box */
                        int32_t batch_size,                /* 24 images per model run */
                        int32_t resume_mode);              /* 25 resume a per-archive run */

/* Loads work_dir/nnf.index, its file list and the model for later queries.
 * Returns 0 on success, 1 on failure. */
TARNLOW_API int init_search(int k, const char* work_dir, int d, const char* model_path, int verbose,
                            const char* reserved, const char* kelp_param, float threshold);

/* Queries with one image given as pixels (BGR, 8-bit). size is the byte count
 * of data. Writes work_dir/search.csv and search_outliers.csv. Returns 0 or 1. */
TARNLOW_API int search(const unsigned char* data, unsigned int size, int verbose, const char* query_image);

/* Queries with one feature vector of count floats. Writes the same two files.
 * Returns 0 or 1. */
TARNLOW_API int vector_search(const float* vec, int count, int verbose, const char* query_image);

#ifdef __cplusplus
}
#endif

#endif /* TARNLOW_H */
