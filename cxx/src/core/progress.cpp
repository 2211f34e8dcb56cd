/*
 * Drives the shared text progress bar and prints verbose diagnostics to standard output.
 * report_progress advances progress_fraction under pool_mutex through advance_fraction, turns the
 * share into a whole percent, and uses progress_printed as a once-per-percent latch so that only
 * one caller prints each line; progress_minutes and progress_line build that line. The printers
 * format through a classic-locale stream and hand the finished text to write_stdout.
 * memory_performance_report reads /proc/self/status and /proc/self/fd, stores the current sizes in
 * the facts record, then prints them beside the totals.
 */
#include "core/progress.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <sys/resource.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/system_facts.h"
#include "core/threading.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// progress_line marks cell i with '*' while i <= floor(f x 50), so f = 0.1 gives cells 0..5, six
// stars.
constexpr int kBarCells = 50;
// 60 s x 10,000,000 ticks of 100 ns per second.
constexpr float kTicksPerMinute = 600000000.0f;  // 100 ns ticks
// Estimates of this many minutes or more are printed in hours instead.
constexpr int kMinutesShownAsHours = 3600;
constexpr int kMatInfoLimit = 3;  // rows, pixels per row and channels shown

// The printers' stream: a host may have set a C++ global locale that groups
// digits or writes a decimal comma.
std::ostringstream printer_stream() {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    return os;
}

// The whole text goes out in one call and is flushed at once, so a line shows even when standard
// output is a buffered pipe.
void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Read under the mutex its writers use, so a count being updated is never read half-way.
uint64_t features_written() {
    std::lock_guard<std::mutex> lock(feature_count_mutex);
    return features_written_count;
}

// Adds one step to the bar, restarting it when this is its first step.
// Returns the share done and the ticks since the bar started.
float advance_fraction(int total, int64_t& elapsed) {
    // The clock is read before pool_mutex is taken, so the lock covers only the shared fields.
    const int64_t now = clock_ticks();
    std::lock_guard<std::mutex> lock(pool_mutex);
    // A share of exactly 0 marks a new bar: its start time resets and the per-percent latches
    // clear, so a second bar prints its percentages again.
    if (progress_fraction == 0.0f) {
        progress_start_ticks = now;
        for (auto& flag : progress_printed) flag.store(0, std::memory_order_relaxed);
    }
    // Float steps can add up to slightly above 1 (progress_minutes and progress_percent allow for
    // this); with a step of 1 and total 200, each call adds 0.005.
    progress_fraction += static_cast<float>(UPDATE_PROGRESS_BAR_EVERY_IMAGE) / static_cast<float>(total);
    elapsed = now - progress_start_ticks;
    return progress_fraction;
}

// One pixel's channels as numbers, at most kMatInfoLimit of them.
void put_pixel(std::ostream& os, const cv::Mat& image, int row, int col) {
    // elemSize1 is the size of one channel, so channel c starts c x element bytes into the pixel.
    const int channels = std::min(image.channels(), kMatInfoLimit);
    const int depth = image.depth();
    const size_t element = image.elemSize1();
    const uchar* pixel = image.ptr(row, col);
    os << "[";
    for (int c = 0; c < channels; ++c) {
        if (c > 0) os << ", ";
        const uchar* p = pixel + c * element;
        switch (depth) {
            // 8-bit values are widened to int so that they print as numbers, not characters.
            case CV_8U: os << static_cast<int>(*p); break;
            case CV_8S: os << static_cast<int>(*reinterpret_cast<const schar*>(p)); break;
            case CV_16U: os << *reinterpret_cast<const ushort*>(p); break;
            case CV_16S: os << *reinterpret_cast<const short*>(p); break;
            case CV_32S: os << *reinterpret_cast<const int*>(p); break;
            case CV_32F: os << *reinterpret_cast<const float*>(p); break;
            case CV_64F: os << *reinterpret_cast<const double*>(p); break;
            default: os << "?"; break;
        }
    }
    os << "]";
}

