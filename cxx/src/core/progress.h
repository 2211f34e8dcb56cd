// The text progress bar that pool jobs advance, with its time estimate, and
// the diagnostic printers of verbose runs. All of it goes to standard output
// only, never to error.msg.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {
class Mat;
}

namespace tarnlow {

struct system_facts_record;

// Defined in settings.cpp (load order).
extern float progress_fraction;                      // share done, 0 .. slightly above 1; under pool_mutex
extern std::atomic<int64_t> progress_start_ticks;    // 100 ns ticks when the bar started
extern std::array<std::atomic<uint8_t>, 101> progress_printed;  // per whole percent: line printed

// Advances the bar by UPDATE_PROGRESS_BAR_EVERY_IMAGE / total and prints the
// line of a percentage not printed yet in this bar. Any thread; takes
// pool_mutex (callers must not hold it). Silent when global_log_error_level
// is above 3 or total is not positive.
void report_progress(int total);

// Whole minutes left after `elapsed_ticks` with share f done (0 while f is
// at most 0.01, never negative).
int progress_minutes(int64_t elapsed_ticks, float f);
// ceil(f x 100), at most 100.
int progress_percent(float f);
// One bar line with its "\n": stars, percent, estimate, " N Features" when
// features is not 0.
std::string progress_line(float f, int minutes, uint64_t features);

// One line per query (count from the run mode, see the .cpp), k neighbours
// each as "index : distance", index -1 skipped. Not gated by verbose.
void print_knn_results(int count, int k, const float* distances, const int64_t* indices);

// The printers below print only when verbose is set.

// Up to 3 x 3 pixels of the image, up to 3 channels each, as numbers.
void print_mat_info(const cv::Mat& image, std::string_view label);
// Up to rows x cols values of a float matrix, "%.4e" or 4 significant digits.
void print_mat_values(const cv::Mat& values, std::string_view label, int rows, int cols, bool scientific);
// "label MAX tensor(..) MIN tensor(..) MEAN tensor(..) " of `count` values;
// the third argument is not read.
void print_tensor_stats(const float* values, std::string_view label, int unused, int count);
// label, index, " :[", the values with 4 significant digits, "]".
void print_float_vector(const float* values, std::string_view label, int index, int count);
// label, offset, " :[", bytes[offset .. offset + count) as numbers, "]".
void print_byte_vector(const uint8_t* bytes, std::string_view label, int offset, int count);

// Diagnostic lines of one image that repeat per candidate or per round (a
// detector's thousands of candidate boxes): the first `limit` are shown, the
// others only counted, so a verbose run prints a bounded text per image.
class DiagnosticBudget {
public:
    explicit DiagnosticBudget(uint64_t limit) : limit_(limit) {}
    // True while the next line may be printed; counts it either way.
    bool take() { return seen_++ < limit_; }
    uint64_t skipped() const { return seen_ > limit_ ? seen_ - limit_ : 0; }

private:
    uint64_t limit_;
    uint64_t seen_ = 0;
};

// Logs at level 0 how many `what` lines the budget held back, if any.
void log_skipped_lines(const DiagnosticBudget& budget, const char* what);

// Prints the first n lines of a text file. 0, or 1 when it cannot be opened.
int print_file_head(const std::wstring& path, int n);

// Prints the memory, disk and file-descriptor report under `label`, storing
// the process's current address-space and resident sizes in `facts`.
void memory_performance_report(system_facts_record& facts, std::string_view label);

}  // namespace tarnlow
