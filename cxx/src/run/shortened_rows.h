// Feature rows shortened by pca or run_compress, on every road: the runs that
// make and store rows (modes 0, 1, 5) store the transform beside the
// features; the runs that reuse stored rows (modes 2, 3, 4, 6) read it back
// and shorten their test rows the same way, and refuse what cannot match.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <faiss/VectorTransform.h>

namespace tarnlow {

// The shortening of a run's stored rows, read once at the start of its road.
struct stored_shortening {
    std::unique_ptr<faiss::VectorTransform> transform;  // null: full-length rows
    uint64_t searched_length = 0;                       // length of the rows searched or loaded
};

// Before any work of a run on stored rows (`folders`: the work folder, or
// the stored runs' folders with nnf_load_multiple, which must share one
// transform): pca and run_compress shorten rows only where rows are made
// and stored (modes 0, 1 and 5); elsewhere they may only restate the stored
// transform. Modes 2, 4 and 6 then load rows of the stored length (d may be
// the length of the run that stored them or the stored length); mode 3's
// model must make rows the transform takes. 0, or 1 refused with a message.
int settle_stored_shortening(const std::vector<std::wstring>& folders, stored_shortening& out);

// Mode 3, after the test images' rows are made: they are shortened by the
// stored rows' transform (nothing without one). 0, or 1.
int shorten_test_images(const stored_shortening& shortening);

// Modes 2, 4 and 6: loads the test stores of test_dir after the stored rows
// (as load_results does, arguments alike). Test rows shortened as the
// stored rows are read as they are; full-length test rows beside shortened
// stored rows are shortened by the stored transform; test rows shortened
// otherwise are refused. `numbers`: as load_results takes it. 0, or 1 (or
// load_results' code).
int load_test_stores(const stored_shortening& shortening, uint64_t& count, uint64_t& train, uint64_t& test,
                     std::vector<uint64_t>* numbers);

// Store step of modes 0, 1 and 5: the transform of this run's rows (made
// from rows of d_in values) beside the stored features. 0, or 1.
int store_shortening(uint64_t d_in);

// Archive runs: an archive added to a folder of archives shortened by PCA
// is projected by the folder's own transform, so that all its stores share
// one; a folder shortened otherwise than the options say is refused. 0, or 1.
int adopt_folder_shortening();

}  // namespace tarnlow
