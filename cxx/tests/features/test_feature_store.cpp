// The feature matrix and the feature store, on matrices the tests write.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/settings.h"
#include "core/system_facts.h"
#include "features/data_debug.h"
#include "features/memory.h"
#include "features/stored_features.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::read_file;
using testing::read_lines;
using testing::TempDir;

// Each test starts from set_defaults, with work_dir set to a new temporary folder, so every output
// (atrain_features.dat, its .csv and error.msg) is written there. Feature rows are 4 floats, and
// values must lie in [-100000, 100000).
class FeatureStore : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir.wpath();
        FEATURE_LENGTH = 4;
        MIN_FEATURE_ALLOWED_VAL = -100000;
        MAX_FEATURE_ALLOWED_VAL = 100000;
        augmentation_offsets_x.clear();  // do_main empties them, set_defaults does not
        augmentation_offsets_y.clear();
    }
    void TearDown() override {
        // init_quad_array refuses a second matrix while one is held, so the matrix is freed after
        // every test before settings are reset.
        free_quad_array();
        set_defaults();
    }

    // `images` names under /data, matrix rows r x 10 + column.
    void make_run(uint64_t images) {
        num_images = images;
        bad_files.assign(images, false);
        names.clear();
        for (uint64_t i = 0; i < images; i++) names.push_back(L"/data/img" + std::to_wstring(i) + L".jpg");
        // One matrix row for each copy of each image: 3 images with max_augmentations 2 give 6
        // rows.
        const uint64_t rows = images * static_cast<uint64_t>(max_augmentations);
        ASSERT_EQ(init_quad_array(quad_array, rows), 0);
        for (uint64_t v = 0; v < rows * FEATURE_LENGTH; v++) {
            // Each float holds its row times 10 plus its column. With FEATURE_LENGTH 4, float 9 is
            // row 2, column 1, and holds 21, so any stored value shows where it came from.
            quad_array[v] = static_cast<float>((v / FEATURE_LENGTH) * 10 + v % FEATURE_LENGTH);
        }
    }
    void mark_bad(uint64_t image) { bad_files[image] = true; }
    // An empty prefix on the train side writes atrain_features.dat and atrain_features.dat.csv
    // into work_dir.
    int store() { return save_features_list(quad_array, names, num_images, "", bad_files, false); }

    // Reads the raw floats back. memcpy avoids reading the bytes through a float pointer, and the
    // empty check skips copying from a file with no values.
    std::vector<float> stored_values(const std::string& file = "atrain_features.dat") const {
        const std::string bytes = read_file(dir / file);
        std::vector<float> values(bytes.size() / sizeof(float));
        if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    }
    // Concatenates the chosen rows, taking the matrix as rows of `length` floats, which may be
    // shorter than FEATURE_LENGTH for packed, reduced rows.
    std::vector<float> matrix_rows(std::initializer_list<uint64_t> rows, uint64_t length) const {
        std::vector<float> out;
        for (uint64_t r : rows) out.insert(out.end(), quad_array + r * length, quad_array + (r + 1) * length);
        return out;
    }
    std::string error_log() const { return read_file(dir / "error.msg"); }

    TempDir dir;
    std::vector<std::wstring> names;
};

// Three rows of 4 floats give 12 zeros. A second call, while the pointer is still held, returns 1,
// leaves the pointer as it was and logs the failed check, and a size of 0 is refused as well.
TEST_F(FeatureStore, InitQuadArrayZeroFillsAndRefusesASecondMatrix) {
    ASSERT_EQ(init_quad_array(quad_array, 3), 0);
    for (int i = 0; i < 12; i++) EXPECT_EQ(quad_array[i], 0.0f);

    float* other = quad_array;
    EXPECT_EQ(init_quad_array(quad_array, 3), 1);
    EXPECT_EQ(quad_array, other);
    EXPECT_NE(error_log().find("pquad_array == NULL"), std::string::npos);

    float* none = nullptr;
    EXPECT_EQ(init_quad_array(none, 0), 1);
    EXPECT_NE(error_log().find("size > 0"), std::string::npos);

    run_mode = RUN_SEARCH;  // the search service replaces its matrix
    EXPECT_EQ(init_quad_array(quad_array, 2), 0);
    // Two rows of 4 floats: float 7 is the last of the new matrix, and it is zero again.
    EXPECT_EQ(quad_array[7], 0.0f);
}

