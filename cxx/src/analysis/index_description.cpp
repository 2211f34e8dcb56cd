#include "analysis/index_description.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/index_params.h"

namespace tarnlow {
namespace {

// Counts above this are refused outright: no index kind needs more, and
// faiss allocates some of them (lists, rotations) before it trains.
constexpr uint64_t kMaxCount = uint64_t{1} << 24;
// A transform's output length: faiss allocates length x d floats for a
// rotation before it sees a row.
constexpr uint64_t kMaxTransformLength = 65536;
// A rotation (RR, ITQ, the output of OPQ) to more values than it reads makes
// a square matrix of its output length: 65536^2 floats overflowed faiss's int
// size (SIGSEGV); 4096^2 floats are 64 MiB.
constexpr uint64_t kMaxRotationLength = 4096;
// HNSW's M: M = 1 throws, M = 0 crashes; 2 x M links are kept per row.
constexpr uint64_t kMinHnswM = 2, kMaxHnswM = 256;
// The M and the NSG degree that faiss gives "HNSW" and "NSG" without one.
constexpr uint64_t kDefaultGraphCount = 32;
// NSG's degree R: R <= 5 (and R = 8 over 1000 rows) never finishes; R = 0
// crashes. The graph is built from a 64-neighbour k-NN graph, which needs
// more than 100 rows and more than R + 64 (fewer crash with SIGFPE or hang).
constexpr uint64_t kMinNsgR = 16, kMaxNsgR = 256;
constexpr uint64_t kNsgGraphK = 64, kNsgMinRows = 100;
// Bits per product-quantizer code: 2^bits centroids are trained.
constexpr uint64_t kDefaultPqBits = 8, kMaxPqBits = 16;

// One counted piece of a description, such as "HNSW32", "PQ16x8" or the
// "64" of "OPQ16_64" (no kind).
struct term {
    std::string text;  // as written
    std::string kind;  // the letters before the first count
    uint64_t first = 0;
    bool has_second = false;
    uint64_t second = 0;
};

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

// Reads one comma-free item of a description from left to right.
class item_reader {
public:
    explicit item_reader(const std::string& item) : s_(item) {}

    bool word(const char* w) {
        const size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    bool digit_next() const { return i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])); }
    // A run of digits; values above kMaxCount saturate there + 1.
    bool count(uint64_t& value) {
        if (!digit_next()) return false;
        value = 0;
        for (; digit_next(); ++i_) {
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(s_[i_] - '0'), kMaxCount + 1);
        }
        return true;
    }
    bool done() const { return i_ == s_.size(); }
    size_t at() const { return i_; }
    std::string from(size_t start) const { return s_.substr(start, i_ - start); }
    std::string rest() const { return s_.substr(i_); }

private:
    const std::string& s_;
    size_t i_ = 0;
};

struct parsed {
    std::vector<term> terms;
    unsigned kinds = 0;
};

void add_term(parsed& p, const item_reader& r, size_t start, const char* kind, uint64_t first) {
    term t;
    t.text = r.from(start);
    t.kind = kind;
    t.first = first;
    p.terms.push_back(std::move(t));
}

bool is_sq(const std::string& item) { return item == "SQ4" || item == "SQ6" || item == "SQ8" || item == "SQfp16"; }

// PQn, then what `tail` allows: "x" bits, "np", "+n" (refined) or "x4fs".
enum pq_tail : unsigned { PQ_BITS = 1, PQ_NP = 2, PQ_REFINED = 4, PQ_FAST_SCAN = 8 };

// The PQ code of `item`; `plain` tells whether faiss makes a plain
// product quantizer of it (the fast-scan kinds have no "ht").
bool pq_item(const std::string& item, unsigned tail, parsed& p, bool& plain, bool& refined) {
    item_reader r(item);
    term t;
    if (!r.word("PQ") || !r.count(t.first)) return false;
    t.kind = "PQ";
    plain = true;
    refined = false;
    if ((tail & PQ_FAST_SCAN) && r.word("x4fs")) {
        plain = false;
        t.has_second = true;
        t.second = 4;
        r.word("r");
        uint64_t block = 0;
        if (r.word("_") && !r.count(block)) return false;
    } else if ((tail & PQ_BITS) && r.word("x")) {
        t.has_second = true;
        if (!r.count(t.second)) return false;
    }
    if ((tail & PQ_REFINED) && !t.has_second && r.word("+")) {
        term extra;
        extra.kind = "PQ";
        if (!r.count(extra.first)) return false;
        extra.text = "PQ" + std::to_string(extra.first);
        p.terms.push_back(extra);
        refined = true;
    }
    if (plain && (tail & PQ_NP)) r.word("np");
    if (!r.done()) return false;
    t.text = item.substr(0, item.size() - r.rest().size());
    p.terms.push_back(std::move(t));
    return true;
}

