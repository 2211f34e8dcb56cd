#include "features/stored_features.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <regex>
#include <string_view>

#include "core/analysis_outputs.h"
#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/threading.h"
#include "features/data_debug.h"
#include "features/file_list.h"
#include "features/listing.h"
#include "features/memory.h"
#include "image/stats_csv.h"
#include "platform/csv.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

const char* const kStatsHeader = "index,filename,width,height,unique,blur,mean,min,max,stdv,file_size,contrast";

// The stores of one load_results call: list paths and their row counts.
struct store_list {
    std::vector<std::wstring> paths;
    std::vector<uint64_t> rows;
};

std::wstring dat_path_of(const std::wstring& list_path) { return list_path.substr(0, list_path.size() - 4); }

std::wstring labels_path_of(const std::wstring& list_path) {
    std::wstring p = std::regex_replace(list_path, std::wregex(L"features.dat.csv"), L"labels.csv");
    return std::regex_replace(p, std::wregex(L"features.csv"), L"labels.csv");
}

std::wstring stats_path_of(const std::wstring& labels_path) {
    return std::regex_replace(labels_path, std::wregex(L"labels.csv"), L"stats.csv");
}

bool is_test_list(const std::wstring& list_path) { return basename_w(list_path).rfind(L"test_", 0) == 0; }

// The name of one list record: the record without its index column, with
// the CSV quoting of the name undone (window columns of augmented rows stay).
std::wstring name_of_record(const std::string& record) {
    const size_t comma = record.find(',');
    if (comma == std::string::npos || comma == 0) return safe_reconvert(record);
    const std::string rest = record.substr(comma + 1);
    if (rest.empty() || rest[0] != '"') return safe_reconvert(rest);
    const size_t end = csv_field_end(rest);
    if (end == std::string::npos) return safe_reconvert(csv_unquote(rest));
    return safe_reconvert(csv_unquote(std::string_view(rest).substr(0, end)) + rest.substr(end));
}

// A whole decimal number, kNoNumber for anything else.
uint64_t parse_number(std::string_view text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end ? value : kNoNumber;
}

// The index column of a record ("7,name" gives 7), kNoNumber without one.
uint64_t number_of_record(std::string_view record) {
    const size_t comma = record.find(',');
    return comma == std::string_view::npos ? kNoNumber : parse_number(record.substr(0, comma));
}

// The window columns that lists of augmented rows end with.
const char* const kWindowColumns[] = {"x1", "y1", "x2", "y2"};

bool has_window_columns(const std::string& header) {
    const std::vector<std::string> fields = csv_split(header);
    if (fields.size() < 2 + std::size(kWindowColumns)) return false;
    const size_t first = fields.size() - std::size(kWindowColumns);
    for (size_t i = 0; i < std::size(kWindowColumns); i++) {
        if (fields[first + i] != kWindowColumns[i]) return false;
    }
    return true;
}

// A record of a list with window columns: "index,name,x1,y1,x2,y2". The
// image's index, its name, and the row and column offset of the window.
struct window_record {
    std::string index;
    std::wstring name;
    int32_t x1 = 0, y1 = 0;
};