TEST_F(FeatureStore, InitQuadArrayReportsAnImpossibleSize) {
    float* matrix = nullptr;
    // That many rows of 4 floats cannot be allocated: the pointer stays null, and the run's error
    // flag is set.
    EXPECT_EQ(init_quad_array(matrix, std::numeric_limits<uint64_t>::max() / 2), 1);
    EXPECT_EQ(matrix, nullptr);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(error_log().find("Failed to allocate a total of"), std::string::npos);
    // The memory report wrote the process's sizes into the load-time facts.
    EXPECT_GT(system_facts.current_virtual_mem.load(), 0u);
    // The memory report set these process-wide facts, so they are cleared for later tests.
    system_facts.current_virtual_mem = 0;
    system_facts.current_physical_mem = 0;
}

// Image 1 is left out of both files. The index column keeps the original numbers 0 and 2, so each
// stored row still names its image's place.
TEST_F(FeatureStore, BadImagesAreLeftOutOfBothFiles) {
    make_run(3);
    mark_bad(1);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv"),
              (std::vector<std::string>{"index,filename", "0,/data/img0.jpg", "2,/data/img2.jpg"}));
    EXPECT_EQ(read_file(dir / "atrain_features.dat").size(), 2 * FEATURE_LENGTH * sizeof(float));
    EXPECT_EQ(stored_values(), matrix_rows({0, 2}, FEATURE_LENGTH));
    // Only the rows on disk are counted, not the bad image.
    EXPECT_EQ(features_written_count, 2u);
    // The first line break comes right after "index,filename\r", so lines end in CR LF. read_lines
    // drops the CR.
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv").find('\n'), std::string("index,filename\r").size());
}

// Both files are still written: an empty .dat and a list that holds only its header.
TEST_F(FeatureStore, ARunWhoseEveryImageFailedCountsNoRow) {
    make_run(2);
    mark_bad(0);
    mark_bad(1);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_file(dir / "atrain_features.dat").size(), 0u);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv"), std::vector<std::string>{"index,filename"});
    EXPECT_EQ(features_written_count, 0u);
}

// Each copy's window is its offset plus the network size: offset (16, -8) with 224 by 200 gives
// 16,-8,240,192. All copies of an image share its index.
TEST_F(FeatureStore, AugmentedRowsCarryTheirWindow) {
    max_augmentations = 2;
    NETWORK_IMAGE_WIDTH = 224;
    NETWORK_IMAGE_HEIGHT = 200;
    augmentation_offsets_x = {0, 16};
    augmentation_offsets_y = {0, -8};
    make_run(2);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv"),
              (std::vector<std::string>{"index,filename,x1,y1,x2,y2", "0,/data/img0.jpg,0,0,224,200",
                                        "0,/data/img0.jpg,16,-8,240,192", "1,/data/img1.jpg,0,0,224,200",
                                        "1,/data/img1.jpg,16,-8,240,192"}));
    EXPECT_EQ(stored_values(), matrix_rows({0, 1, 2, 3}, FEATURE_LENGTH));
}

// Bad image 0 drops all its rows 0 to 2. The list keeps its header and 3 rows, 4 lines in all, and
// only rows 3 to 5 are stored.
TEST_F(FeatureStore, EveryRowOfABadAugmentedImageIsSkipped) {
    max_augmentations = 3;
    augmentation_offsets_x = {0, 1, 2};
    augmentation_offsets_y = {0, 1, 2};
    make_run(2);
    mark_bad(0);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv").size(), 4u);
    EXPECT_EQ(stored_values(), matrix_rows({3, 4, 5}, FEATURE_LENGTH));
    EXPECT_EQ(features_written_count, 3u);
}

