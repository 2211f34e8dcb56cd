// Loading features stored by earlier runs: the features.dat.csv lists found
// in a folder or named by a list file, their labels and statistics, and the
// matching features.dat rows, read serially or as one pool job per file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnlow {

// One features.dat read job.
struct feature_properties {
    std::wstring input_file;  // the features.dat path
    float* quad_array = nullptr;
    int64_t expected_size = 0;  // rows in the file (> 0)
    uint64_t first_row = 0;     // matrix row of the file's first row
    int32_t file_index = 0;     // position among the stores
};

// Finds the stores of `path` (a folder, or a list file of features.dat.csv
// paths), appends their names to `names` and, unless `names_only` or
// run_filenames_only, their rows to `matrix` (allocated when null; when it
// already holds rows, this call's rows go after them). `count_out` receives
// the row count, `train_out`/`test_out` the rows of train and test lists.
// `numbers`, when given, holds one number per name of `names` and gets the
// numbers of this call's images appended (stored_numbers below): each
// store's after the last one there.
// In a folder, a list without its features.dat is no store. A store that
// cannot be read whole (its list, or its features.dat shorter or longer
// than the list says) is a "Filesystem Error" naming it, and 1. Run mode
// 2 over several train stores, or over one other than the folder's
// atrain_features.dat, writes their merged lists
// ("atrain_merged_features.csv" and its companions): the names of its
// index's rows.
// 0, or 1 (or a failed step's code).
int load_results(const std::wstring& path, float*& matrix, std::vector<std::wstring>& names, uint64_t& count_out,
                 uint64_t& train_out, uint64_t& test_out, uint64_t min_offset, uint64_t max_offset, bool is_test,
                 bool names_only, std::vector<uint64_t>* numbers = nullptr);

// The number of each image of a store: the `index` column of its list, its
// place in the listing of the run that stored it (failed files counted,
// which have no row), which the outputs of that run named it by. Numbers
// must rise from row to row; with `bounded` (the runs that lay the images
// out by number), a store may skip no more numbers than it has images and
// rows in its bad-file list. Otherwise the images are numbered by their
// rows, with a warning naming the list. `numbers` holds the list's
// numbers as read (kNoNumber where none could be read).
constexpr uint64_t kNoNumber = UINT64_MAX;
void settle_stored_numbers(const std::wstring& list_path, std::vector<uint64_t>& numbers, bool bounded);

// The number of the image at `place` of a list of images numbered by
// `numbers` (one per image; null or empty: the places are the numbers);
// places past its end follow its last number.
uint64_t image_number(const std::vector<uint64_t>* numbers, uint64_t place);

// Run mode 2: the loaded images, train then test (`numbers`: one each,
// rising), are put at the places their numbers give, as run mode 0 held
// them: the numbers skipped (failed files) become images with no name and
// their bad bit set, and rows of zeros. num_images and num_images_test
// become the numbers of train and test images. 0, or 1 (reported) when the
// matrix cannot grow.
int place_images_by_number(const std::vector<uint64_t>& numbers, uint64_t train_images);

// The list that names the rows of `folder`'s nnf.index, less its ".csv"
// (the form read_features_list takes): the merged list of a run mode 2 over
// several stores when there is one, else atrain_features.dat.
std::wstring index_names_base(const std::wstring& folder);

// Reads dat_path + ".csv" (names, first line skipped) and, when present, its
// labels and statistics companions (one row per image). `rows_out`
// receives the list's feature rows. A list of augmented rows (header ending
// "x1,y1,x2,y2") names each image once, without its window columns, and
// its images must have one number of rows each, given in `per_image_out`
// (1 for other lists); its windows fill the run's empty window lists. 0, or
// 1 when the list cannot be opened, its images' rows differ in number, or a
// companion's count differs.
// `numbers_out`, when given, gets the list's number of each image appended
// (kNoNumber where the index column holds none).
int read_features_list(const std::wstring& dat_path, std::vector<std::wstring>& names,
                       std::vector<std::wstring>& labels, std::vector<std::wstring>& stats_rows, uint64_t& rows_out,
                       int32_t file_index, uint64_t* per_image_out = nullptr,
                       std::vector<uint64_t>* numbers_out = nullptr);

// Rows per image are counted once, from the stored lists (`stored`, of the
// store `store`): runs on stored features only (modes 2, 4, 6) and the
// search service, without max_augmentations, take it as max_augmentations;
// any other difference is refused (reported, 1).
int settle_rows_per_image(uint64_t stored, const std::wstring& store);

// Reads one features.dat into its rows of the matrix. 0 or 1.
int read_features_file(const feature_properties& job);

}  // namespace tarnlow
