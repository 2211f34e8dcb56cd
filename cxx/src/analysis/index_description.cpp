#include "analysis/index_description.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace tarnlow {
namespace {

// Counts above this are refused outright: no index kind needs more, and
// faiss allocates some of them (lists, rotations) before it trains.
constexpr uint64_t kMaxCount = uint64_t{1} << 24;
// HNSW's M: M = 1 throws, M = 0 crashes; 2 x M links are kept per row.
constexpr uint64_t kMinHnswM = 2, kMaxHnswM = 256;
// NSG's degree R: R <= 5 (and R = 8 over 1000 rows) never finishes; R = 0
// crashes. The graph is built from a 64-neighbour k-NN graph, which needs
// more than 100 rows and more than R + 64 (fewer crash with SIGFPE or hang).
constexpr uint64_t kMinNsgR = 16, kMaxNsgR = 256;
constexpr uint64_t kNsgGraphK = 64, kNsgMinRows = 100;
// Bits per product-quantizer code: 2^bits centroids are trained.
constexpr uint64_t kDefaultPqBits = 8, kMaxPqBits = 16;

// One "NAME<count>[x<count>]" piece of a description, such as "HNSW32",
// "PQ16x8" or the "64" of "OPQ16_64" (no name).
struct term {
    std::string text;  // as written
    std::string kind;  // the letters right before the first count
    uint64_t first = 0;
    bool has_second = false;
    uint64_t second = 0;
};

// Reads a run of digits at `i`; values above kMaxCount saturate there + 1.
uint64_t read_count(const std::string& s, size_t& i) {
    uint64_t value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(s[i] - '0'), kMaxCount + 1);
    }
    return value;
}

std::vector<term> terms_of(const std::string& s) {
    std::vector<term> out;
    size_t i = 0;
    while (i < s.size()) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        size_t start = i;
        while (start > 0 && std::isalpha(static_cast<unsigned char>(s[start - 1]))) --start;
        term t;
        t.kind = s.substr(start, i - start);
        t.first = read_count(s, i);
        if (i + 1 < s.size() && s[i] == 'x' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            ++i;
            t.has_second = true;
            t.second = read_count(s, i);
        }
        t.text = s.substr(start, i - start);
        out.push_back(std::move(t));
    }
    return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string count_problem(const term& t) {
    for (const uint64_t v : {t.first, t.has_second ? t.second : uint64_t{1}}) {
        if (v == 0) return format("\"%s\" holds the count 0", t.text.c_str());
        if (v > kMaxCount) return format("\"%s\" holds a count above %llu", t.text.c_str(), ull(kMaxCount));
    }
    return {};
}

// 2^bits centroids trained over `rows` rows.
std::string codebook_problem(const term& t, uint64_t bits, uint64_t rows) {
    if (bits > kMaxPqBits) {
        return format("\"%s\" asks for %llu bits per code, at most %llu are possible", t.text.c_str(), ull(bits),
                      ull(kMaxPqBits));
    }
    const uint64_t centroids = uint64_t{1} << bits;
    if (rows < centroids) {
        return format("\"%s\" trains %llu centroids and needs at least that many rows, the index would get %llu",
                      t.text.c_str(), ull(centroids), ull(rows));
    }
    return {};
}

std::string kind_problem(const term& t, uint64_t rows) {
    if (t.kind == "HNSW" && (t.first < kMinHnswM || t.first > kMaxHnswM)) {
        return format("\"%s\" needs a neighbour count from %llu to %llu", t.text.c_str(), ull(kMinHnswM),
                      ull(kMaxHnswM));
    }
    if (t.kind == "NSG") {
        if (t.first < kMinNsgR || t.first > kMaxNsgR) {
            return format("\"%s\" needs a graph degree from %llu to %llu", t.text.c_str(), ull(kMinNsgR),
                          ull(kMaxNsgR));
        }
        const uint64_t needed = std::max(kNsgMinRows, t.first + kNsgGraphK);
        if (rows <= needed) {
            return format("\"%s\" needs more than %llu rows, the index would get %llu", t.text.c_str(), ull(needed),
                          ull(rows));
        }
    }
    if (t.kind == "IVF" && rows < t.first) {
        return format("\"%s\" trains %llu lists and needs at least that many rows, the index would get %llu",
                      t.text.c_str(), ull(t.first), ull(rows));
    }
    if (t.kind == "IMI" && t.has_second) return codebook_problem(t, t.second, rows);
    if (t.kind == "PQ") return codebook_problem(t, t.has_second ? t.second : kDefaultPqBits, rows);
    return {};
}

}  // namespace

std::string index_description_problem(const std::string& description, uint64_t rows) {
    for (const term& t : terms_of(description)) {
        std::string problem = count_problem(t);
        if (problem.empty()) problem = kind_problem(t, rows);
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace tarnlow