// A store of augmented rows is read as images: one name per image (the
// window columns are no part of it), its rows counted once, its labels one
// per image; runs on stored features take its rows per image, other runs
// must have the same.
TEST_F(FeatureStore, AugmentedStoresAreReadAsImagesWithTheirCopies) {
    // Stored with 2 copies, one name holding a comma, and image 1 bad. The reading run below
    // starts with 1 copy and no offsets, to show that they come from the store.
    max_augmentations = 2;
    augmentation_offsets_x = {0, 16};
    augmentation_offsets_y = {0, 8};
    make_run(3);
    names[0] = L"/data/a,b.jpg";
    mark_bad(1);
    ASSERT_EQ(store(), 0);
    // The labels are keyed by the stored numbers 0 and 2, not by their place in the list.
    testing::write_file(dir / "atrain_labels.csv", "index,label\r\n0,cat\r\n2,dog\r\n");
    free_quad_array();

    max_augmentations = 1;
    augmentation_offsets_x.clear();
    augmentation_offsets_y.clear();
    run_mode = RUN_NN;
    run_labels = 1;
    std::vector<std::wstring> read, labels, stats_rows;
    uint64_t rows = 0, per_image = 0;
    ASSERT_EQ(read_features_list(dir.wpath() + L"/atrain_features.dat", read, labels, stats_rows, rows, 1, &per_image),
              0);
    EXPECT_EQ(read, (std::vector<std::wstring>{L"/data/a,b.jpg", L"/data/img2.jpg"}));
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"cat", L"dog"}));
    // 2 images with 2 copies each give 4 rows, and per_image reports the 2 copies.
    EXPECT_EQ(rows, 4u);
    EXPECT_EQ(per_image, 2u);
    EXPECT_EQ(augmentation_offsets_x, (std::vector<int32_t>{0, 16}));
    EXPECT_EQ(augmentation_offsets_y, (std::vector<int32_t>{0, 8}));

    const std::vector<float> stored = stored_values();
    std::vector<std::wstring> loaded;
    uint64_t count = 0, train = 0, test = 0;
    // load_results takes its copy count from the store too: max_augmentations becomes 2, and the
    // matrix holds exactly the stored floats.
    ASSERT_EQ(load_results(dir.wpath(), quad_array, loaded, count, train, test, 0, 0, false, false), 0);
    EXPECT_EQ(max_augmentations, 2);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(train, 2u);
    EXPECT_EQ(image_file_paths_size, 2u);
    EXPECT_EQ(loaded, read);
    ASSERT_EQ(quad_array_floats, stored.size());
    EXPECT_EQ(std::vector<float>(quad_array, quad_array + stored.size()), stored);

    // Another count of copies in the run's own settings, or a run that
    // reads images (mode 3), is refused.
    for (const auto& [mode, copies] : {std::pair{RUN_NN, 3}, std::pair{RUN_NNF_SEARCH_IMAGE_DIR, 1}}) {
        free_quad_array();
        run_mode = mode;
        max_augmentations = copies;
        loaded.clear();
        // Clears what the previous load gave, so each refused load starts from an empty list.
        image_file_paths_size = 0;
        EXPECT_EQ(load_results(dir.wpath(), quad_array, loaded, count, train, test, 0, 0, false, true), 1);
        EXPECT_NE(error_log().find("hold 2 feature rows per image (max_augmentations of the run that stored them) "
                                   "while this run has " + std::to_string(copies)),
                  std::string::npos);
    }
}