bool parse_int32(const std::string& text, int32_t& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

bool parse_window_record(const std::string& record, window_record& out) {
    std::string rest = record;
    std::string windows[std::size(kWindowColumns)];
    for (size_t i = std::size(kWindowColumns); i-- > 0;) {
        const size_t comma = rest.rfind(',');
        if (comma == std::string::npos) return false;
        windows[i] = rest.substr(comma + 1);
        rest.erase(comma);
    }
    const size_t comma = rest.find(',');
    if (comma == std::string::npos || comma == 0) return false;
    out.index = rest.substr(0, comma);
    out.name = name_of_record(rest);
    return parse_int32(windows[0], out.x1) && parse_int32(windows[1], out.y1);
}

// The rows of an augmented list: consecutive rows of one image (one index)
// are its copies, one name per image. Every image must have as many copies
// as the first; their windows fill the run's window lists when they are
// empty (the merged list writes them again).
class window_rows {
public:
    explicit window_rows(const std::string& list) : list_(list) {}

    int add(const std::string& record, std::vector<std::wstring>& names, std::vector<uint64_t>* numbers) {
        window_record r;
        if (!parse_window_record(record, r)) {
            report_failure("Filesystem Error", "Error: row %s of %s has no window columns x1,y1,x2,y2\n",
                           record.c_str(), list_.c_str());
            failed_ = true;
            return 1;
        }
        if (images_ == 0 || r.index != index_) {
            if (close_image() != 0) {
                failed_ = true;
                return 1;
            }
            index_ = r.index;
            images_++;
            if (run_read_filenames) names.push_back(r.name);
            if (numbers) numbers->push_back(parse_number(r.index));
        }
        if (images_ == 1 && fill_windows_) {
            augmentation_offsets_x.push_back(r.x1);
            augmentation_offsets_y.push_back(r.y1);
        }
        copies_++;
        return 0;
    }

    bool failed() const { return failed_; }

    // After the last record: the copies per image (0 without rows).
    int finish(uint64_t& per_image) {
        if (close_image() != 0) return 1;
        per_image = per_image_;
        return 0;
    }

private:
    int close_image() {
        if (images_ == 0) return 0;
        if (images_ == 1) per_image_ = copies_;
        if (copies_ != per_image_) {
            report_failure("Filesystem Error",
                           "Error: image %s of %s has %llu feature rows where the first image has %llu\n",
                           index_.c_str(), list_.c_str(), static_cast<unsigned long long>(copies_),
                           static_cast<unsigned long long>(per_image_));
            return 1;
        }
        copies_ = 0;
        return 0;
    }

    std::string list_;
    bool fill_windows_ = augmentation_offsets_x.empty() && augmentation_offsets_y.empty();
    std::string index_;
    uint64_t images_ = 0, copies_ = 0, per_image_ = 0;
    bool failed_ = false;
};

// Appends the companion rows of a list; with no companion file, "N/A"
// entries keep one entry per row once earlier lists brought some, logged at
// `missing_level`.
int read_companion(const std::wstring& path, const char* what, LOG_LEVEL missing_level, uint64_t rows,
                   std::vector<std::wstring>& out) {
    if (file_missing_w(path, false)) {
        if (!out.empty()) {
            log_message(missing_level, "Warning: %s file %s not found, adding n/A %s\n", what,
                        safe_convert(path).c_str(), what);
            out.insert(out.end(), rows, safe_reconvert(NA_STRING));
        }
        return 0;
    }
    const size_t before = out.size();
    read_stats_csv(path, out);
    const uint64_t added = out.size() - before;
    if (added != rows) {
        report_failure("Filesystem Error", "Error: number of %s %llu does not match number of images %llu in file %s\n",
                       what, static_cast<unsigned long long>(added), static_cast<unsigned long long>(rows),
                       safe_convert(path).c_str());
        return 1;
    }
    return 0;
}

// Companion entries begin with the first store that has a companion file:
// the stores before it, which had none, get "N/A" entries ahead of them, as
// the stores after it do, so the entries follow the names in any order.
void fill_earlier_stores(std::vector<std::wstring>& rows, uint64_t images) {
    if (rows.empty() || rows.size() >= images) return;
    rows.insert(rows.begin(), images - rows.size(), safe_reconvert(NA_STRING));
}

int discover_from_list_file(const std::wstring& path, store_list& stores) {
    file_list_options options;
    options.run_list = false;
    const int s = read_file_list(path, stores.paths, "Reading regular file", options);
    TL_CHECK(s == 0);
    for (const std::wstring& entry : stores.paths) {
        const std::string name = safe_convert(entry);
        if (name.find("features") == std::string::npos) {
            log_message(LOG_WARNING,
                        "Listed feature files should 'feature' string as part of their filenames, got %s\n",
                        name.c_str());
        } else if (!ends_with(name, std::string("dat.csv"))) {
            log_message(LOG_WARNING, "Listed feature files should contain their matching 'dat.csv' got %s\n",
                        name.c_str());
        } else {
            continue;
        }
        stores.paths.clear();
        return 1;
    }
    return 0;
}

int discover_stores(const std::wstring& path, store_list& stores, bool is_test, uint64_t& train_out,
                    uint64_t& test_out) {
    if (is_regular_file(path)) return discover_from_list_file(path, stores);
    TL_CHECK_TEXT(is_directory(path), "is_directory(work_dir.c_str())");
    train_out = test_out = 0;
    const int ret = collect_input_files(path, stores.paths, true, is_test);
    // A name list without its features (a statistics-only run's, or an
    // earlier version's merged list) is no store.
    stores.paths.erase(std::remove_if(stores.paths.begin(), stores.paths.end(),
                                      [](const std::wstring& list) {
                                          if (!file_missing_w(dat_path_of(list), false)) return false;
                                          log_message(LOG_WARNING, "Warning: %s has no features file beside it, "
                                                      "it is not read as stored features\n",
                                                      safe_convert(list).c_str());
                                          return true;
                                      }),
                       stores.paths.end());
    return ret;
}

// A store that cannot be read whole ends the load: its rows would be
// analysed as zero vectors. 1.
int unreadable_store(const std::wstring& list) {
    report_failure("Filesystem Error",
                   "Error: the stored features of %s cannot be read whole (see the message above); nothing is "
                   "analysed\n",
                   safe_convert(list).c_str());
    return 1;
}

// Makes room for `rows` rows in total, keeping the `kept` rows already there
// and zero-filling the new ones.
int grow_matrix(float*& matrix, uint64_t kept, uint64_t rows) {
    if (rows <= kept) return 0;
    uint64_t values = 0;
    if (__builtin_mul_overflow(rows, FEATURE_LENGTH, &values) || values > SIZE_MAX / sizeof(float)) {
        report_failure("Out of resources", "Failed to allocate a total of %llu feature rows\n",
                       static_cast<unsigned long long>(rows));
        return 1;
    }
    auto* grown = static_cast<float*>(std::realloc(matrix, values * sizeof(float)));
    if (!grown) {
        report_failure("Out of resources", "Failed to allocate a total of %llu feature rows\n",
                       static_cast<unsigned long long>(rows));
        run_error_flag.store(1, std::memory_order_relaxed);
        return 1;
    }
    std::memset(grown + kept * FEATURE_LENGTH, 0, (rows - kept) * FEATURE_LENGTH * sizeof(float));
    matrix = grown;
    if (&matrix == &quad_array) quad_array_floats = values;
    return 0;
}

int load_features_serial(const store_list& stores, float* matrix, uint64_t first_row) {
    const size_t n = stores.paths.size();
    for (size_t i = 0; i < n; i++) {
        const uint64_t rows = stores.rows[i];
        const std::string list = safe_convert(stores.paths[i]);
        if (rows == 0) {
            log_message(LOG_WARNING, "File %s has zero size\n", list.c_str());
            continue;
        }
        if (i < 3 || i + 1 == n) {
            log_message(LOG_DEBUG, "Going to run serial read of features %llu %s num_images: %u offset: %llu\n",
                        static_cast<unsigned long long>(i), list.c_str(), static_cast<unsigned>(rows),
                        static_cast<unsigned long long>(first_row));
        }
        const feature_properties job{dat_path_of(stores.paths[i]), matrix, static_cast<int64_t>(rows), first_row,
                                     static_cast<int32_t>(i)};
        if (read_features_file(job) != 0) return unreadable_store(stores.paths[i]);
        first_row += rows;
    }
    if (verbose) {
        log_message(LOG_INFO, "Finished loading features\n");
        print_float_vector(matrix, "after loading", 0, static_cast<int>(std::min<uint64_t>(FEATURE_LENGTH, 10)));
    }
    return 0;
}

int load_one_file(const store_list& stores, float* matrix, uint64_t first_row) {
    TL_CHECK_TEXT(matrix != nullptr, "float_array");
    TL_CHECK_TEXT(stores.paths.size() == stores.rows.size(), "filenames.size() == file_sizes.size()");
    TL_CHECK_TEXT(!stores.paths.empty(), "filenames.size() > 0");
    TL_CHECK(read_features_parallel > 0);
    const size_t n = stores.paths.size();
    log_message(LOG_DEBUG, "Going to read %d feature files\n", static_cast<int>(n));

    {
        std::lock_guard<std::mutex> lock(feature_count_mutex);
        features_written_count = 0;
    }
    std::vector<char> failed(n, 0);  // one slot per job; outlives the pool
    JobRecords records;
    ThreadPoolScope pool(&records);
    const int ret = pool.start(read_features_parallel, false);
    if (ret != 0) return ret;
    UPDATE_PROGRESS_BAR_EVERY_IMAGE = static_cast<int32_t>((n + 99) / 100);
    TL_CHECK(UPDATE_PROGRESS_BAR_EVERY_IMAGE >= 1);

    uint64_t offset = first_row;
    for (size_t i = 0; i < n; i++) {
        const uint64_t rows = stores.rows[i];
        const std::string list = safe_convert(stores.paths[i]);
        if (i < 3 || i + 1 == n) {
            log_message(LOG_DEBUG, "Going to run parallel read of features %d %s num_images: %u offset: %llu\n",
                        static_cast<int>(i), list.c_str(), static_cast<unsigned>(rows),
                        static_cast<unsigned long long>(offset));
        }
        if (rows == 0) {
            log_message(LOG_WARNING, "File %s has 0 images, skipping\n", list.c_str());
            continue;
        }
        const feature_properties* job = records.emplace<feature_properties>(feature_properties{
            dat_path_of(stores.paths[i]), matrix, static_cast<int64_t>(rows), offset, static_cast<int32_t>(i)});
        char* result = &failed[i];
        pool_push_job([job, result](int) { *result = read_features_file(*job) != 0; });
        offset += rows;
    }
    wait_for_empty_queue();
    pool.stop();
    for (size_t i = 0; i < n; i++) {
        if (failed[i]) return unreadable_store(stores.paths[i]);
    }
    if (verbose) {
        log_message(LOG_INFO, "Finished loading features\n");
        print_float_vector(matrix, "after loading", 0, static_cast<int>(std::min<uint64_t>(FEATURE_LENGTH, 10)));
    }
    return 0;
}

// Entries of images (one each) at the places their numbers give; the
// numbers skipped are empty entries whose bit is set.
struct numbered_entries {
    std::vector<std::wstring> entries;
    std::vector<bool> skipped;
};

numbered_entries by_number(const std::vector<std::wstring>& entries, const std::vector<uint64_t>& numbers) {
    numbered_entries out;
    const uint64_t span = numbers.empty() ? 0 : numbers.back() + 1;
    out.entries.resize(span);
    out.skipped.assign(span, true);
    for (size_t j = 0; j < entries.size() && j < numbers.size(); j++) {
        out.entries[numbers[j]] = entries[j];
        out.skipped[numbers[j]] = false;
    }
    return out;
}

// Writes one merged companion list (labels or statistics) when it has one
// entry per name, each under its image's number.
void save_merged_companion(const std::vector<std::wstring>& rows, const std::vector<uint64_t>& numbers,
                           const char* what, const char* name, const char* header, bool raw) {
    if (rows.empty()) return;
    if (rows.size() != numbers.size()) {
        report_failure("Filesystem Error", "Error: number of %s %lu does not match number of images %lu\n", what,
                       static_cast<unsigned long>(rows.size()), static_cast<unsigned long>(numbers.size()));
        return;
    }
    const numbered_entries placed = by_number(rows, numbers);
    save_metadata(placed.entries, "", header, false, name, &placed.skipped, raw);
}

// The merged lists of the analysed stores, in the order of their rows in
// the index, each image under the number the analysis gave it: under
// names the store listing never takes, so a later run cannot read a list
// without features as a store.
void save_merged_lists(const std::vector<std::wstring>& names, const std::vector<uint64_t>& numbers,
                       const std::vector<std::wstring>& labels, const std::vector<std::wstring>& stats_rows) {
    // Augmented: a row per copy, with its window, so the rows per image
    // are read back.
    const numbered_entries placed = by_number(names, numbers);
    save_features_names(placed.entries, placed.entries.size(), "", placed.skipped, false, FILENAME_MERGED_LIST);
    if (run_labels) save_merged_companion(labels, numbers, "labels", FILENAME_MERGED_LABELS, "index,label", false);
    if (read_stats) {
        save_merged_companion(stats_rows, numbers, "stats rows", FILENAME_MERGED_STATS, kStatsHeader, true);
    }
}

// The rows of a store's bad-file list ("...features.bad.csv" beside
// "...features.dat.csv") that name an image numbered below `span`: the
// run that stored the images counted them (its test images are numbered
// after its train images).
uint64_t bad_rows_below(const std::wstring& list_path, uint64_t span) {
    const std::wstring list_end = L"dat.csv";
    if (!ends_with(list_path, list_end)) return 0;
    const std::wstring bad_list = list_path.substr(0, list_path.size() - list_end.size()) + L"bad.csv";
    File f(open_binary(safe_convert(bad_list), "r"));
    if (!f) return 0;
    CsvReader reader(f.get());
    std::string record;
    uint64_t rows = 0;
    for (bool header = true; reader.next(record); header = false) {
        if (!header && number_of_record(record) < span) rows++;
    }
    return rows;
}

// Why `numbers` cannot number their store's images; null when they can.
const char* numbers_problem(const std::wstring& list_path, const std::vector<uint64_t>& numbers, bool bounded) {
    uint64_t next = 0;
    for (const uint64_t n : numbers) {
        if (n == kNoNumber) return "holds a row without a number";
        if (n < next) return "holds numbers that do not rise from row to row";
        next = n + 1;
    }
    if (!bounded) return nullptr;
    // Every number skipped is an image laid out (a row of zeros): the
    // numbers skipped are bounded by what the files hold.
    const uint64_t images = numbers.size();
    const uint64_t skipped = next - images;
    if (skipped <= images || skipped - images <= bad_rows_below(list_path, next)) return nullptr;
    return "skips more numbers than its images and the rows of its bad-file list account for";
}

// Whether the index built from `stores` is named by the folder's own
// atrain_features.dat.csv, which a reader takes when there is no merged
// list: it is the one store analysed. Several stores, or one other store
// (the others left out by the offsets), need the merged list.
bool names_own_index(const std::wstring& folder, const std::vector<std::wstring>& stores) {
    return stores.size() == 1 &&
           stores[0] == path_join(folder, safe_reconvert(std::string(FILENAME_ATRAIN_FEATURES) + ".csv"));
}

bool stored_features_mode() {
    return run_mode == RUN_NN || run_mode == RUN_NNF_SEARCH_STORED_FEATURES || run_mode == RUN_KMEANS_STORED_FEATURES;
}

int refuse_rows_per_image(uint64_t stored, const std::wstring& store) {
    report_failure("Invalid Argument",
                   "Error: the features stored in %s hold %llu feature rows per image (max_augmentations of the run "
                   "that stored them) while this run has %llu; run with the augmentation options of the stored "
                   "run\n",
                   safe_convert(store).c_str(), static_cast<unsigned long long>(stored),
                   static_cast<unsigned long long>(rows_per_image()));
    return 1;
}

}  // namespace

