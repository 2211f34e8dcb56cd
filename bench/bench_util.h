// Small helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/settings.h"
#include "loader/thread_environment.h"

namespace tarnlow::bench {

// A benchmark's command line. "--help" or "-h" anywhere prints `usage` and
// ends the program with 0; an unknown option, a missing or unreadable value
// or a surplus argument prints what was refused and the usage on stderr and
// ends it with 2, before any work.
class CommandLine {
public:
    CommandLine(int argc, char** argv, const char* usage) : args_(argv + 1, argv + argc), usage_(usage) {
        for (const std::string& a : args_) {
            if (a == "--help" || a == "-h") {
                std::fputs(usage_, stdout);
                std::exit(0);
            }
        }
    }

    bool more() const { return next_ < args_.size(); }

    // Takes the option `name` when it comes next.
    bool flag(const char* name) {
        if (!more() || args_[next_] != name) return false;
        next_++;
        return true;
    }

    // Takes "`name` VALUE" when it comes next; VALUE must read whole.
    template <typename T>
    bool option(const char* name, T& value) {
        if (!flag(name)) return false;
        if (!more() || !read(args_[next_], value)) refuse(std::string("a value for ") + name);
        next_++;
        return true;
    }

    // Takes the next argument when it is not an option (else keeps `value`).
    template <typename T>
    bool positional(T& value) {
        if (!more()) return false;
        if (args_[next_].rfind("-", 0) == 0) refuse("the option " + args_[next_]);
        if (!read(args_[next_], value)) refuse("the argument " + args_[next_]);
        next_++;
        return true;
    }

    // Refuses the next argument; with nothing left, returns.
    void finish() const {
        if (more()) refuse((args_[next_].rfind("-", 0) == 0 ? "the option " : "the argument ") + args_[next_]);
    }

    [[noreturn]] void refuse(const std::string& what) const {
        std::fprintf(stderr, "refused: %s\n%s", what.c_str(), usage_);
        std::exit(2);
    }

private:
    static bool read(const std::string& text, std::string& value) {
        value = text;
        return true;
    }
    static bool read(const std::string& text, double& value) {
        char* end = nullptr;
        value = std::strtod(text.c_str(), &end);
        return !text.empty() && *end == '\0';
    }
    static bool read(const std::string& text, uint64_t& value) {
        char* end = nullptr;
        value = std::strtoull(text.c_str(), &end, 10);
        return !text.empty() && text[0] != '-' && *end == '\0';
    }
    static bool read(const std::string& text, int& value) {
        uint64_t v = 0;
        if (!read(text, v) || v > 1000000000) return false;
        value = static_cast<int>(v);
        return true;
    }
    // A list "1,2,4" of whole numbers.
    static bool read(const std::string& text, std::vector<int>& value) {
        value.clear();
        size_t start = 0;
        while (start <= text.size()) {
            const size_t comma = std::min(text.find(',', start), text.size());
            int v = 0;
            if (!read(text.substr(start, comma - start), v)) return false;
            value.push_back(v);
            start = comma + 1;
        }
        return !value.empty();
    }

    std::vector<std::string> args_;
    const char* usage_;
    size_t next_ = 0;
};

// Starts the program anew with the OpenMP wait policy that the library's
// loader sets where the host set none (libgomp read the environment this
// program started with), then prints the policy in force. Set
// OMP_WAIT_POLICY or GOMP_SPINCOUNT to measure another one: GOMP_SPINCOUNT=300000
// is libgomp's own default, OMP_WAIT_POLICY=passive sleeps at once.
inline void use_the_library_wait_policy(char** argv) {
    if (tarnlow::loader::wait_policy_left_to_library()) {
        tarnlow::loader::set_library_wait_policy();
        ::execv("/proc/self/exe", argv);
        std::perror("execv /proc/self/exe");  // measured with libgomp's default then
    }
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    const char* spin = std::getenv("GOMP_SPINCOUNT");
    std::printf("OpenMP wait: OMP_WAIT_POLICY=%s GOMP_SPINCOUNT=%s\n", policy ? policy : "(unset)",
                spin ? spin : "(unset)");
}

// `cores` processes that keep one core busy each with a fixed arithmetic
// loop, as other programs on a shared machine would, until this is destroyed
// (or the benchmark dies: they are killed with it). Processes, not threads:
// the benchmarks' CPU times are the process's own.
class BusyCores {
public:
    explicit BusyCores(int cores) {
        for (int i = 0; i < cores; i++) {
            const pid_t parent = ::getpid();
            const pid_t pid = ::fork();
            if (pid == 0) spin(parent);
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyCores() {
        for (const pid_t pid : children_) ::kill(pid, SIGKILL);
        for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    [[noreturn]] static void spin(pid_t parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile uint64_t sink = 0;
        uint64_t x = 88172645463325252ull;
        for (;;) {
            for (int i = 0; i < 1000000; i++) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
            }
            sink = sink + x;
        }
    }
    std::vector<pid_t> children_;
};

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

// The machine's load averages (1, 5, 15 minutes), as /proc/loadavg gives them.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// `rows` random vectors of `dim` values, each of length 1 (row-major).
inline std::vector<float> normalised_rows(size_t rows, size_t dim, unsigned seed) {
    std::vector<float> x(rows * dim);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (auto& v : x) v = normal(gen);
    for (size_t r = 0; r < rows; r++) {
        float* row = x.data() + r * dim;
        double s = 0;
        for (size_t j = 0; j < dim; j++) s += static_cast<double>(row[j]) * row[j];
        const float inv = static_cast<float>(1.0 / std::sqrt(s));
        for (size_t j = 0; j < dim; j++) row[j] *= inv;
    }
    return x;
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

// A run over stored rows as the analysis steps see it: fresh settings, no
// reports, the log shown or not, work_dir `folder`, `rows` train images
// named "/data/images/img_<i>.jpg", none of them bad, and no quad_array
// yet. The caller sets the run mode and the step's own settings.
inline void set_up_stored_settings(size_t rows, size_t dim, const std::string& folder, bool show_log) {
    set_defaults();
    run_sentry = 0;
    quiet = show_log ? 0 : 1;
    global_log_error_level = show_log ? 0 : 1;
    work_dir = safe_reconvert(folder);
    FEATURE_LENGTH = dim;
    num_images = rows;
    num_images_test = 0;
    image_file_paths.clear();
    for (size_t i = 0; i < rows; i++) image_file_paths.push_back(L"/data/images/img_" + std::to_wstring(i) + L".jpg");
    image_file_paths_size = rows;
    bad_files.assign(rows, false);
    free_quad_array();
}

// The same, with x (rows of `dim` values) copied into quad_array.
inline void set_up_stored_run(const std::vector<float>& x, size_t dim, const std::string& folder, bool show_log) {
    set_up_stored_settings(x.size() / dim, dim, folder, show_log);
    quad_array = static_cast<float*>(std::malloc(x.size() * sizeof(float)));
    quad_array_floats = x.size();
    std::memcpy(quad_array, x.data(), x.size() * sizeof(float));
}

}  // namespace tarnlow::bench