// Search mode prints one line; without test_dir the line count is min(max_augmentations x
// num_images, 10); stored-feature NNF search uses num_images_test instead. The products are formed
// in 64 bits so they cannot overflow int. Example: 4 augmentations x 2 images gives 8, cut to 5
// when count is 5.
int knn_lines(int count) {
    int64_t lines = count;
    if (run_mode == RUN_SEARCH) {
        lines = 1;
    } else if (test_dir.empty()) {
        lines = std::min<int64_t>(static_cast<int64_t>(max_augmentations) * static_cast<int64_t>(num_images), 10);
    } else if (run_mode == RUN_NNF_SEARCH_STORED_FEATURES) {
        lines = std::min<int64_t>(static_cast<int64_t>(max_augmentations) * static_cast<int64_t>(num_images_test), 10);
    }
    // Never more lines than the caller has results for.
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(lines, count)));
}

// Both stay 0 when the status file cannot be read or lacks the line.
struct process_memory {
    uint64_t virtual_bytes = 0;   // VmSize
    uint64_t resident_bytes = 0;  // VmRSS
};

process_memory read_process_memory() {
    process_memory mem;
    File f(open_binary("/proc/self/status", "r"));
    if (!f) return mem;
    LineReader reader(f.get());
    std::string line;
    while (reader.next(line)) {
        unsigned long long kb = 0;
        // A status line reads like "VmSize:  1234 kB"; the space in the pattern matches any run of
        // spaces, and kB are turned into bytes.
        if (std::sscanf(line.c_str(), "VmSize: %llu kB", &kb) == 1) mem.virtual_bytes = kb * 1024;
        if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kb) == 1) mem.resident_bytes = kb * 1024;
    }
    return mem;
}

// Open descriptors of this process, not counting the one the listing uses.
std::string open_descriptor_count() {
    std::error_code ec;
    // The error_code form returns "" for an unreadable /proc instead of throwing.
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return std::string();
    long long n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::string();
        ++n;
    }
    // The listing holds a descriptor of its own, hence one less.
    return std::to_string(std::max(0LL, n - 1));
}

std::string descriptor_limit() {
    struct rlimit limit {};
    // "" when the limit cannot be read.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string();
    if (limit.rlim_cur == RLIM_INFINITY) return "unlimited";
    return std::to_string(static_cast<unsigned long long>(limit.rlim_cur));
}

}  // namespace

int progress_minutes(int64_t elapsed_ticks, float f) {
    // The negated test also sends NaN to 0. Remaining time is elapsed x (1 - f) / f: 1.2e10 ticks
    // (20 min) at f = 0.25 gives 1.2e10 x 0.75 / 0.25 / 6e8 = 60 minutes.
    if (!(f > 0.01f)) return 0;
    const float minutes = static_cast<float>(elapsed_ticks) * (1.0f - f) / f / kTicksPerMinute;
    // A last step that overshoots (f above 1) would give a negative estimate.
    if (!(minutes > 0.0f)) return 0;
    // Values too large for int are clamped, since converting them would be undefined.
    return minutes >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(minutes);
}

int progress_percent(float f) {
    // Rounding up makes any first step show at least 1%; the clamp keeps the result a valid index
    // into the 101 entries of progress_printed.
    const int p = static_cast<int>(std::ceil(static_cast<double>(f) * 100.0));
    return std::min(std::max(p, 0), 100);
}