std::wstring index_names_base(const std::wstring& folder) {
    const std::wstring merged = path_join(folder, safe_reconvert(std::string("atrain_") + FILENAME_MERGED_LIST));
    if (!file_missing_w(merged, false)) return merged.substr(0, merged.size() - 4);
    return path_join(folder, safe_reconvert(FILENAME_ATRAIN_FEATURES));
}

void settle_stored_numbers(const std::wstring& list_path, std::vector<uint64_t>& numbers, bool bounded) {
    const char* problem = numbers_problem(list_path, numbers, bounded);
    if (!problem) return;
    log_message(LOG_WARNING,
                "Warning: the index column of %s %s: its images are numbered by their rows from 0 instead\n",
                safe_convert(list_path).c_str(), problem);
    for (size_t j = 0; j < numbers.size(); j++) numbers[j] = j;
}

uint64_t image_number(const std::vector<uint64_t>* numbers, uint64_t place) {
    if (!numbers || numbers->empty()) return place;
    if (place < numbers->size()) return (*numbers)[place];
    return numbers->back() + 1 + (place - numbers->size());
}

int place_images_by_number(const std::vector<uint64_t>& numbers, uint64_t train_images) {
    const uint64_t images = numbers.size();
    const uint64_t span = images == 0 ? 0 : numbers.back() + 1;
    const uint64_t train_span = train_images == 0 ? 0 : numbers[train_images - 1] + 1;
    bad_files.assign(span, true);
    for (const uint64_t n : numbers) bad_files[n] = false;
    num_images = train_span;
    num_images_test = span - train_span;
    image_file_paths_size = span;
    if (span == images) return 0;  // no number skipped: every image is in place

    if (image_file_paths.size() == images) {  // none without run_read_filenames
        std::vector<std::wstring> placed(span);
        for (uint64_t j = 0; j < images; j++) placed[numbers[j]].swap(image_file_paths[j]);
        image_file_paths.swap(placed);
    }
    if (!quad_array) return 0;  // names only
    const uint64_t floats = rows_per_image() * FEATURE_LENGTH;  // of one image
    if (grow_matrix(quad_array, images * rows_per_image(), span * rows_per_image()) != 0) return 1;
    // From the last image down: an image moves up (its number is at least
    // its place), never over one that has yet to move.
    for (uint64_t j = images; j-- > 0 && numbers[j] != j;) {
        std::memmove(quad_array + numbers[j] * floats, quad_array + j * floats, floats * sizeof(float));
    }
    for (uint64_t p = 0; p < span; p++) {
        if (bad_files[p]) std::memset(quad_array + p * floats, 0, floats * sizeof(float));
    }
    return 0;
}