bool transform_item(const std::string& item, parsed& p) {
    if (item == "L2norm" || item == "L2Norm") return true;
    item_reader r(item);
    uint64_t n = 0;
    if (r.word("PCA")) {
        r.word("W");
        r.word("R");
        if (!r.count(n) || !r.done()) return false;
        add_term(p, r, 0, "PCA", n);
        return true;
    }
    for (const char* kind : {"RR", "ITQ"}) {
        if (!r.word(kind)) continue;
        if (r.done()) return true;  // the input length
        if (!r.count(n) || !r.done()) return false;
        add_term(p, r, 0, kind, n);
        return true;
    }
    if (r.word("Pad")) {
        if (!r.count(n) || !r.done()) return false;
        add_term(p, r, 0, "Pad", n);
        return true;
    }
    if (!r.word("OPQ") || !r.count(n)) return false;
    add_term(p, r, 0, "OPQ", n);
    if (r.done()) return true;
    if (!r.word("_")) return false;
    const size_t start = r.at();
    if (!r.count(n) || !r.done()) return false;
    add_term(p, r, start, "", n);
    return true;
}

// The storage of an HNSW or NSG graph.
bool graph_code(const std::string& code, parsed& p) {
    bool plain = false, refined = false;
    return code.empty() || code == "Flat" || is_sq(code) || pq_item(code, PQ_NP, p, plain, refined);
}

// HNSW[n] or NSG[n], its storage after "_" or in the next item.
bool graph_item(const std::vector<std::string>& items, size_t& i, parsed& p) {
    item_reader r(items[i]);
    const char* kind = r.word("HNSW") ? "HNSW" : r.word("NSG") ? "NSG" : nullptr;
    if (!kind) return false;
    uint64_t n = kDefaultGraphCount;
    r.count(n);
    term t;
    t.text = r.from(0);
    t.kind = kind;
    t.first = n;
    p.terms.push_back(t);
    if (t.kind == "HNSW") p.kinds |= INDEX_HNSW;
    ++i;
    if (r.word("_")) return graph_code(r.rest(), p);
    if (!r.done()) return false;
    if (i < items.size() && graph_code(items[i], p) && !items[i].empty()) ++i;
    return true;
}

bool ivf_code(const std::string& code, parsed& p) {
    if (code == "Flat" || code == "FlatDedup" || is_sq(code)) return true;
    bool plain = false, refined = false;
    if (!pq_item(code, PQ_BITS | PQ_NP | PQ_REFINED | PQ_FAST_SCAN, p, plain, refined)) return false;
    if (plain) p.kinds |= INDEX_IVF_PQ;
    if (refined) p.kinds |= INDEX_IVF_PQR;
    return true;
}

// IVFn[_HNSW[n]] or IMI2xn, and the code in the next item.
bool ivf_item(const std::vector<std::string>& items, size_t& i, parsed& p) {
    item_reader r(items[i]);
    term t;
    if (r.word("IMI2x")) {
        t.kind = "IMI";
        t.first = 2;
        t.has_second = true;
        if (!r.count(t.second) || !r.done()) return false;
        t.text = items[i];
        p.terms.push_back(t);
    } else {
        if (!r.word("IVF") || !r.count(t.first)) return false;
        t.kind = "IVF";
        t.text = r.from(0);
        p.terms.push_back(t);
        if (r.word("_HNSW")) {
            const size_t start = r.at() - 4;
            uint64_t m = kDefaultGraphCount;
            r.count(m);
            add_term(p, r, start, "HNSW", m);
            p.kinds |= INDEX_IVF_HNSW;
        }
        if (!r.done()) return false;
    }
    p.kinds |= INDEX_IVF;
    ++i;
    return i < items.size() && ivf_code(items[i++], p);
}

bool main_item(const std::vector<std::string>& items, size_t& i, parsed& p) {
    const std::string& item = items[i];
    if (item == "Flat" || item == "LSH" || item == "LSHr" || item == "LSHt" || item == "LSHrt" || is_sq(item)) {
        ++i;
        return true;
    }
    bool plain = false, refined = false;
    if (pq_item(item, PQ_BITS | PQ_NP | PQ_FAST_SCAN, p, plain, refined)) {
        if (plain) p.kinds |= INDEX_PQ;
        ++i;
        return true;
    }
    if (item.compare(0, 4, "HNSW") == 0 || item.compare(0, 3, "NSG") == 0) return graph_item(items, i, p);
    return ivf_item(items, i, p);
}

bool refine_item(const std::string& item, parsed& p) {
    if (item == "RFlat") return true;
    const std::string open = "Refine(";
    if (item.size() <= open.size() || item.compare(0, open.size(), open) != 0 || item.back() != ')') return false;
    const std::string code = item.substr(open.size(), item.size() - open.size() - 1);
    bool plain = false, refined = false;
    return code == "Flat" || is_sq(code) || pq_item(code, PQ_BITS | PQ_NP, p, plain, refined);
}

