/*
 * Reconciles the row-shortening transforms (PCA or compression) stored beside feature folders with
 * the pca and run_compress options and with FEATURE_LENGTH. settle_stored_shortening reads the
 * stored transform, checks the options against it and fixes the length rows are searched at.
 * shorten_test_images and load_test_stores then bring the test rows to that same length.
 * store_shortening and adopt_folder_shortening cover the storing side: one writes the transform a
 * run learnt, the other reuses a work folder's transform. FEATURE_LENGTH and quad_array are shared
 * state that several of these functions change.
 */
#include "run/shortened_rows.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "features/encode.h"
#include "features/memory.h"
#include "features/stored_features.h"

namespace tarnlow {
namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

bool shortens() { return run_pca != 0 || run_compress > 1; }

const char* shortening_option() { return run_pca != 0 ? "pca" : "run_compress"; }

// The options restate the stored transform, or are not given.
int check_options(const faiss::VectorTransform* stored) {
    // With neither option given, any stored transform is accepted as it is.
    if (!shortens()) return 0;
    const int value = run_pca != 0 ? run_pca : run_compress;
    if (run_mode == RUN_SEARCH) {
        log_message(LOG_ERROR, "Error: %s=%d shortens feature rows where they are made and stored (run modes 0, 1 "
                               "and 5); run mode 7 does nothing with it\n",
                    shortening_option(), value);
        return 1;
    }
    // A null stored transform never matches, so giving the options against unshortened stores is
    // an error.
    if (stored && transform_matches_options(*stored)) return 0;
    log_message(LOG_ERROR,
                "Error: %s=%d shortens feature rows where they are made and stored (run modes 0, 1 and 5); run mode %d "
                "shortens its rows as the stored ones were (%s): leave the option out or give that value\n",
                shortening_option(), value, run_mode, transform_text(stored).c_str());
    return 1;
}

// Modes 2, 4 and 6 load stored rows of the stored length, whichever of the
// two lengths d gives.
int settle_loaded_length(const faiss::VectorTransform& t) {
    // Either length is accepted, but FEATURE_LENGTH always ends as d_out. For example, with d_in
    // 2048 and d_out 256, d 2048 or d 256 both leave it at 256.
    const uint64_t d_in = static_cast<uint64_t>(t.d_in), d_out = static_cast<uint64_t>(t.d_out);
    if (FEATURE_LENGTH != d_in && FEATURE_LENGTH != d_out) {
        log_message(LOG_ERROR,
                    "Error: the stored features are %llu values long (%s); run with d %llu (the length the model "
                    "made) or %llu, not %llu\n",
                    ull(d_out), transform_text(&t).c_str(), ull(d_in), ull(d_out), ull(FEATURE_LENGTH));
        return 1;
    }
    FEATURE_LENGTH = d_out;
    return 0;
}

int refuse_model_length(const faiss::VectorTransform& t) {
    log_message(LOG_ERROR,
                "Error: the stored features were shortened from rows of %d values (%s); this model makes rows of %llu: "
                "use the model and d of the run that stored them\n",
                t.d_in, transform_text(&t).c_str(), ull(FEATURE_LENGTH));
    return 1;
}

// The folder whose transform describes the test stores of test_dir.
std::wstring test_store_folder() { return is_directory(test_dir) ? test_dir : dirname_w(test_dir); }

// Appends `n` rows of FEATURE_LENGTH values after the first `kept` rows of
// quad_array.
int append_rows(uint64_t kept, const float* rows, uint64_t n) {
    const uint64_t length = FEATURE_LENGTH;
    // On failure realloc leaves quad_array untouched, so the rows already kept survive and the
    // caller still frees `rows`.
    auto* grown = static_cast<float*>(std::realloc(quad_array, (kept + n) * length * sizeof(float)));
    if (!grown) {
        report_failure("Out of resources", "Failed to allocate a total of %llu feature rows\n", ull(kept + n));
        return 1;
    }
    // New rows start right after the kept ones, at float offset kept * length.
    std::memcpy(grown + kept * length, rows, n * length * sizeof(float));
    quad_array = grown;
    quad_array_floats = (kept + n) * length;
    return 0;
}

// Full-length test rows loaded beside shortened stored rows, then
// shortened by the stored transform.
int load_and_shorten(const faiss::VectorTransform& t, uint64_t& count, uint64_t& train, uint64_t& test,
                     std::vector<uint64_t>* numbers) {
    const uint64_t stored_length = FEATURE_LENGTH;
    const uint64_t images_before = image_file_paths_size;
    // Stored rows already in quad_array are counted from the images loaded so far; with no array
    // there is nothing to keep.
    const uint64_t kept = quad_array ? images_before * rows_per_image() : 0;
    // FEATURE_LENGTH is switched to d_in so load_results reads full-length rows into a fresh
    // buffer. It is restored on every path before return.
    FEATURE_LENGTH = static_cast<uint64_t>(t.d_in);
    float* rows = nullptr;  // the test rows from row 0, of the length the model made
    int ret = load_results(test_dir, rows, image_file_paths, count, train, test, min_offset, max_offset, true, false,
                           numbers);
    // Only the images this load added are counted, so n covers just the new test rows.
    const uint64_t n = (image_file_paths_size - images_before) * rows_per_image();
    if (ret == 0 && rows) ret = project_rows(t, &rows, n);
    FEATURE_LENGTH = stored_length;
    // With no stored rows, the shortened buffer becomes quad_array itself. Its size uses
    // stored_length, which equals d_out once settle_loaded_length has run.
    if (ret == 0 && rows && !quad_array) {
        quad_array = rows;
        quad_array_floats = n * stored_length;
        return 0;
    }
    if (ret == 0 && rows) ret = append_rows(kept, rows, n);
    std::free(rows);
    return ret;
}

}  // namespace