std::string progress_line(float f, int minutes, uint64_t features) {
    // With f at 1 or slightly above, full is 50 and every cell gets a star; at f = 0 cell 0
    // already has one.
    const int full = static_cast<int>(f * static_cast<float>(kBarCells));
    std::string line = "[";
    for (int i = 0; i < kBarCells; ++i) line += i <= full ? '*' : ' ';
    line += "] " + std::to_string(progress_percent(f)) + "% Estimated: ";
    if (minutes < kMinutesShownAsHours) {
        line += std::to_string(minutes) + " Minutes";
    } else {
        // "%f" prints six decimals: 4500 minutes gives "75.000000 Hours".
        char hours[64];
        std::snprintf(hours, sizeof hours, "%f", static_cast<double>(static_cast<float>(minutes) / 60.0f));
        line += std::string(hours) + " Hours";
    }
    if (features != 0) line += " " + std::to_string(features) + " Features";
    line += "\n";
    return line;
}

void report_progress(int total) {
    // A non-positive total would otherwise be a divisor in advance_fraction.
    if (global_log_error_level > 3 || total <= 0) return;
    int64_t elapsed = 0;
    const float f = advance_fraction(total, elapsed);
    const int p = progress_percent(f);
    // exchange: of two workers reaching the same percentage, one prints it.
    if (progress_printed[p].exchange(1)) return;
    write_stdout(progress_line(f, progress_minutes(elapsed, f), features_written()));
}