// An image keeps the number its stored row names (the index column): the
// place of the image in the listing of the run that stored it, its failed
// files counted. Numbers that cannot be those fall back to the rows.
TEST_F(FeatureStore, StoredImagesKeepTheirNumbers) {
    const std::wstring list = dir.wpath() + L"/atrain_features.dat.csv";
    // Works on a copy of the numbers, which settle_stored_numbers rewrites in place.
    const auto settled = [&](std::vector<uint64_t> numbers, bool bounded) {
        settle_stored_numbers(list, numbers, bounded);
        return numbers;
    };
    struct number_case {
        const char* label;
        std::vector<uint64_t> read;
        const char* bad_list;  // null: none
        bool bounded;
        std::vector<uint64_t> numbers;
    };
    // Bounded cases: a number higher than the images plus the bad list's train rows can account
    // for sends the whole list back to 0, 1, and so on. Unbounded cases keep any rising numbers.
    // Falling or repeated numbers, or a row with no number, always fall back, and the fallback is
    // logged.
    const std::vector<number_case> cases = {
        {"rising, none skipped", {0, 1, 2}, nullptr, true, {0, 1, 2}},
        {"failed files skipped", {1, 2, 4}, nullptr, true, {1, 2, 4}},
        {"skipped as many as images", {3, 4, 5}, nullptr, true, {3, 4, 5}},
        {"skipped beyond the images, no bad list", {9, 10}, nullptr, true, {0, 1}},
        {"skipped beyond the images, a bad list of too few rows", {9, 10}, "index,filename\r\n0,a\r\n", true,
         {0, 1}},
        // Rows of test images (numbered after the train images) are not counted.
        {"the bad list's rows of test images", {6, 7}, "h\r\n0,a\r\n1,b\r\n2,c\r\n40,t\r\n", true, {0, 1}},
        {"skipped ones in the bad list", {6, 7}, "h\r\n0,a\r\n1,b\r\n2,c\r\n4,d\r\n", true, {6, 7}},
        {"unbounded: the names of an index", {9, 10}, nullptr, false, {9, 10}},
        {"not rising", {0, 2, 2}, nullptr, false, {0, 1, 2}},
        {"falling", {3, 1}, nullptr, false, {0, 1}},
        {"a row without a number", {0, kNoNumber}, nullptr, false, {0, 1}},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the previous case's bad list, so a case without one does not read it.
        std::filesystem::remove(dir / "atrain_features.bad.csv");
        if (c.bad_list) testing::write_file(dir / "atrain_features.bad.csv", c.bad_list);
        EXPECT_EQ(settled(c.read, c.bounded), c.numbers);
    }
    EXPECT_NE(error_log().find("atrain_features.dat.csv holds numbers that do not rise from row to row: its images "
                               "are numbered by their rows from 0 instead"),
              std::string::npos);

    // The index column as read: plain and augmented lists, a row without one.
    testing::write_file(dir / "atrain_features.dat.csv", "index,filename\r\n1,a.jpg\r\n4,\"b,c.jpg\"\r\nd.jpg\r\n");
    std::vector<std::wstring> read, labels, stats_rows;
    std::vector<uint64_t> numbers;
    uint64_t rows = 0;
    ASSERT_EQ(read_features_list(dir.wpath() + L"/atrain_features.dat", read, labels, stats_rows, rows, 1, nullptr,
                                 &numbers),
              0);
    // A quoted name still yields its number (4), and a row with no index column gives kNoNumber.
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 4, kNoNumber}));
    testing::write_file(dir / "atrain_features.dat.csv",
                        "index,filename,x1,y1,x2,y2\n2,a.jpg,0,0,2,2\n2,a.jpg,1,1,3,3\n5,b.jpg,0,0,2,2\n"
                        "5,b.jpg,1,1,3,3\n");
    numbers.clear();
    ASSERT_EQ(read_features_list(dir.wpath() + L"/atrain_features.dat", read, labels, stats_rows, rows, 1, nullptr,
                                 &numbers),
              0);
    // An augmented list gives one number per image, 2 and 5, though each appears on two rows.
    EXPECT_EQ(numbers, (std::vector<uint64_t>{2, 5}));

    const std::vector<uint64_t> three{1, 2, 4};
    // With no list, the place is the number. Inside the list, the number is the list's entry:
    // place 2 gives 4. Past the list, the number counts on from the last entry: place 5 gives 4 +
    // (5 - 2) = 7.
    EXPECT_EQ(image_number(nullptr, 7), 7u);
    EXPECT_EQ(image_number(&three, 2), 4u);
    EXPECT_EQ(image_number(&three, 3), 5u);  // the places after the list follow its last number
    EXPECT_EQ(image_number(&three, 5), 7u);
}