int settle_rows_per_image(uint64_t stored, const std::wstring& store) {
    if (stored == rows_per_image()) return 0;
    // Runs on stored rows and the search service take the stored count
    // when none is given; another one is refused.
    const bool takes_stored = (run_mode == RUN_SEARCH || stored_features_mode()) && max_augmentations <= 1;
    if (!takes_stored) return refuse_rows_per_image(stored, store);
    max_augmentations = static_cast<int32_t>(stored);
    log_message(LOG_INFO, "The stored features hold %llu feature rows per image (augmented copies)\n",
                static_cast<unsigned long long>(stored));
    return 0;
}

int read_features_file(const feature_properties& job) {
    TL_CHECK_TEXT(!job.input_file.empty(), "input_file != EMPTY_STRING");
    TL_CHECK_TEXT(job.quad_array != nullptr, "quad_array");
    TL_CHECK_TEXT(job.expected_size > 0, "expected_size > 0");
    const std::string path = safe_convert(job.input_file);
    const int64_t size = get_file_size(job.input_file);
    if (size < 0) {
        log_message(LOG_WARNING, "Failed to read features file %s, zero file encountered\n", path.c_str());
        return 1;
    }
    const uint64_t row_bytes = FEATURE_LENGTH * sizeof(float);
    const uint64_t expected = static_cast<uint64_t>(job.expected_size) * row_bytes;
    if (static_cast<uint64_t>(size) != expected) {
        log_message(LOG_WARNING,
                    "Problem with binary feature file %s, it should contain %lld  multiple of %llu x4 bytes in total "
                    "%lld bytes, got %lld bytes\n",
                    path.c_str(), static_cast<long long>(job.expected_size),
                    static_cast<unsigned long long>(FEATURE_LENGTH), static_cast<long long>(expected),
                    static_cast<long long>(size));
        return 1;
    }
    File f(open_binary(path, "r"));
    if (!f) {
        log_message(LOG_WARNING, "Failed to open features file %s\n", path.c_str());
        return 1;
    }
    const bool check_zero = zero_feature_vector.size() == FEATURE_LENGTH;
    for (int64_t i = 0; i < job.expected_size; i++) {
        float* row = job.quad_array + (job.first_row + static_cast<uint64_t>(i)) * FEATURE_LENGTH;
        const size_t got = std::fread(row, 1, row_bytes, f.get());
        if (got != row_bytes) {
            log_message(LOG_WARNING, "Failed to read full block of features from file %s, got %d bytes, expected %llu bytes\n",
                        path.c_str(), static_cast<int>(got), static_cast<unsigned long long>(row_bytes));
            return 1;
        }
        if (check_zero && std::memcmp(row, zero_feature_vector.data(), row_bytes) == 0) {
            log_message(LOG_WARNING, "Zero feature encountered in file %s, skipping file\n", path.c_str());
            return 1;
        }
        if (read_features_parallel && job.first_row == 0 && UPDATE_PROGRESS_BAR_EVERY_IMAGE > 0 &&
            i % UPDATE_PROGRESS_BAR_EVERY_IMAGE == 0) {
            report_progress(static_cast<int>(job.expected_size));
        }
    }
    {
        std::lock_guard<std::mutex> lock(feature_count_mutex);
        features_written_count += static_cast<uint64_t>(job.expected_size);
    }
    if (job.file_index % 10 == 0) {
        log_message(LOG_DEBUG, "Read of %llu features\n", static_cast<unsigned long long>(num_images));
    }
    return 0;
}

