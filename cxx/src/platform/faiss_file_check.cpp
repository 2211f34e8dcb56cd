/*
 * Checks a stored faiss index or transform file by walking its fields in stored order. It throws a
 * runtime_error naming the file at the first count, size, kind or cross-reference that does not
 * fit. FaissFileWalk tracks left_, the bytes still unread, so no read, skip or claimed count can
 * pass the file's end; budget_ caps each structure faiss would allocate from what it read. index()
 * dispatches on the four-character kind tag and recurses into nested indexes and transforms up to
 * kMaxDepth. It returns each one's header facts so the caller can check that vector lengths and
 * row counts agree. Large vectors are skipped with fseeko or streamed in chunks, never held whole.
 */
#include "platform/faiss_file_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <faiss/impl/io.h>

namespace tarnlow {
namespace {

// Vector lengths of every index and transform this library builds.
constexpr int64_t kMaxDimension = 65536;
// Memory faiss may set up beyond the bytes it reads (empty lists, graph rows,
// distance tables): a floor that real indexes of any size this library
// builds stay under, plus a share of the file's own size.
constexpr uint64_t kDerivedFloor = uint64_t{1} << 30;
// E.g. a 10 MiB file allows 1 GiB plus 160 MiB for any one derived structure.
constexpr uint64_t kDerivedPerFileByte = 16;
// faiss skips a precomputed table above this size (precomputed_table_max_bytes).
constexpr uint64_t kMaxPrecomputedTable = uint64_t{1} << 31;
// Indexes within indexes: faiss reads them by recursion.
constexpr int kMaxDepth = 8;
constexpr int32_t kMaxTransforms = 16;
constexpr int32_t kMaxGraphDegree = 4096;
constexpr int32_t kMaxSearchBreadth = 1 << 16;
// pq() shifts 1 left by nbits, so this bound also keeps the shift in range; 16 bits give 65536
// centroids a part.
constexpr uint64_t kMaxPqBits = 16;

// Packs a tag as faiss stores it, so kinds read from the file compare as integers.
uint32_t code(const char* text) { return faiss::fourcc(text); }

bool one_of(uint32_t h, std::initializer_list<const char*> kinds) {
    for (const char* kind : kinds) {
        if (h == code(kind)) return true;
    }
    return false;
}

// Printable form for messages, so an unexpected tag in a damaged file can be shown.
std::string kind_text(uint32_t h) { return "\"" + faiss::fourcc_inv_printable(h) + "\""; }

std::string num(uint64_t v) { return std::to_string(v); }

// a x b, or the largest value when it overflows.
uint64_t times(uint64_t a, uint64_t b) {
    // Saturates instead of wrapping: an overflowing product compares above any budget or byte
    // count, so the checks on it still refuse. E.g. times(2^40, 2^30) gives the maximum.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// Callers pass 2 or a block size already checked to be positive; e.g. round_up(7, 2) = 8.
uint64_t round_up(uint64_t a, uint64_t b) { return (a + b - 1) / b * b; }

// What an enclosing reader needs from a nested index to check that it fits: kind, vector length,
// rows, trained flag and metric.
struct index_facts {
    uint32_t kind = 0;
    int64_t d = 0;
    int64_t ntotal = 0;
    bool trained = false;
    int32_t metric = 0;
};

struct transform_facts {
    uint32_t kind = 0;
    int64_t d_in = 0;
    int64_t d_out = 0;
};

// A product quantizer's shape: m parts, nbits bits a part, ksub = 2^nbits centroids a part, and
// code_size bytes a vector.
struct pq_facts {
    uint64_t m = 0;
    uint64_t nbits = 0;
    uint64_t ksub = 0;
    uint64_t code_size = 0;
};

// Walks one file from its current position once; left_ only ever decreases, so each walk is used
// once.
class FaissFileWalk {
public:
    // budget_ is fixed here from the file size; derived() tests each structure against it on its
    // own rather than summing them.
    FaissFileWalk(std::FILE* f, uint64_t size, const std::string& name)
        : f_(f), left_(size), budget_(kDerivedFloor + times(size, kDerivedPerFileByte)), name_(name) {}

    index_facts index(int depth);
    transform_facts transform(int depth);

private:
    // Every failure ends here, naming the file and the reason, so a walk either completes or
    // throws.
    [[noreturn]] void refuse(const std::string& why) const { throw std::runtime_error(name_ + " is damaged: " + why); }
    void expect(bool ok, const std::string& why) const {
        if (!ok) refuse(why);
    }

    void read(void* ptr, uint64_t bytes);
    template <typename T>
    T one() {
        T value;
        read(&value, sizeof value);
        return value;
    }
    // faiss stores booleans as one byte; any value but 0 or 1 is refused.
    bool flag() {
        const uint8_t v = one<uint8_t>();
        expect(v <= 1, "it holds " + num(v) + " where a yes or no is stored");
        return v == 1;
    }
    // A stored vector's length, checked against the bytes left.
    uint64_t count(uint64_t item_bytes);
    void skip(uint64_t bytes);
    template <typename T, typename F>
    void each(uint64_t n, F&& f);
    template <typename T>
    std::vector<T> items();
    // Memory faiss sets up from what it read, before or after reading.
    void derived(uint64_t bytes, const std::string& what) const;
    // count() has already checked that n items fit in left_, so n * item_bytes cannot overflow.
    uint64_t skip_vector(uint64_t item_bytes) {
        const uint64_t n = count(item_bytes);
        skip(n * item_bytes);
        return n;
    }

    index_facts header(uint32_t kind);
    void flat(index_facts& x);
    void lsh(index_facts& x, int depth);
    pq_facts pq(int64_t d);
    uint64_t sq(int64_t d);
    void pq_index(index_facts& x);
    void pq_fast_scan(index_facts& x);
    void hnsw(index_facts& x, int depth);
    void nsg(index_facts& x, int depth);
    void ivf(index_facts& x, int depth);
    void array_lists(const index_facts& x, uint64_t nlist, uint64_t code_size);
    void block_lists(const index_facts& x, uint64_t nlist, uint64_t bbs, uint64_t m2);
    void precomputed_table(const index_facts& quantizer, bool by_residual, uint64_t nlist, const pq_facts& p);
    void refine(index_facts& x, int depth);
    void id_map(index_facts& x, int depth);
    void pre_transform(index_facts& x, int depth);
    void multi_index(index_facts& x);
    void storage_of(const index_facts& x, const index_facts& s, std::initializer_list<const char*> kinds);
    void linear(uint32_t h, uint64_t& a, uint64_t& b, bool& bias);

    std::FILE* f_;
    // Bytes from the current position to the end the caller gave; every read and skip is checked
    // against it and then subtracts from it.
    uint64_t left_;
    // Ceiling for any single structure faiss would allocate from the counts it read.
    uint64_t budget_;
    std::string name_;
};

// Refuses before touching the stream, so a short file fails on the size check; a zero-byte read
// calls no fread.
void FaissFileWalk::read(void* ptr, uint64_t bytes) {
    if (bytes > left_) {
        refuse("only " + num(left_) + " bytes are left for a read of 1 x " + num(bytes) + " bytes");
    }
    if (bytes > 0 && std::fread(ptr, 1, bytes, f_) != bytes) refuse("it could not be read whole");
    left_ -= bytes;
}

// A count of n items is accepted only if n items fit in the bytes left; with 100 bytes left, 26
// floats (104 bytes) are refused.
uint64_t FaissFileWalk::count(uint64_t item_bytes) {
    const uint64_t n = one<uint64_t>();
    if (times(n, item_bytes) > left_) {
        refuse("it claims a count of " + num(n) + ", more than its " + num(left_) + " bytes left hold");
    }
    return n;
}

void FaissFileWalk::skip(uint64_t bytes) {
    if (bytes > left_) refuse("only " + num(left_) + " bytes are left for " + num(bytes) + " bytes");
    // Seeks rather than reads, so skipping large stored vectors costs no memory.
    if (bytes > 0 && ::fseeko(f_, static_cast<off_t>(bytes), SEEK_CUR) != 0) refuse("it could not be read whole");
    left_ -= bytes;
}

template <typename T, typename F>
void FaissFileWalk::each(uint64_t n, F&& f) {
    // Holds at most 65536 items at a time, so every value of a long stored vector can be checked
    // in bounded memory; n of zero reads nothing.
    std::vector<T> chunk(static_cast<size_t>(std::min<uint64_t>(n, 65536)));
    for (uint64_t done = 0; done < n;) {
        const uint64_t part = std::min<uint64_t>(n - done, chunk.size());
        read(chunk.data(), part * sizeof(T));
        for (uint64_t i = 0; i < part; i++) f(chunk[i]);
        done += part;
    }
}

// The count was checked against left_, so this allocation is bounded by the file's size.
template <typename T>
std::vector<T> FaissFileWalk::items() {
    const uint64_t n = count(sizeof(T));
    std::vector<T> values(static_cast<size_t>(n));
    read(values.data(), n * sizeof(T));
    return values;
}

// Reads nothing and only compares one size with budget_, so it may run before or after the fields
// it concerns.
void FaissFileWalk::derived(uint64_t bytes, const std::string& what) const {
    if (bytes > budget_) {
        refuse("its " + what + " would take " + num(bytes) + " bytes of memory, more than a file of its size can need");
    }
}

// Reads the header every index kind starts with, then checks vector length, row count and metric.
index_facts FaissFileWalk::header(uint32_t kind) {
    index_facts x;
    x.kind = kind;
    x.d = one<int32_t>();
    x.ntotal = one<int64_t>();
    one<int64_t>();  // two fields faiss no longer uses
    one<int64_t>();
    x.trained = flag();
    x.metric = one<int32_t>();
    // Metrics above 1 carry one extra float in the header.
    if (x.metric > 1) one<float>();
    const std::string what = "its index " + kind_text(kind);
    expect(x.d >= 1 && x.d <= kMaxDimension, what + " claims vectors of " + std::to_string(x.d) + " values");
    // Every row takes a byte at least, but for the lists of a multi-index.
    expect(x.ntotal >= 0 && (kind == code("Imiq") || static_cast<uint64_t>(x.ntotal) <= left_),
           what + " claims " + std::to_string(x.ntotal) + " rows, more than its " + num(left_) + " bytes left hold");
    // Only these metric codes are accepted.
    const int32_t metrics[] = {0, 1, 2, 3, 4, 20, 21, 22};
    expect(std::find(std::begin(metrics), std::end(metrics), x.metric) != std::end(metrics),
           what + " claims the unknown metric " + std::to_string(x.metric));
    return x;
}

// A flat index stores exactly ntotal x d floats; e.g. 1000 rows of 128 values need 128000.
void FaissFileWalk::flat(index_facts& x) {
    const uint64_t n = count(4);  // counted in floats
    skip(n * 4);
    expect(n == times(x.ntotal, x.d), "its flat index of " + std::to_string(x.ntotal) + " rows of " +
                                          std::to_string(x.d) + " values holds " + num(n) + " values");
}

pq_facts FaissFileWalk::pq(int64_t d) {
    // The quantizer's own vector length, checked against the index's below.
    const uint64_t pd = one<uint64_t>();
    pq_facts p;
    p.m = one<uint64_t>();
    p.nbits = one<uint64_t>();
    expect(pd == static_cast<uint64_t>(d), "its product quantizer claims vectors of " + num(pd) +
                                               " values in an index of " + std::to_string(d));
    expect(p.m >= 1 && p.m <= pd && pd % p.m == 0,
           "its product quantizer claims " + num(p.m) + " parts of vectors of " + num(pd) + " values");
    expect(p.nbits >= 1 && p.nbits <= kMaxPqBits, "its product quantizer claims codes of " + num(p.nbits) + " bits");
    p.ksub = uint64_t{1} << p.nbits;
    // Bytes a code, rounded up: e.g. 8 parts of 8 bits give (64 + 7) / 8 = 8, and 3 parts of 4
    // bits give 2.
    p.code_size = (p.nbits * p.m + 7) / 8;
    // faiss sets up d x 2^nbits centroids before it reads their count.
    const uint64_t centroids = times(pd, p.ksub);
    // Checked before the centroids are skipped, so an oversized shape is refused with its centroid
    // count; e.g. d = 128 and nbits = 8 need 32768 floats, 131072 bytes.
    expect(times(centroids, 4) <= left_, "its product quantizer claims " + num(centroids) +
                                             " centroid values, more than its " + num(left_) + " bytes left hold");
    expect(skip_vector(4) == centroids, "its product quantizer holds other than " + num(centroids) + " centroid values");
    return p;
}

// The code size of a scalar quantizer.
uint64_t FaissFileWalk::sq(int64_t d) {
    // Every field is read in stored order first; the checks follow once all are consumed.
    const int32_t qtype = one<int32_t>();
    const int32_t rangestat = one<int32_t>();
    one<float>();
    const uint64_t sd = one<uint64_t>();
    one<uint64_t>();  // faiss derives the code size again
    const uint64_t trained = skip_vector(4);
    expect(qtype >= 0 && qtype <= 6, "its scalar quantizer is of the unknown type " + std::to_string(qtype));
    expect(rangestat >= 0 && rangestat <= 3, "its scalar quantizer claims the unknown range " + std::to_string(rangestat));
    expect(sd == static_cast<uint64_t>(d),
           "its scalar quantizer claims vectors of " + num(sd) + " values in an index of " + std::to_string(d));
    const uint64_t ud = sd;
    // 8-bit, 4-bit and 6-bit codes keep a range per value, the uniform ones one range.
    const uint64_t needed = qtype == 0 || qtype == 1 || qtype == 6 ? 2 * ud : qtype == 2 || qtype == 3 ? 2 : 0;
    expect(trained >= needed, "its scalar quantizer holds " + num(trained) + " trained values, " + num(needed) +
                                  " are needed");
    // Code bytes a vector: types 1 and 3 pack two values a byte, 4 takes two bytes a value, 6
    // takes six bits a value, the rest one byte. E.g. qtype 6 with d = 10 gives (60 + 7) / 8 = 8.
    switch (qtype) {
        case 1:
        case 3:
            return (ud + 1) / 2;
        case 4:
            return ud * 2;
        case 6:
            return (ud * 6 + 7) / 8;
        default:
            return ud;
    }
}

// Reads the fields of a matrix-based transform and returns the stored matrix length in a, the
// offset count in b, and whether offsets apply. Kinds other than the PCA ones and Viqm store only
// those last three fields.
void FaissFileWalk::linear(uint32_t h, uint64_t& a, uint64_t& b, bool& bias) {
    if (one_of(h, {"PCAm", "PcAm", "Pcam"})) {
        one<float>();  // eigen_power
        if (h == code("Pcam")) one<float>();  // epsilon
        flag();  // random_rotation
        if (h != code("PCAm")) one<int32_t>();  // balanced_bins
        skip_vector(4);  // mean
        skip_vector(4);  // eigenvalues
        skip_vector(4);  // PCAMat
    } else if (h == code("Viqm")) {
        one<int32_t>();
        one<int32_t>();
    }
    bias = flag();
    a = skip_vector(4);
    b = skip_vector(4);
}

transform_facts FaissFileWalk::transform(int depth) {
    // Bounds the recursion through transforms nested in a Viqt.
    expect(depth <= kMaxDepth, "its transforms nest more than " + std::to_string(kMaxDepth) + " deep");
    transform_facts t;
    t.kind = one<uint32_t>();
    const uint32_t h = t.kind;
    uint64_t a = 0, b = 0, mean = 0;
    bool bias = false;
    std::vector<int32_t> map;
    transform_facts itq, pca;
    // These kinds share the matrix layout; their matrix checks below apply only once trained.
    const bool is_linear = one_of(h, {"rrot", "PCAm", "PcAm", "Pcam", "Viqm", "LTra"});
    if (is_linear) {
        linear(h, a, b, bias);
    } else if (h == code("RmDT")) {
        map = items<int32_t>();
    } else if (h == code("VNrm")) {
        one<float>();
    } else if (h == code("VCnt")) {
        mean = skip_vector(4);
    } else if (h == code("Viqt")) {
        mean = skip_vector(4);
        flag();
        // A Viqt holds two nested transforms; they are read here and checked once its own fields
        // are known.
        itq = transform(depth + 1);
        pca = transform(depth + 1);
    } else {
        refuse("it holds a transform of kind " + kind_text(h) + ", which this library does not write");
    }
    // Every transform ends with its input and output lengths and a trained flag.
    t.d_in = one<int32_t>();
    t.d_out = one<int32_t>();
    const bool trained = flag();
    const std::string what = "its transform " + kind_text(h);
    expect(t.d_in >= 1 && t.d_in <= kMaxDimension && t.d_out >= 1 && t.d_out <= kMaxDimension,
           what + " claims vectors of " + std::to_string(t.d_in) + " to " + std::to_string(t.d_out) + " values");
    const uint64_t din = static_cast<uint64_t>(t.d_in), dout = static_cast<uint64_t>(t.d_out);
    if (is_linear && trained) {  // faiss applies no untrained matrix
        // E.g. 128 values in and 64 out need at least 8192 matrix values and, with offsets, 64 of
        // them; both lengths are at most 65536, so din * dout cannot overflow.
        expect(a >= din * dout, what + " holds " + num(a) + " matrix values, " + num(din * dout) + " are needed");
        expect(!bias || b >= dout, what + " holds " + num(b) + " offsets, " + num(dout) + " are needed");
    } else if (h == code("RmDT")) {
        expect(map.size() == dout, what + " maps " + num(map.size()) + " values, " + num(dout) + " are needed");
        // -1 is accepted besides the indexes of the input.
        for (const int32_t m : map) expect(m >= -1 && m < t.d_in, what + " maps from value " + std::to_string(m));
    } else if (h == code("VNrm") || h == code("VCnt")) {
        // A VCnt needs one mean per input value; a VNrm stores none.
        expect(din == dout && mean >= (h == code("VCnt") ? din : 0), what + " does not keep the vector length");
    } else if (h == code("Viqt")) {
        expect(mean >= din, what + " holds " + num(mean) + " means, " + num(din) + " are needed");
        // The inner Viqm must map the output length onto itself, and the projection must map input
        // to output.
        expect(itq.kind == code("Viqm") && itq.d_in == t.d_out && itq.d_out == t.d_out,
               what + " holds no rotation of its output");
        expect(one_of(pca.kind, {"rrot", "PCAm", "PcAm", "Pcam", "LTra"}) && pca.d_in == t.d_in &&
                   pca.d_out == t.d_out,
               what + " holds no projection of its input");
    }
    return t;
}

// Reads every LSH field first, including its nested transform, then checks them against each other
// and the header.
void FaissFileWalk::lsh(index_facts& x, int depth) {
    const int32_t nbits = one<int32_t>();
    const bool rotate = flag();
    const bool thresholds = flag();
    const uint64_t stored = skip_vector(4);
    const int32_t code_size = one<int32_t>();
    const transform_facts r = transform(depth + 1);
    const uint64_t codes = skip_vector(1);
    expect(nbits >= 1 && nbits <= kMaxDimension, "its LSH index claims codes of " + std::to_string(nbits) + " bits");
    expect(!thresholds || stored >= static_cast<uint64_t>(nbits), "its LSH index holds too few thresholds");
    // E.g. 100 bits need (100 + 7) / 8 = 13 bytes a code.
    expect(code_size == (nbits + 7) / 8, "its LSH index claims codes of " + std::to_string(code_size) + " bytes");
    // The nested transform must map d values to nbits; without rotation, nbits may not exceed d.
    expect(r.kind == code("rrot") && r.d_in == x.d && r.d_out == nbits && (rotate || nbits <= x.d),
           "its LSH index holds no rotation of its vectors");
    expect(codes == times(x.ntotal, code_size), "its LSH index holds other than one code per row");
}

void FaissFileWalk::pq_index(index_facts& x) {
    const pq_facts p = pq(x.d);
    const uint64_t codes = skip_vector(1);
    expect(codes == times(x.ntotal, p.code_size), "its product-quantizer index holds other than one code per row");
    const int32_t search_type = one<int32_t>();
    flag();
    one<int32_t>();
    // Plain or polysemous search: the others need tables a stored index lacks.
    expect(search_type == 0 || search_type == 4,
           "its product-quantizer index claims the search type " + std::to_string(search_type));
}

// Four-bit codes packed in blocks of bbs rows, with m rounded up to an even m2.
void FaissFileWalk::pq_fast_scan(index_facts& x) {
    const pq_facts p = pq(x.d);
    one<int32_t>();  // implem
    const int32_t bbs = one<int32_t>();
    one<int32_t>();  // qbs
    const uint64_t ntotal2 = one<uint64_t>();
    const uint64_t m2 = one<uint64_t>();
    const uint64_t codes = skip_vector(1);
    expect(p.nbits == 4, "its fast-scan index claims codes of " + num(p.nbits) + " bits");
    expect(bbs > 0 && bbs % 32 == 0 && bbs <= 4096, "its fast-scan index claims blocks of " + std::to_string(bbs));
    // E.g. 1000 rows, bbs 32 and m 7 give m2 = 8, ntotal2 = 1024, and 1024 x 8 / 2 = 4096 code
    // bytes.
    expect(m2 == round_up(p.m, 2) && ntotal2 == round_up(static_cast<uint64_t>(x.ntotal), static_cast<uint64_t>(bbs)) &&
               codes == times(ntotal2, m2) / 2,
           "its fast-scan index holds other than one block of codes per " + std::to_string(bbs) + " rows");
}

// A nested storage index must be one of the listed kinds, with its owner's vector length and row
// count.
void FaissFileWalk::storage_of(const index_facts& x, const index_facts& s, std::initializer_list<const char*> kinds) {
    expect(one_of(s.kind, kinds) && s.d == x.d && s.ntotal == x.ntotal,
           "its index " + kind_text(x.kind) + " holds " + kind_text(s.kind) + " vectors that do not match it");
}

// cum holds cumulative link slots per level, and levels holds each row's level count; a row's slot
// count is cum at its level count.
void FaissFileWalk::hnsw(index_facts& x, int depth) {
    const uint64_t n = static_cast<uint64_t>(x.ntotal);
    skip_vector(8);  // assign_probas
    const std::vector<int32_t> cum = items<int32_t>();
    const std::vector<int32_t> levels = items<int32_t>();
    const std::string what = "its HNSW graph";
    expect(levels.size() == n, what + " has " + num(levels.size()) + " levels for " + num(n) + " rows");
    expect(!cum.empty() && cum[0] == 0, what + " has no links per level");
    // cum must start at 0 and rise strictly, so every level has at least one slot.
    for (size_t l = 1; l < cum.size(); l++) expect(cum[l] > cum[l - 1], what + " has no links per level");
    for (const int32_t level : levels) {
        // Level counts start at 1 and must select an existing cum entry.
        expect(level >= 1 && static_cast<size_t>(level) < cum.size(), what + " claims the level " + std::to_string(level));
    }
    // Each row's links start where the row before ended, as many as its level has.
    const uint64_t offsets = count(8);
    expect(offsets == n + 1, what + " has " + num(offsets) + " offsets for " + num(n) + " rows");
    uint64_t row = 0, at = 0;
    // Offsets are streamed and each must equal the running total of slots so far; e.g. cum = {0,
    // 32, 48} and levels {1, 2} give offsets 0, 32, 80.
    each<uint64_t>(offsets, [&](uint64_t offset) {
        expect(offset == at, what + " has a row whose links do not follow the row before");
        if (row < n) at += static_cast<uint64_t>(cum[static_cast<size_t>(levels[row])]);
        row++;
    });
    // The link vector must be exactly as long as the last offset.
    const uint64_t links = count(4);
    expect(links == at, what + " holds " + num(links) + " links, its offsets need " + num(at));
    // A link at a level leads to a row that has that level.
    row = 0;
    uint64_t in_row = 0;
    size_t level = 0;
    // Walks links in the same order, tracking the row, the position in it and the level that
    // position falls in, so each link can be checked against its target's levels.
    each<int32_t>(links, [&](int32_t to) {
        while (in_row >= static_cast<uint64_t>(cum[static_cast<size_t>(levels[row])])) {
            row++;
            in_row = 0;
            level = 0;
        }
        while (in_row >= static_cast<uint64_t>(cum[level + 1])) level++;
        // -1 marks an empty slot; a link at level l must reach a row with more than l levels.
        expect(to >= -1 && to < x.ntotal && (to == -1 || static_cast<size_t>(levels[static_cast<size_t>(to)]) > level),
               what + " links row " + num(row) + " to " + std::to_string(to));
        in_row++;
    });
    const int32_t entry = one<int32_t>();
    const int32_t max_level = one<int32_t>();
    const int32_t ef_construction = one<int32_t>();
    const int32_t ef_search = one<int32_t>();
    const int32_t upper_beam = one<int32_t>();
    // The entry is -1 only for an empty graph; otherwise it is a row whose top level, counted from
    // 0, is max_level.
    if (n == 0) {
        expect(entry == -1, what + " has an entry row but no rows");
    } else {
        expect(entry >= 0 && static_cast<uint64_t>(entry) < n &&
                   max_level == levels[static_cast<size_t>(entry)] - 1,
               what + " claims the entry row " + std::to_string(entry) + " at level " + std::to_string(max_level));
    }
    for (const int32_t breadth : {ef_construction, ef_search, upper_beam}) {
        expect(breadth >= 1 && breadth <= kMaxSearchBreadth, what + " claims a search breadth of " +
                                                                 std::to_string(breadth));
    }
    // The stored vectors follow the graph as a nested index of a matching kind.
    const index_facts storage = index(depth + 1);
    if (x.kind == code("IHNp")) {
        storage_of(x, storage, {"IxPq"});
    } else {
        storage_of(x, storage, x.kind == code("IHNs") ? std::initializer_list<const char*>{"IxSQ"}
                                                      : std::initializer_list<const char*>{"IxFI", "IxF2", "IxFl"});
    }
}

void FaissFileWalk::nsg(index_facts& x, int depth) {
    one<int32_t>();  // GK
    one<uint8_t>();  // build_type
    for (int i = 0; i < 4; i++) one<int32_t>();  // NNDescent's settings
    const int32_t n = one<int32_t>();
    const int32_t r = one<int32_t>();
    one<int32_t>();  // L
    one<int32_t>();  // C
    const int32_t search_l = one<int32_t>();
    const int32_t entry = one<int32_t>();
    const bool built = flag();
    const std::string what = "its NSG graph";
    expect(n == x.ntotal, what + " has " + std::to_string(n) + " rows in an index of " + std::to_string(x.ntotal));
    expect(search_l >= 1 && search_l <= kMaxSearchBreadth, what + " claims a search breadth of " +
                                                              std::to_string(search_l));
    if (built) {
        expect(r >= 1 && r <= kMaxGraphDegree, what + " claims " + std::to_string(r) + " links a row");
        // faiss sets up n x r links before it reads one; each row ends with -1 or r links.
        expect(times(static_cast<uint64_t>(n), 4) <= left_,
               what + " claims " + std::to_string(n) + " rows, more than its " + num(left_) + " bytes left hold");
        derived(times(times(static_cast<uint64_t>(n), static_cast<uint64_t>(r)), 4), "NSG graph");
        expect(n == 0 || (entry >= 0 && entry < n), what + " claims the entry row " + std::to_string(entry));
        for (int32_t row = 0; row < n; row++) {
            // Reads until -1 and refuses any link past the r-th, so each row holds at most r links
            // before its -1.
            for (int32_t j = 0; j <= r; j++) {
                const int32_t to = one<int32_t>();
                if (to == -1) break;
                expect(j < r && to >= 0 && to < n, what + " links row " + std::to_string(row) + " to " +
                                                       std::to_string(to) + " as its link " + std::to_string(j + 1));
            }
        }
    }
    const index_facts storage = index(depth + 1);
    storage_of(x, storage, x.kind == code("INSp")   ? std::initializer_list<const char*>{"IxPq"}
                           : x.kind == code("INSs") ? std::initializer_list<const char*>{"IxSQ"}
                                                    : std::initializer_list<const char*>{"IxFI", "IxF2", "IxFl"});
}

// Checks array lists: their header against the IVF's list count and code size, then the per-list
// sizes, then each list's codes and ids.
void FaissFileWalk::array_lists(const index_facts& x, uint64_t nlist, uint64_t code_size) {
    const uint32_t h = one<uint32_t>();
    expect(h == code("ilar"), "its inverted lists are of kind " + kind_text(h) + ", which this library does not write");
    const uint64_t stored_nlist = one<uint64_t>();
    const uint64_t stored_code_size = one<uint64_t>();
    expect(stored_nlist == nlist && stored_code_size == code_size,
           "its inverted lists claim " + num(stored_nlist) + " lists of codes of " + num(stored_code_size) +
               " bytes, the index " + num(nlist) + " of " + num(code_size));
    std::vector<uint64_t> sizes(static_cast<size_t>(nlist));
    const uint32_t type = one<uint32_t>();
    // Sizes come either one per list or as pairs of list number and size, with unlisted lists left
    // empty.
    if (type == code("full")) {
        const uint64_t n = count(8);
        expect(n == nlist, "its inverted lists hold " + num(n) + " sizes for " + num(nlist) + " lists");
        read(sizes.data(), n * 8);
    } else if (type == code("sprs")) {
        const std::vector<uint64_t> pairs = items<uint64_t>();
        expect(pairs.size() % 2 == 0, "its inverted lists hold a list number without a size");
        for (size_t i = 0; i < pairs.size(); i += 2) {
            expect(pairs[i] < nlist, "its inverted lists hold a size for list " + num(pairs[i]));
            // A repeated list number overwrites its earlier size.
            sizes[pairs[i]] = pairs[i + 1];
        }
    } else {
        refuse("its inverted lists are of the unknown layout " + kind_text(type));
    }
    // E.g. float codes of d = 128 take 512 bytes plus 8, so 520 bytes an entry.
    const uint64_t entry_bytes = code_size + 8;  // a code and its 8-byte id
    uint64_t entries = 0;
    for (const uint64_t size : sizes) {
        entries += size;
        // Checked while summing, so a huge size or a running total past what left_ can hold fails
        // before entries can overflow.
        if (size > left_ || entries > left_ / entry_bytes) {
            refuse("its inverted lists claim " + num(entries) + " or more entries of " + num(entry_bytes) +
                   " bytes, more than its " + num(left_) + " bytes left hold");
        }
    }
    expect(entries == static_cast<uint64_t>(x.ntotal),
           "its inverted lists hold " + num(entries) + " entries for " + std::to_string(x.ntotal) + " rows");
    // Codes are skipped and ids checked one list at a time, in the stored order.
    for (const uint64_t size : sizes) {
        skip(size * code_size);
        each<int64_t>(size, [&](int64_t id) {
            expect(id >= 0 && id < x.ntotal, "its inverted lists hold the row " + std::to_string(id));
        });
    }
}

// Blocks of bbs codes packed 4 bits a part; faiss stores no code size for them.
void FaissFileWalk::block_lists(const index_facts& x, uint64_t nlist, uint64_t bbs, uint64_t m2) {
    const uint32_t h = one<uint32_t>();
    expect(h == code("ilbl"), "its inverted lists are of kind " + kind_text(h) + ", which this library does not write");
    const uint64_t stored_nlist = one<uint64_t>();
    const uint64_t stored_code_size = one<uint64_t>();
    const uint64_t per_block = one<uint64_t>();
    const uint64_t block_size = one<uint64_t>();
    // The stored code size must be the largest uint64_t, and a block holds bbs codes of m2
    // four-bit parts; e.g. bbs 32 and m2 8 give 128 bytes.
    expect(stored_nlist == nlist && stored_code_size == std::numeric_limits<uint64_t>::max() && per_block == bbs &&
               block_size == bbs * m2 / 2,
           "its inverted lists do not match the index");
    uint64_t entries = 0;
    for (uint64_t i = 0; i < nlist; i++) {
        const uint64_t ids = count(8);
        each<int64_t>(ids, [&](int64_t id) {
            expect(id >= 0 && id < x.ntotal, "its inverted lists hold the row " + std::to_string(id));
        });
        entries += ids;
        const uint64_t codes = skip_vector(1);
        // Codes fill whole blocks: e.g. 40 ids in blocks of 32 take 2 blocks.
        expect(codes == (ids + per_block - 1) / per_block * block_size,
               "its inverted list " + num(i) + " holds " + num(codes) + " code bytes for " + num(ids) + " rows");
    }
    expect(entries == static_cast<uint64_t>(x.ntotal),
           "its inverted lists hold " + num(entries) + " entries for " + std::to_string(x.ntotal) + " rows");
}

// What faiss computes on reading an IVF-PQ index that encodes residuals.
void FaissFileWalk::precomputed_table(const index_facts& quantizer, bool by_residual, uint64_t nlist,
                                      const pq_facts& p) {
    // Only a residual-encoding index whose quantizer has a metric other than 0 gets a table; only
    // tables within kMaxPrecomputedTable are checked against the budget.
    if (!by_residual || quantizer.metric == 0) return;
    // E.g. 1024 lists, m 16 and ksub 256 give 1024 x 16 x 256 x 4 bytes, 64 MiB.
    const uint64_t table = times(times(times(nlist, p.m), p.ksub), 4);
    if (table <= kMaxPrecomputedTable) derived(table, "precomputed distance table");
}

// List count, coarse quantizer and id map come first, then a layout per kind, with the inverted
// lists among its last fields.
void FaissFileWalk::ivf(index_facts& x, int depth) {
    const uint64_t nlist = one<uint64_t>();
    one<uint64_t>();  // nprobe, bounded by nlist at search
    expect(nlist >= 1, "its inverted file claims no list");
    // Two vectors (codes and ids) of 24 bytes a list, and its size.
    derived(times(nlist, 56), "inverted lists");
    const index_facts quantizer = index(depth + 1);
    // The coarse quantizer holds one row per list.
    expect(one_of(quantizer.kind, {"IxFI", "IxF2", "IxFl", "IHNf", "Imiq"}) && quantizer.d == x.d &&
               static_cast<uint64_t>(quantizer.ntotal) == nlist,
           "its inverted file of " + num(nlist) + " lists holds the coarse index " + kind_text(quantizer.kind) +
               " of " + std::to_string(quantizer.ntotal) + " rows");
    const uint8_t map = one<uint8_t>();
    // Map 2 adds a vector of 16-byte entries after the 8-byte one.
    expect(map <= 2, "its inverted file claims the unknown id map " + std::to_string(map));
    skip_vector(8);
    if (map == 2) skip_vector(16);

    const uint64_t d = static_cast<uint64_t>(x.d);
    if (x.kind == code("IwFl")) {
        array_lists(x, nlist, d * 4);
    } else if (x.kind == code("IwFd")) {
        // Duplicates are stored as pairs of 8-byte values, so their count must be even.
        expect(skip_vector(8) % 2 == 0, "its inverted file holds a duplicate without its original");
        array_lists(x, nlist, d * 4);
    } else if (x.kind == code("IwSq")) {
        const uint64_t code_size = sq(x.d);
        expect(one<uint64_t>() == code_size, "its inverted file claims other codes than its scalar quantizer");
        flag();
        array_lists(x, nlist, code_size);
    } else if (x.kind == code("IwPQ") || x.kind == code("IwQR")) {
        const bool by_residual = flag();
        const uint64_t code_size = one<uint64_t>();
        const pq_facts p = pq(x.d);
        expect(code_size == p.code_size, "its inverted file claims other codes than its product quantizer");
        array_lists(x, nlist, code_size);
        // Untrained indexes have no precomputed table and no refining quantizer.
        if (x.trained) {
            precomputed_table(quantizer, by_residual, nlist, p);
            if (x.kind == code("IwQR")) {
                const pq_facts refine = pq(x.d);
                expect(skip_vector(1) == times(x.ntotal, refine.code_size),
                       "its refining codes hold other than one code per row");
                // A trailing float after the refining codes is read unchecked.
                one<float>();
            }
        }
    } else {  // IwPf
        flag();  // by_residual
        const uint64_t code_size = one<uint64_t>();
        const int32_t bbs = one<int32_t>();
        const uint64_t m2 = one<uint64_t>();
        one<int32_t>();   // implem
        one<uint64_t>();  // qbs2
        const pq_facts p = pq(x.d);
        expect(p.nbits == 4 && code_size == p.code_size && m2 == round_up(p.m, 2),
               "its fast-scan inverted file claims other codes than its product quantizer");
        expect(bbs > 0 && bbs % 32 == 0 && bbs <= 4096, "its fast-scan index claims blocks of " + std::to_string(bbs));
        block_lists(x, nlist, static_cast<uint64_t>(bbs), m2);
        precomputed_table(quantizer, true, nlist, p);  // computed whether it encodes residuals or not
    }
}

// Two parts of ksub centroids each give ksub x ksub lists, e.g. 65536 for 8 bits; this is why
// header() exempts this kind from the bytes-left row check.
void FaissFileWalk::multi_index(index_facts& x) {
    const pq_facts p = pq(x.d);
    expect(p.m == 2 && static_cast<uint64_t>(x.ntotal) == p.ksub * p.ksub,
           "its multi-index of " + std::to_string(x.ntotal) + " lists does not match its quantizer");
}

// Reads the base index, then the refining one, both one level deeper, then the factor.
void FaissFileWalk::refine(index_facts& x, int depth) {
    const index_facts base = index(depth + 1);
    const index_facts fine = index(depth + 1);
    const float k_factor = one<float>();
    storage_of(x, base, {"IxFI", "IxF2", "IxFl", "IxHe", "IxPq", "IxSQ", "IPfs", "IHNf", "IHNp", "IHNs", "INSf",
                         "INSp", "INSs", "IwFl", "IwFd", "IwSq", "IwPQ", "IwQR", "IwPf"});
    storage_of(x, fine, {"IxFI", "IxF2", "IxFl", "IxPq", "IxSQ"});
    expect(std::isfinite(k_factor) && k_factor > 0 && k_factor <= kMaxSearchBreadth,
           "its refinement claims a factor of " + std::to_string(k_factor));
}

// The nested index comes first, then one 8-byte id per row.
void FaissFileWalk::id_map(index_facts& x, int depth) {
    const index_facts sub = index(depth + 1);
    expect(sub.d == x.d && sub.ntotal == x.ntotal, "its id map does not match the index it holds");
    expect(skip_vector(8) == static_cast<uint64_t>(x.ntotal), "its id map holds other than one id per row");
}

// Each transform must take the length the previous one gave, starting from the header's d; the
// inner index must take the last output.
void FaissFileWalk::pre_transform(index_facts& x, int depth) {
    const int32_t n = one<int32_t>();
    expect(n >= 1 && n <= kMaxTransforms, "it claims a chain of " + std::to_string(n) + " transforms");
    int64_t d = x.d;
    for (int32_t i = 0; i < n; i++) {
        const transform_facts t = transform(depth + 1);
        expect(t.d_in == d, "its transforms do not follow each other");
        d = t.d_out;
    }
    const index_facts sub = index(depth + 1);
    expect(sub.d == d && sub.ntotal == x.ntotal, "its transforms do not lead to the index it holds");
}

// Reads the kind tag, then the header, then the kind's own fields; a multi-index is accepted only
// when nested.
index_facts FaissFileWalk::index(int depth) {
    expect(depth <= kMaxDepth, "its indexes nest more than " + std::to_string(kMaxDepth) + " deep");
    const uint32_t h = one<uint32_t>();
    index_facts x;
    if (one_of(h, {"IxFI", "IxF2", "IxFl"})) {
        x = header(h);
        flat(x);
    } else if (h == code("IxHe")) {
        x = header(h);
        lsh(x, depth);
    } else if (h == code("IxPq")) {
        x = header(h);
        pq_index(x);
    } else if (h == code("IxSQ")) {
        x = header(h);
        const uint64_t code_size = sq(x.d);
        expect(skip_vector(1) == times(x.ntotal, code_size), "its scalar-quantizer index holds other than one code per row");
    } else if (h == code("IPfs")) {
        x = header(h);
        pq_fast_scan(x);
    } else if (one_of(h, {"IHNf", "IHNp", "IHNs"})) {
        x = header(h);
        hnsw(x, depth);
    } else if (one_of(h, {"INSf", "INSp", "INSs"})) {
        x = header(h);
        nsg(x, depth);
    } else if (one_of(h, {"IwFl", "IwFd", "IwSq", "IwPQ", "IwQR", "IwPf"})) {
        x = header(h);
        ivf(x, depth);
    } else if (h == code("Imiq") && depth > 0) {
        x = header(h);
        multi_index(x);
    } else if (h == code("IxRF")) {
        x = header(h);
        refine(x, depth);
    } else if (one_of(h, {"IxMp", "IxM2"})) {
        x = header(h);
        id_map(x, depth);
    } else if (h == code("IxPT")) {
        x = header(h);
        pre_transform(x, depth);
    } else {
        refuse("it holds an index of kind " + kind_text(h) + ", which this library does not write");
    }
    return x;
}

}  // namespace

// Walks one index from f's current position, taking size as the bytes from there; a damaged file
// throws runtime_error.
void check_stored_index_file(std::FILE* f, uint64_t size, const std::string& name) {
    FaissFileWalk(f, size, name).index(0);
}

// The same walk for a file holding one transform.
void check_stored_transform_file(std::FILE* f, uint64_t size, const std::string& name) {
    FaissFileWalk(f, size, name).transform(0);
}

}  // namespace tarnlow
