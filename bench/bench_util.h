// Small helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tarnlow::bench {

// Milliseconds per call: the best of five batches that together take about
// `seconds`, so that other load on the machine counts as little as possible.
inline double time_per_call(const std::function<void()>& call, double seconds) {
    using clock = std::chrono::steady_clock;
    call();  // warm caches and allocations
    double best = 0.0;
    for (int batch = 0; batch < 5; ++batch) {
        long calls = 0;
        const auto start = clock::now();
        double elapsed = 0.0;
        do {
            call();
            ++calls;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < seconds / 5);
        const double per_call = elapsed * 1000.0 / calls;
        best = batch == 0 ? per_call : std::min(best, per_call);
    }
    return best;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long proc_status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return -1;
}

// A temporary folder, removed with its contents.
struct WorkFolder {
    std::string path;
    explicit WorkFolder(const std::string& stem) {
        std::string templ = (std::filesystem::temp_directory_path() / (stem + "_XXXXXX")).string();
        path = mkdtemp(templ.data()) ? templ : std::string(".");
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        std::error_code ec;
        if (path != ".") std::filesystem::remove_all(path, ec);
    }
};

}  // namespace tarnlow::bench