int read_features_list(const std::wstring& dat_path, std::vector<std::wstring>& names,
                       std::vector<std::wstring>& labels, std::vector<std::wstring>& stats_rows, uint64_t& rows_out,
                       int32_t file_index, uint64_t* per_image_out, std::vector<uint64_t>* numbers_out) {
    const std::wstring list_path = dat_path + L".csv";
    const std::wstring labels_path = labels_path_of(list_path);
    const std::wstring stats_path = stats_path_of(labels_path);
    log_message(LOG_DEBUG, "Img file name was %s\n", safe_convert(list_path).c_str());
    if (run_labels) log_message(LOG_DEBUG, "Label vec filename %s\n", safe_convert(labels_path).c_str());
    if (read_stats && run_mode == RUN_NN) log_message(LOG_DEBUG, "Stats filename %s\n", safe_convert(stats_path).c_str());

    File f(open_binary(safe_convert(list_path), "r"));
    if (!f) {
        log_message(LOG_ERROR, "failed to open file %s\n", safe_convert(list_path).c_str());
        return 1;
    }
    const size_t names_before = names.size();
    const size_t numbers_before = numbers_out ? numbers_out->size() : 0;
    CsvReader reader(f.get());
    std::string record;
    uint64_t rows = 0, per_image = 1;
    bool header = true;
    std::optional<window_rows> windows;
    while (reader.next(record)) {
        if (header) {
            header = false;
            if (has_window_columns(record)) windows.emplace(safe_convert(list_path));
            continue;
        }
        // Every record is a stored row, whatever its name (".jpg" too):
        // skipping one would shift every later name against its row.
        if (windows) {
            if (windows->add(record, names, numbers_out) != 0) break;
        } else {
            if (run_read_filenames) names.push_back(name_of_record(record));
            if (numbers_out) numbers_out->push_back(number_of_record(record));
        }
        rows++;
    }
    f.close();
    if (windows && (windows->failed() || windows->finish(per_image) != 0)) {
        names.resize(names_before);  // none of the list's names without its rows
        if (numbers_out) numbers_out->resize(numbers_before);
        return 1;
    }
    rows_out = rows;
    if (per_image_out) *per_image_out = std::max<uint64_t>(per_image, 1);
    const uint64_t images = rows / std::max<uint64_t>(per_image, 1);
    if (file_index % 10 == 0) {
        log_message(LOG_DEBUG, "Read input file %s with  list size is %llu\n", safe_convert(list_path).c_str(),
                    static_cast<unsigned long long>(image_file_paths_size));
    }
    if (run_labels && !found_video.load(std::memory_order_relaxed) &&
        read_companion(labels_path, "labels", LOG_DEBUG, images, labels) != 0) {
        return 1;
    }
    if (read_stats && !found_video.load(std::memory_order_relaxed) && run_mode == RUN_NN &&
        read_companion(stats_path, "stats", LOG_WARNING, images, stats_rows) != 0) {
        return 1;
    }
    return 0;
}