// Run mode 2 lays the loaded images out as run mode 0 held them: at their
// numbers, with an empty name, a set bad bit and a row of zeros for every
// number skipped; test images follow the train images' numbers.
TEST_F(FeatureStore, LoadedImagesArePutAtTheirNumbers) {
    run_mode = RUN_NN;
    max_augmentations = 2;
    image_file_paths = {L"a", L"b", L"t"};
    ASSERT_EQ(init_quad_array(quad_array, 6), 0);
    // Each row holds its row number plus 1, so the zeros below mark the rows put in for skipped
    // numbers.
    for (uint64_t v = 0; v < 6 * FEATURE_LENGTH; v++) quad_array[v] = static_cast<float>(v / FEATURE_LENGTH + 1);
    ASSERT_EQ(place_images_by_number({1, 3, 5}, 2), 0);
    EXPECT_EQ(image_file_paths, (std::vector<std::wstring>{L"", L"a", L"", L"b", L"", L"t"}));
    EXPECT_EQ(bad_files, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_EQ(num_images, 4u);
    EXPECT_EQ(num_images_test, 2u);
    EXPECT_EQ(image_file_paths_size, 6u);
    ASSERT_EQ(quad_array_floats, 12 * FEATURE_LENGTH);
    std::vector<float> rows;
    for (uint64_t r = 0; r < 12; r++) rows.push_back(quad_array[r * FEATURE_LENGTH]);
    // The image at number n takes rows 2n and 2n+1: image a at number 1 moves its values 1 and 2
    // to rows 2 and 3.
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 5, 6}));

    // Numbers that are the places change nothing but the bits.
    free_quad_array();
    image_file_paths = {L"a", L"b"};
    // Numbers that equal the places move nothing, and the bad bits all come out clear.
    ASSERT_EQ(place_images_by_number({0, 1}, 2), 0);
    EXPECT_EQ(image_file_paths, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(bad_files, (std::vector<bool>{false, false}));
}

TEST_F(FeatureStore, AnAugmentedListWhoseImagesDifferInCopiesIsRefused) {
    testing::write_file(dir / "atrain_features.dat.csv",
                        "index,filename,x1,y1,x2,y2\n0,a.jpg,0,0,2,2\n0,a.jpg,1,1,3,3\n1,b.jpg,0,0,2,2\n");
    std::vector<std::wstring> read{L"earlier.jpg"}, labels, stats_rows;
    uint64_t rows = 0;
    // Image a has 2 rows and b has 1, so the list is refused, and `read` keeps only what it held
    // before the call.
    EXPECT_EQ(read_features_list(dir.wpath() + L"/atrain_features.dat", read, labels, stats_rows, rows, 1), 1);
    EXPECT_EQ(read, std::vector<std::wstring>{L"earlier.jpg"});
    EXPECT_NE(error_log().find("has 1 feature rows where the first image has 2"), std::string::npos);
}

// Two copies per image, but no window offsets for them, so the store fails and sets the run's
// error flag.
TEST_F(FeatureStore, MissingAugmentationWindowsAreRefused) {
    max_augmentations = 2;
    make_run(1);
    EXPECT_EQ(store(), 1);
    EXPECT_EQ(run_error_flag.load(), 1);
}

// The minimum itself is stored. The maximum is outside the range, so the range is half open.
TEST_F(FeatureStore, ValueRangeIsHalfOpenAndNonFiniteValuesAreRefused) {
    make_run(3);
    quad_array[0] = MIN_FEATURE_ALLOWED_VAL;
    ASSERT_EQ(store(), 0);
    const std::vector<float> values = stored_values();
    ASSERT_EQ(values.size(), 12u);
    EXPECT_EQ(values[0], MIN_FEATURE_ALLOWED_VAL);

    // Float 9 lies in row 2 (9 / 4 = 2). The store stops there and keeps rows 0 and 1, which is 8
    // floats.
    quad_array[9] = MAX_FEATURE_ALLOWED_VAL;  // row 2
    EXPECT_EQ(store(), 1);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(error_log().find("Bad file /data/img2.jpg was not skipped."), std::string::npos);
    EXPECT_EQ(stored_values().size(), 8u);  // rows before the bad one stay

    // Not even a range that reaches infinity lets a NaN or an infinity in.
    MIN_FEATURE_ALLOWED_VAL = -std::numeric_limits<float>::infinity();
    MAX_FEATURE_ALLOWED_VAL = std::numeric_limits<float>::infinity();
    for (const float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
        free_quad_array();
        make_run(3);
        // Float 5 lies in row 1, so only row 0's 4 floats are written before the store fails.
        quad_array[5] = v;  // row 1
        EXPECT_EQ(store(), 1) << v;
        EXPECT_NE(error_log().find("Bad file /data/img1.jpg was not skipped."), std::string::npos);
        EXPECT_EQ(stored_values().size(), 4u) << v;
    }
}