void print_knn_results(int count, int k, const float* distances, const int64_t* indices) {
    log_message(LOG_DEBUG, "KNN results\n");
    const int lines = knn_lines(count);
    for (int q = 0; q < lines; ++q) {
        for (int j = 0; j < k; ++j) {
            // Results are row-major, k per query; the index is built in size_t so q x k cannot
            // overflow int.
            const size_t at = static_cast<size_t>(q) * static_cast<size_t>(k) + static_cast<size_t>(j);
            if (indices[at] == -1) continue;
            std::printf("%5lld : %.5f ", static_cast<long long>(indices[at]), static_cast<double>(distances[at]));
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

void print_mat_info(const cv::Mat& image, std::string_view label) {
    if (!verbose) return;
    std::ostringstream os = printer_stream();
    os << "\n" << label << ":\n";
    // Matrices of other dimensions print only the label and blank lines.
    if (image.dims == 2) {
        const int rows = std::min(image.rows, kMatInfoLimit);
        const int cols = std::min(image.cols, kMatInfoLimit);
        for (int r = 0; r < rows; ++r) {
            os << "[";
            for (int c = 0; c < cols; ++c) {
                if (c > 0) os << ", ";
                put_pixel(os, image, r, c);
            }
            os << "]\n";
        }
    }
    os << "\n";
    write_stdout(os.str());
}

void print_mat_values(const cv::Mat& values, std::string_view label, int rows, int cols, bool scientific) {
    if (!verbose) return;
    cv::Mat m = values;
    // Non-float or multi-channel 2-D input becomes one-channel 32F, so each channel reads as its
    // own column: a 2 x 2 three-channel 8-bit image becomes 2 x 6 floats.
    if (values.dims == 2 && (values.depth() != CV_32F || values.channels() != 1)) {
        cv::Mat converted;
        values.convertTo(converted, CV_32F);
        m = converted.reshape(1);
    }
    std::ostringstream os = printer_stream();
    os << "\n" << label << ":\n" << std::setprecision(4);
    // A negative rows or cols leaves no rows or no values shown.
    const int shown_rows = m.dims == 2 ? std::min(rows, m.rows) : 0;
    const int shown_cols = m.dims == 2 ? std::min(cols, m.cols) : 0;
    for (int r = 0; r < shown_rows; ++r) {
        os << "[";
        if (shown_cols <= 0) continue;  // such a row shows only its "["
        const float* row = m.ptr<float>(r);
        for (int c = 0; c < shown_cols; ++c) {
            if (c > 0) os << ", ";
            if (scientific) {
                char text[32];
                // Scientific form comes from snprintf, outside the stream and its precision.
                std::snprintf(text, sizeof text, "%.4e", static_cast<double>(row[c]));
                os << text;
            } else {
                os << row[c];
            }
        }
        os << "]\n";
    }
    os << "\n";
    write_stdout(os.str());
}

void print_tensor_stats(const float* values, std::string_view label, int unused, int count) {
    if (!verbose) return;
    // With count 0 these starting values are printed as MAX and MIN, and the mean is 0.
    float largest = -10000000.0f;
    float smallest = 10000000.0f;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        largest = std::max(largest, values[i]);
        smallest = std::min(smallest, values[i]);
        sum += values[i];
    }
    const double mean = count > 0 ? sum / count : 0.0;
    // "%.*s" takes the length, since a string_view need not end in a null byte.
    std::printf("%.*s MAX tensor(%.4f) MIN tensor(%.4f) MEAN tensor(%.4f) \n", static_cast<int>(label.size()),
                label.data(), static_cast<double>(largest), static_cast<double>(smallest), mean);
    std::fflush(stdout);
}

void print_float_vector(const float* values, std::string_view label, int index, int count) {
    if (!verbose) return;
    std::ostringstream os = printer_stream();
    os << label << index << " :[" << std::setprecision(4);
    for (int i = 0; i < count; ++i) os << (i > 0 ? ", " : "") << values[i];
    os << "]\n";
    write_stdout(os.str());
}

void log_skipped_lines(const DiagnosticBudget& budget, const char* what) {
    if (budget.skipped() == 0) return;
    log_message(LOG_DEBUG, "(%llu more %s lines not shown)\n", static_cast<unsigned long long>(budget.skipped()),
                what);
}

void print_byte_vector(const uint8_t* bytes, std::string_view label, int offset, int count) {
    if (!verbose) return;
    std::ostringstream os = printer_stream();
    os << label << offset << " :[";
    // Reads bytes[offset] through bytes[offset + count - 1]; each is widened to int to print as a
    // number.
    for (int i = 0; i < count; ++i) os << (i > 0 ? ", " : "") << static_cast<int>(bytes[offset + i]);
    os << "]\n";
    write_stdout(os.str());
}

int print_file_head(const std::wstring& path, int n) {
    File f(open_file_for_read_w(path, false));
    if (!f) {
        log_message(LOG_ERROR, "Failed to open file %s for reading\n", safe_convert(path).c_str());
        return 1;
    }
    LineReader reader(f.get());
    std::string line;
    // Stops after n lines or at the end of the file, whichever comes first; a shorter file still
    // gives 0.
    for (int i = 0; i < n && reader.next(line); ++i) write_stdout(line + "\n");
    return 0;
}

void memory_performance_report(system_facts_record& facts, std::string_view label) {
    const process_memory mem = read_process_memory();
    // Stored before printing, so the report and any later reader of facts see the same sizes (0
    // when /proc/self/status is unreadable).
    facts.current_virtual_mem.store(mem.virtual_bytes, std::memory_order_relaxed);
    facts.current_physical_mem.store(mem.resident_bytes, std::memory_order_relaxed);

    std::ostringstream os = printer_stream();
    os << std::setprecision(4);
    os << "Memory performance report for " << label << "\n";
    os << "Total system mem=      " << static_cast<double>(facts.total_system_mem) / 1e9 << " Gb\n";
    os << "Total virtual mem=     " << facts.total_virtual_mem << "\n";
    os << "Total physical mem=    " << static_cast<double>(facts.total_physical_mem) / 1e9 << " Gb\n";
    // The descriptor fields below are empty when /proc/self/fd or the limit cannot be read.
    os << "Total disk space=      " << disk_free_text() << "\n";
    os << "Total file descriptors=" << open_descriptor_count() << "\n";
    os << "File descriptor limit= " << descriptor_limit() << "\n";
    os << "Current virtual mem= " << static_cast<double>(facts.current_virtual_mem.load()) / 1e9 << " Gb\n";
    os << "Current physical mem=" << static_cast<double>(facts.current_physical_mem.load()) / 1e9 << " Gb\n";
    write_stdout(os.str());
}

}  // namespace tarnlow