int load_results(const std::wstring& path, float*& matrix, std::vector<std::wstring>& names, uint64_t& count_out,
                 uint64_t& train_out, uint64_t& test_out, uint64_t min_offset_, uint64_t max_offset_, bool is_test,
                 bool names_only, std::vector<uint64_t>* numbers) {
    store_list stores;
    int ret = discover_stores(path, stores, is_test, train_out, test_out);
    if (ret != 0) return ret;
    if (stores.paths.empty()) {
        // A folder of stored runs holds them in sub-folders, which only a
        // run over several stored runs reads.
        log_message(LOG_ERROR, "Failed to find input feature files in work_dir %s%s\n", safe_convert(path).c_str(),
                    nnf_load_multiple != 0 ? ""
                                           : "; stored runs in its sub-folders are searched with the kelp_param item "
                                             "nnf_load_multiple=1 (--kelp-param nnf_load_multiple=1, run modes 3, 4 "
                                             "and the search service)");
        return 1;
    }
    log_message(LOG_DEBUG, "Going to read from %lu input feature files on dir %s is_test %d\n",
                static_cast<unsigned long>(stores.paths.size()), safe_convert(path).c_str(), is_test ? 1 : 0);
    if (run_mode == RUN_NN && stores.paths.size() == 1) read_stats = run_labels = 0;
    if (min_offset_ < max_offset_ && max_offset_ < stores.paths.size()) {
        log_message(LOG_DEBUG, "Going to slice file list from length %llu to length %llu\n",
                    static_cast<unsigned long long>(stores.paths.size()),
                    static_cast<unsigned long long>(max_offset_ - min_offset_));
        std::vector<std::wstring> sliced;
        if ((ret = slice_min_max_offset(stores.paths, sliced, min_offset_, max_offset_)) != 0) return ret;
        stores.paths.swap(sliced);
        count_out = stores.paths.size();
    }

    // Counts are of images; an augmented store holds rows_per_image() rows
    // of each. Rows already in the matrix (an earlier call of this run) stay
    // first.
    const uint64_t images_before = matrix ? image_file_paths_size : 0;
    const size_t names_before = names.size();
    // Each store's images are numbered after the images before it.
    const uint64_t first_number =
        numbers ? image_number(numbers, numbers->size()) : image_number(nullptr, images_before);
    std::vector<uint64_t> call_numbers;
    std::vector<std::wstring> labels, stats_rows;
    uint64_t total = 0, total_rows = 0, per_image = 0;
    for (size_t i = 0; i < stores.paths.size(); i++) {
        uint64_t rows = 0, store_per_image = 1;
        std::vector<uint64_t> store_numbers;
        if (read_features_list(dat_path_of(stores.paths[i]), names, labels, stats_rows, rows,
                               static_cast<int32_t>(i), &store_per_image, &store_numbers) != 0) {
            return unreadable_store(stores.paths[i]);
        }
        stores.rows.push_back(rows);
        if (rows == 0) {
            log_message(LOG_ERROR, "Found an empty file without any images %s\n", safe_convert(stores.paths[i]).c_str());
            continue;
        }
        if (per_image == 0 && settle_rows_per_image(store_per_image, stores.paths[i]) != 0) return 1;
        per_image = rows_per_image();
        if (store_per_image != per_image) return refuse_rows_per_image(store_per_image, stores.paths[i]);
        settle_stored_numbers(stores.paths[i], store_numbers, true);
        const uint64_t base = call_numbers.empty() ? first_number : call_numbers.back() + 1;
        for (const uint64_t n : store_numbers) call_numbers.push_back(base + n);
        // The matrix row of the store's first row; run mode 2 puts its
        // images at their numbers.
        if (report_feature_offsets && fcrops) {
            const uint64_t first_row = run_mode == RUN_NN ? base * per_image : images_before * per_image + total_rows;
            std::fprintf(fcrops, "%s,%llu\r\n", csv_quote_field(safe_convert(stores.paths[i])).c_str(),
                         static_cast<unsigned long long>(first_row));
            std::fflush(fcrops);
        }
        const uint64_t images = rows / per_image;
        total += images;
        total_rows += rows;
        fill_earlier_stores(labels, total);
        fill_earlier_stores(stats_rows, total);
        image_file_paths_size += images;
        (is_test || is_test_list(stores.paths[i]) ? test_out : train_out) += images;
        log_message(LOG_DEBUG, "File %s\n", safe_convert(stores.paths[i]).c_str());
    }
    stored_labels.insert(stored_labels.end(), labels.begin(), labels.end());
    stored_stats_rows.insert(stored_stats_rows.end(), stats_rows.begin(), stats_rows.end());
    if (numbers) numbers->insert(numbers->end(), call_numbers.begin(), call_numbers.end());

    const bool split_modes = run_mode == RUN_NNF_SEARCH_STORED_FEATURES || run_mode == RUN_KMEANS_STORED_FEATURES;
    count_out = split_modes ? total : image_file_paths_size;
    if (split_modes && !is_test) return 0;  // the train side is counted, not loaded

    const bool load_values = !names_only && !run_filenames_only;
    const uint64_t rows_before = images_before * rows_per_image();
    if (load_values && total > 0) {
        if (!matrix) {
            log_message(LOG_DEBUG, "load_results() Allocating quad array of size %llu\n",
                        static_cast<unsigned long long>(count_out));
            if ((ret = init_quad_array(matrix, count_out * rows_per_image())) != 0) return ret;
        } else if ((ret = grow_matrix(matrix, rows_before, rows_before + total_rows)) != 0) {
            return ret;
        }
        ret = read_features_parallel < 1 ? load_features_serial(stores, matrix, rows_before)
                                         : load_one_file(stores, matrix, rows_before);
        if (ret != 0) return ret;
    }
    if (stored_features_mode() && load_values && features_written_count == 0) {
        log_message(LOG_FATAL, "Failed to read any features\n");
        return 1;
    }
    // The analysis that follows a mode 2 load indexes these rows.
    const bool analysed = run_mode == RUN_NN && !is_test && load_values;
    if (analysed && !names_own_index(path, stores.paths)) {
        const std::vector<std::wstring> loaded(names.begin() + static_cast<std::ptrdiff_t>(names_before), names.end());
        save_merged_lists(loaded, call_numbers, labels, stats_rows);
    } else if (analysed) {
        // The folder's own store names its rows itself: an earlier merge must not.
        replace_on_commit({analysis_kind::merged});
    }
    TL_CHECK_TEXT(count_out > 0, "num_images > 0");
    return 0;
}

}  // namespace tarnlow