// Six names, each read back as the same single row, with quotes and commas kept intact.
TEST_F(FeatureStore, EveryWrittenNameIsReadBackRowForRow) {
    make_run(6);
    // Short names, hidden names and names that need quoting: one row each.
    names = {L".jpg", L"/data/.png", L"/data/x/.a", L"/data/say \"hi\".jpg", L"/data/a,b.jpg", L"/data/ok.jpg"};
    ASSERT_EQ(store(), 0);
    std::vector<std::wstring> read, labels, stats_rows;
    uint64_t rows = 0;
    ASSERT_EQ(read_features_list(dir.wpath() + L"/atrain_features.dat", read, labels, stats_rows, rows, 1), 0);
    EXPECT_EQ(rows, 6u);
    EXPECT_EQ(read, names);
}

// With run_pca 3, rows are packed to 3 floats, so stored floats 0 to 5 are rows 0 and 1 of a
// matrix read in rows of 3. 1e9 lies out of range, yet it is stored.
TEST_F(FeatureStore, ReducedRowLengths) {
    FEATURE_LENGTH = 8;
    make_run(2);
    run_pca = 3;  // packed rows of 3, never range-tested
    quad_array[1] = 1e9f;
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(stored_values(), matrix_rows({0, 1}, 3));

    run_pca = 0;
    // run_compress 4 stores rows of 2 in both modes, and these rows are range-tested: the same 1e9
    // now fails the store.
    run_compress = 4;
    for (int32_t mode : {RUN_FEATURES_ONLY, RUN_ALL}) {
        run_mode = mode;
        FEATURE_LENGTH = mode == RUN_ALL ? 2 : 8;  // other modes shortened it already
        ASSERT_EQ(stored_row_length(), 2u);
        quad_array[1] = 1;
        ASSERT_EQ(store(), 0);
        EXPECT_EQ(stored_values(), matrix_rows({0, 1}, 2));
        quad_array[1] = 1e9f;
        EXPECT_EQ(store(), 1);
    }
}

// Only the list is written, its header and 2 rows, and no .dat file at all.
TEST_F(FeatureStore, StatsOnlyWritesTheListAlone) {
    run_stats_only = 1;
    make_run(2);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv").size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(dir / "atrain_features.dat"));
}

// A comma makes a name quoted. Once shorten_filenames is on, "/data/" is stripped only from names
// inside that folder: "/other/data/c.jpg" and "/database/x.jpg" keep their full paths.
TEST_F(FeatureStore, NamesAreQuotedAndShortened) {
    input_dir = L"/data";
    make_run(3);
    names[0] = L"/data/a,b.jpg";
    names[1] = L"/data/sub/x.jpg";
    names[2] = L"/other/data/c.jpg";
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv"),
              (std::vector<std::string>{"index,filename", "0,\"/data/a,b.jpg\"", "1,/data/sub/x.jpg",
                                        "2,/other/data/c.jpg"}));

    shorten_filenames = 1;
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv"),
              (std::vector<std::string>{"index,filename", "0,\"a,b.jpg\"", "1,sub/x.jpg", "2,/other/data/c.jpg"}));
    EXPECT_EQ(output_filename(L"/database/x.jpg"), L"/database/x.jpg");
    input_dir.clear();  // no input folder: nothing to strip
    EXPECT_EQ(output_filename(L"/data/x.jpg"), L"/data/x.jpg");
}

// An empty name fails the store and logs the failed check, and a name list shorter than the image
// count fails it too.
TEST_F(FeatureStore, EmptyNamesStopTheList) {
    make_run(2);
    names[1].clear();
    EXPECT_EQ(store(), 1);
    EXPECT_NE(error_log().find("file1 != EMPTY_STRING"), std::string::npos);
    names.pop_back();  // a list shorter than the image count
    EXPECT_EQ(store(), 1);
}

