/*
 * Opens a stored faiss index or vector transform as a regular file, has faiss_file_check walk it,
 * rewinds it, and then lets faiss read it through CheckedFaissReader. The reader counts down the
 * bytes left. Every read must fit in them, a single 8-byte value is checked as a count, and each
 * read is fed to follow_lists, a small state machine that spots the run of reads after an "ilar"
 * fourcc and checks the list sizes it ends with. stored_index_metric reads only the fixed header
 * and never calls faiss.
 */
#include "platform/stored_faiss_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

#include <faiss/impl/io.h>
#include <faiss/index_io.h>

#include "platform/faiss_file_check.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// memcpy rather than a cast, since the buffer faiss passes has no alignment promise.
uint64_t read_u64(const void* ptr) {
    uint64_t value;
    std::memcpy(&value, ptr, sizeof value);
    return value;
}

uint32_t read_u32(const void* ptr) {
    uint32_t value;
    std::memcpy(&value, ptr, sizeof value);
    return value;
}

// Opens a regular file for reading and gives its size.
File open_stored(const std::string& path, uint64_t& size) {
    // open_binary's read mode refuses anything but a regular file, so st_size below is the file's
    // real length, the reader's whole budget.
    File f(open_binary(path, "r"));
    if (!f) throw std::runtime_error(path + ": " + open_failure_text(errno));
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    size = static_cast<uint64_t>(st.st_size);
    return f;
}

// Back to the start after a walk, for faiss's own read.
void rewind_stored(std::FILE* f, const std::string& path) {
    // The walk moved the position; without this faiss would start mid-file.
    if (::fseeko(f, 0, SEEK_SET) != 0) throw std::runtime_error(path + ": " + std::strerror(errno));
}

// The kinds of index this library writes at the top of a file.
constexpr const char* kIndexKinds[] = {"IxFI", "IxF2", "IxFl", "IxHe", "IxPq", "IxSQ", "IPfs", "IHNf",
                                       "IHNp", "IHNs", "INSf", "INSp", "INSs", "IwFl", "IwFd", "IwSq",
                                       "IwPQ", "IwQR", "IwPf", "IxRF", "IxMp", "IxM2", "IxPT"};
// The metric codes stored_index_metric accepts; any other makes it return false.
constexpr int32_t kMetrics[] = {0, 1, 2, 3, 4, 20, 21, 22};