// Must run before any row is loaded, since it may change FEATURE_LENGTH. searched_length is the
// row length searches compare.
int settle_stored_shortening(const std::vector<std::wstring>& folders, stored_shortening& out) {
    if (read_common_transform(folders, out.transform) != 0) return 1;
    if (check_options(out.transform.get()) != 0) return 1;
    out.searched_length = FEATURE_LENGTH;
    const faiss::VectorTransform* t = out.transform.get();
    if (!t || run_mode == RUN_SEARCH) return 0;  // do_main's mode 7 reads no row
    // In this mode the model makes the test rows, so it must make rows of d_in. Those rows are
    // shortened to d_out later by shorten_test_images, and FEATURE_LENGTH is left as the model's
    // length.
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR) {
        if (FEATURE_LENGTH != static_cast<uint64_t>(t->d_in)) return refuse_model_length(*t);
        out.searched_length = static_cast<uint64_t>(t->d_out);
        return 0;
    }
    // The other modes load stored rows, so FEATURE_LENGTH becomes the stored length d_out.
    if (settle_loaded_length(*t) != 0) return 1;
    out.searched_length = FEATURE_LENGTH;
    log_message(LOG_INFO, "The stored features are shortened: %s\n", transform_text(t).c_str());
    return 0;
}

int shorten_test_images(const stored_shortening& shortening) {
    // Only image-dir searches against shortened stores have full-length rows to shorten.
    // quad_array is replaced in place by project_rows.
    if (run_mode != RUN_NNF_SEARCH_IMAGE_DIR || !shortening.transform) return 0;
    // The row count is checked first, so an oversized matrix is refused before it is projected.
    const uint64_t rows = num_images_test * rows_per_image();
    if (check_matrix_rows(rows) != 0) return 1;
    log_message(LOG_INFO, "Shortening the test rows as the stored ones: %s\n",
                transform_text(shortening.transform.get()).c_str());
    return project_rows(*shortening.transform, &quad_array, rows);
}

int load_test_stores(const stored_shortening& shortening, uint64_t& count, uint64_t& train, uint64_t& test,
                     std::vector<uint64_t>* numbers) {
    std::unique_ptr<faiss::VectorTransform> test_transform;
    // A file path in test_dir is treated as a store inside its parent folder.
    if (read_row_transform(test_store_folder(), test_transform) != 0) return 1;
    const faiss::VectorTransform* stored = shortening.transform.get();
    // Identical transforms, or none on either side, mean the test rows already have the stored
    // length.
    if (same_transform(stored, test_transform.get())) {
        return load_results(test_dir, quad_array, image_file_paths, count, train, test, min_offset, max_offset, true,
                            false, numbers);
    }
    // Unshortened test stores are loaded at full length and shortened here. Test stores that are
    // shortened while the main ones are not, or are shortened differently, are refused below.
    if (stored && !test_transform) return load_and_shorten(*stored, count, train, test, numbers);
    const std::string test_text = transform_text(test_transform.get()), stored_text = transform_text(stored);
    // Two PCAs of one length read alike; they differ in the rows they were learnt from.
    const std::string difference = test_text == stored_text
                                       ? test_text + " as the stored ones, but the two transforms were learnt from "
                                                     "different rows"
                                       : test_text + ", the stored ones " + stored_text;
    log_message(LOG_ERROR,
                "Error: the test features in %s are %s; store the test features without pca and run_compress: they "
                "are shortened as the stored ones\n",
                safe_convert(test_dir).c_str(), difference.c_str());
    return 1;
}

int store_shortening(uint64_t d_in) {
    if (!shortens()) return 0;
    // Runs after rows were stored, with d_in the length the model made.
    const std::unique_ptr<faiss::VectorTransform> t = run_shortening(d_in);
    if (!t) return 0;  // nothing was shortened (no row stored)
    return write_row_transform(*t, output_dir());
}

int adopt_folder_shortening() {
    std::unique_ptr<faiss::VectorTransform> stored;
    if (read_row_transform(work_dir, stored) != 0) return 1;
    // A folder without a transform is joined as is only when the options do not shorten either.
    if (!stored && !shortens()) return 0;
    // The folder's transform is reused only if it matches the options and was learnt from rows of
    // the current length, so new archives are shortened alike.
    if (stored && transform_matches_options(*stored) && static_cast<uint64_t>(stored->d_in) == FEATURE_LENGTH) {
        use_stored_pca(*stored);
        return 0;
    }
    // A folder with no transform but shortening options falls through here. Any other mismatch,
    // including a transform with non-matching options, is refused.
    if (!stored) return 0;  // the first archives of the folder train it
    log_message(LOG_ERROR,
                "Error: the archives stored in %s are %s; add archives with the same options, or use another work "
                "folder\n",
                safe_convert(work_dir).c_str(), transform_text(stored.get()).c_str());
    return 1;
}

}  // namespace tarnlow