// The prefix "arch_" on the test side names the files test_arch_features.dat and its .csv. The one
// image is counted as a test image.
TEST_F(FeatureStore, PrefixAndTestSideNameTheFiles) {
    make_run(1);
    num_images = 0;
    num_images_test = 1;
    ASSERT_EQ(save_features_list(quad_array, names, 1, "arch_", bad_files, true), 0);
    EXPECT_EQ(read_lines(dir / "test_arch_features.dat.csv").size(), 2u);
    EXPECT_EQ(stored_values("test_arch_features.dat"), matrix_rows({0}, FEATURE_LENGTH));
}

// The store fails when work_dir does not exist, while save_metadata returns 0 for the same folder.
TEST_F(FeatureStore, UnwritableFolderFailsTheStore) {
    make_run(1);
    work_dir = dir.wpath() + L"/missing";
    EXPECT_EQ(store(), 1);
    EXPECT_EQ(save_metadata(names, "", "index,label", false, "labels.csv", nullptr, false), 0);
}

// Only the first num_images bits are counted: true, false, true gives 2. Once the vector's size no
// longer equals num_images + num_images_test, the check is logged and the call returns 1.
TEST_F(FeatureStore, CountBadFilesCountsTrainImagesOnly) {
    num_images = 3;
    num_images_test = 2;
    bad_files = {true, false, true, true, true};
    EXPECT_EQ(count_bad_files(), 2);
    bad_files.pop_back();
    EXPECT_EQ(count_bad_files(), 1);
    EXPECT_NE(error_log().find("bad_files.size() == num_images+num_images_test"), std::string::npos);
}

// Each row read without a labels file gets "N/A", appended after the label an earlier read
// brought.
TEST_F(FeatureStore, AStoreWithoutLabelsAddsNALabelsAtDebugLevel) {
    make_run(2);
    ASSERT_EQ(store(), 0);
    run_labels = 1;
    global_log_error_level = LOG_DEBUG;
    std::vector<std::wstring> read_names, labels{L"cat"}, stats_rows;  // an earlier store brought a label
    uint64_t rows = 0;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(read_features_list(dir.wpath() + L"/atrain_features.dat", read_names, labels, stats_rows, rows, 1), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"cat", L"N/A", L"N/A"}));
    const std::string line = "Warning: labels file " + dir.path() + "/atrain_labels.csv not found, adding n/A labels\n";
    // At debug level the warning goes to standard output with a "[DEBUG] " prefix, and it is never
    // written to error.msg.
    EXPECT_NE(out.find("[DEBUG] " + line), std::string::npos) << out;
    EXPECT_EQ(error_log().find(line), std::string::npos);  // debug lines stay out of error.msg
}

// Entries whose bit is set are left out, and the kept entries keep their index: 0 and 1.
TEST_F(FeatureStore, MetadataListsSkipBadEntries) {
    input_dir = L"/data";
    shorten_filenames = 1;
    const std::vector<std::wstring> items = {L"/data/a.jpg", L"/data/b,c.jpg", L"/data/d.jpg"};
    const std::vector<bool> bits = {false, false, true};
    ASSERT_EQ(save_metadata(items, "", "index,filename", false, "names.csv", &bits, false), 0);
    EXPECT_EQ(read_lines(dir / "atrain_names.csv"),
              (std::vector<std::string>{"index,filename", "0,a.jpg", "1,\"b,c.jpg\""}));

    // Only entry 0 has a bit, and it is set, so entries 1 and 2 are kept with their indexes. They
    // go to test_p_labels.csv.
    const std::vector<bool> short_bits = {true};  // entries past the bits are kept
    ASSERT_EQ(save_metadata(items, "p_", "index,label", true, "labels.csv", &short_bits, true), 0);
    EXPECT_EQ(read_lines(dir / "test_p_labels.csv"),
              (std::vector<std::string>{"index,label", "1,/data/b,c.jpg", "2,/data/d.jpg"}));
}

}  // namespace
}  // namespace tarnlow