template <typename T>
T field_at(const std::string& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

// left_ starts at the whole file size; name is the IOReader field that refuse puts in its message.
CheckedFaissReader::CheckedFaissReader(std::FILE* f, uint64_t size, const std::string& file_name)
    : f_(f), left_(size) {
    name = file_name;
}

void CheckedFaissReader::refuse(const std::string& what) const {
    throw std::runtime_error(name + " is damaged: " + what);
}

void CheckedFaissReader::check_count(uint64_t value) const {
    // All bits set is faiss's mark of a code size it does not store (block lists).
    if (value > kUncheckedCount && value > left_ && value != UINT64_MAX) {
        refuse("it claims a count of " + std::to_string(value) + ", more than its " + std::to_string(left_) +
               " bytes left hold");
    }
}

// Each entry of an inverted list is its code and its 8-byte id.
void CheckedFaissReader::follow_lists(const void* ptr, size_t size, size_t nitems) {
    // step_ is cleared first, and each case sets it again only for a read of the expected shape,
    // so the list header must come as consecutive reads; any other read drops back to kNone.
    const ListsStep step = step_;
    step_ = ListsStep::kNone;
    switch (step) {
        case ListsStep::kNone:
            if (size == 4 && nitems == 1 && read_u32(ptr) == faiss::fourcc("ilar")) step_ = ListsStep::kNlist;
            return;
        case ListsStep::kNlist:
            if (size == 8 && nitems == 1) step_ = ListsStep::kCodeSize;
            return;
        case ListsStep::kCodeSize:
            if (size != 8 || nitems != 1) return;
            code_size_ = read_u64(ptr);
            step_ = ListsStep::kListType;
            return;
        case ListsStep::kListType:
            if (size != 4 || nitems != 1) return;
            sparse_ = read_u32(ptr) == faiss::fourcc("sprs");
            step_ = ListsStep::kCount;
            return;
        case ListsStep::kCount:
            if (size == 8 && nitems == 1) step_ = ListsStep::kSizes;
            return;
        case ListsStep::kSizes:
            break;
    }
    // Only the one read right after the count is checked, since step_ is already kNone again.
    if (size != 8) return;
    // Sparse lists store (list number, size) pairs; full ones a size each.
    const auto* values = static_cast<const uint64_t*>(ptr);
    const size_t stride = sparse_ ? 2 : 1;
    // code_size_ is refused below before entry_bytes is used, so a huge code size cannot make the
    // division meaningless.
    const uint64_t entry_bytes = code_size_ + 8;
    const std::string beyond = ", more than its " + std::to_string(left_) + " bytes left hold";
    if (code_size_ > left_) {
        refuse("its inverted lists claim codes of " + std::to_string(code_size_) + " bytes" + beyond);
    }
    uint64_t entries = 0;
    // Sparse lists start at index 1 and step by 2, taking only sizes. With code_size 16
    // (entry_bytes 24) and 1000 bytes left, a total above 41 entries is refused. Each value is
    // also held to at most left_, so the sum cannot overflow.
    for (size_t i = sparse_ ? 1 : 0; i < nitems; i += stride) {
        entries += values[i];
        if (values[i] > left_ || entries > left_ / entry_bytes) {
            refuse("its inverted lists claim " + std::to_string(entries) + " or more entries of " +
                   std::to_string(entry_bytes) + " bytes" + beyond);
        }
    }
}

size_t CheckedFaissReader::operator()(void* ptr, size_t size, size_t nitems) {
    // An empty read touches nothing but ends any list header being followed.
    if (size == 0 || nitems == 0) {
        step_ = ListsStep::kNone;
        return 0;
    }
    // Division rather than nitems * size avoids overflow: with 10 bytes left and size 4, three
    // items are refused.
    if (nitems > left_ / size) {
        refuse("only " + std::to_string(left_) + " bytes are left for a read of " + std::to_string(nitems) + " x " +
               std::to_string(size) + " bytes");
    }
    const size_t got = std::fread(ptr, size, nitems, f_);
    // left_ drops by what was actually read; a short read is returned unchecked, its data being
    // partial.
    left_ -= got * size;
    if (got != nitems) return got;
    if (size == 8 && nitems == 1) check_count(read_u64(ptr));
    follow_lists(ptr, size, nitems);
    return got;
}

std::unique_ptr<faiss::Index> read_stored_index(const std::string& path) {
    uint64_t size = 0;
    File f = open_stored(path, size);
    // f owns the FILE and closes it on return; the reader only borrows it for the read.
    check_stored_index_file(f.get(), size, path);
    rewind_stored(f.get(), path);
    CheckedFaissReader reader(f.get(), size, path);
    return std::unique_ptr<faiss::Index>(faiss::read_index(&reader, 0));
}

std::unique_ptr<faiss::VectorTransform> read_stored_transform(const std::string& path) {
    uint64_t size = 0;
    File f = open_stored(path, size);
    check_stored_transform_file(f.get(), size, path);
    rewind_stored(f.get(), path);
    CheckedFaissReader reader(f.get(), size, path);
    return std::unique_ptr<faiss::VectorTransform>(faiss::read_VectorTransform(&reader));
}

bool stored_index_metric(const std::string& path, int& metric) {
    // fourcc, d (int32), ntotal and two unused fields (int64), is_trained
    // (one byte), metric_type (int32).
    constexpr size_t kKind = 0, kMetric = 4 + 4 + 3 * 8 + 1, kHeader = kMetric + 4;
    std::string bytes;
    // A file shorter than the header gives fewer bytes, not an error, hence the size check.
    if (read_regular_file_start(path, kHeader, bytes) < 0 || bytes.size() < kHeader) return false;
    const uint32_t kind = field_at<uint32_t>(bytes, kKind);
    bool known = false;
    for (const char* k : kIndexKinds) known = known || kind == faiss::fourcc(k);
    const int32_t code = field_at<int32_t>(bytes, kMetric);
    if (!known || std::find(std::begin(kMetrics), std::end(kMetrics), code) == std::end(kMetrics)) return false;
    metric = code;
    return true;
}

}  // namespace tarnlow