std::vector<std::string> split_items(const std::string& description) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        const size_t comma = description.find(',', start);
        items.push_back(description.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

bool is_id_map(const std::string& item) { return item == "IDMap" || item == "IDMap2"; }

// The description as a list of items, read by the grammar in the header.
bool parse_description(const std::string& description, parsed& p) {
    const std::vector<std::string> items = split_items(description);
    size_t i = 0;
    const bool id_map_first = is_id_map(items[i]);
    if (id_map_first) ++i;
    while (i < items.size() && transform_item(items[i], p)) ++i;
    if (i >= items.size() || !main_item(items, i, p)) return false;
    if (i < items.size() && refine_item(items[i], p)) {
        p.kinds |= INDEX_REFINE;
        ++i;
    }
    if (i < items.size() && !id_map_first && is_id_map(items[i])) ++i;
    return i == items.size();
}

std::string count_problem(const term& t) {
    for (const uint64_t v : {t.first, t.has_second ? t.second : uint64_t{1}}) {
        if (v == 0) return format("\"%s\" holds the count 0", t.text.c_str());
        if (v > kMaxCount) return format("\"%s\" holds a count above %llu", t.text.c_str(), ull(kMaxCount));
    }
    const bool transform = t.kind == "PCA" || t.kind == "RR" || t.kind == "ITQ" || t.kind == "Pad" || t.kind.empty();
    const bool rotation = t.kind == "RR" || t.kind == "ITQ" || t.kind.empty();
    const uint64_t longest = rotation ? kMaxRotationLength : kMaxTransformLength;
    if (transform && t.first > longest) {
        return format("\"%s\" asks for vectors of %llu values, at most %llu are possible", t.text.c_str(),
                      ull(t.first), ull(longest));
    }
    if (t.kind == "HNSW" && (t.first < kMinHnswM || t.first > kMaxHnswM)) {
        return format("\"%s\" needs a neighbour count from %llu to %llu", t.text.c_str(), ull(kMinHnswM),
                      ull(kMaxHnswM));
    }
    if (t.kind == "NSG" && (t.first < kMinNsgR || t.first > kMaxNsgR)) {
        return format("\"%s\" needs a graph degree from %llu to %llu", t.text.c_str(), ull(kMinNsgR), ull(kMaxNsgR));
    }
    const uint64_t bits = t.kind == "PQ" ? (t.has_second ? t.second : kDefaultPqBits) : t.kind == "IMI" ? t.second : 0;
    if (bits > kMaxPqBits) {
        return format("\"%s\" asks for %llu bits per code, at most %llu are possible", t.text.c_str(), ull(bits),
                      ull(kMaxPqBits));
    }
    return {};
}

// 2^bits centroids trained over `rows` rows.
std::string codebook_problem(const term& t, uint64_t bits, uint64_t rows) {
    const uint64_t centroids = uint64_t{1} << bits;
    if (rows < centroids) {
        return format("\"%s\" trains %llu centroids and needs at least that many rows, the index would get %llu",
                      t.text.c_str(), ull(centroids), ull(rows));
    }
    return {};
}

std::string rows_problem(const term& t, uint64_t rows) {
    if (t.kind == "NSG") {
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
    if (t.kind == "IMI") return codebook_problem(t, t.second, rows);
    if (t.kind == "PQ") return codebook_problem(t, t.has_second ? t.second : kDefaultPqBits, rows);
    return {};
}

std::string form_problem(const std::string& description, parsed& p) {
    if (description.size() > kMaxIndexDescription) {
        return format("an index description has at most %llu characters, this one has %llu",
                      ull(kMaxIndexDescription), ull(description.size()));
    }
    if (!parse_description(description, p)) {
        return "it is not an index description this library builds (such as Flat, HNSW32, IVF1024,Flat, "
               "IVF1024,PQ16, PCA64,L2norm,HNSW32 or NSG32,Flat)";
    }
    for (const term& t : p.terms) {
        std::string problem = count_problem(t);
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace

std::string index_description_form_problem(const std::string& description, unsigned* kinds) {
    parsed p;
    std::string problem = form_problem(description, p);
    if (kinds) *kinds = p.kinds;
    return problem;
}

std::string unit_rows_description(const std::string& description) {
    std::vector<std::string> items = split_items(description);
    size_t i = is_id_map(items[0]) ? 1 : 0;
    bool unit = true;  // the rows are normalised before the first transform
    parsed scratch;
    for (; i < items.size() && transform_item(items[i], scratch); ++i) {
        const bool normalises = items[i] == "L2norm" || items[i] == "L2Norm";
        const bool pads = items[i].compare(0, 3, "Pad") == 0;  // zeros added keep the length
        unit = normalises || (pads && unit);
    }
    if (unit) return description;
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(i), "L2norm");
    std::string out = items[0];
    for (size_t k = 1; k < items.size(); k++) out += "," + items[k];
    return out;
}

std::string index_description_problem(const std::string& description, uint64_t rows) {
    parsed p;
    std::string problem = form_problem(description, p);
    if (!problem.empty()) return problem;
    for (const term& t : p.terms) {
        problem = rows_problem(t, rows);
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace tarnlow
