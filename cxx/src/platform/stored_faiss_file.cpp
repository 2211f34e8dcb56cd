#include "platform/stored_faiss_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include <faiss/index_io.h>

#include "platform/faiss_file_check.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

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
    File f(open_binary(path, "r"));
    if (!f) throw std::runtime_error(path + ": " + open_failure_text(errno));
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    size = static_cast<uint64_t>(st.st_size);
    return f;
}

// Back to the start after a walk, for faiss's own read.
void rewind_stored(std::FILE* f, const std::string& path) {
    if (::fseeko(f, 0, SEEK_SET) != 0) throw std::runtime_error(path + ": " + std::strerror(errno));
}

}  // namespace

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
    if (size != 8) return;
    // Sparse lists store (list number, size) pairs; full ones a size each.
    const auto* values = static_cast<const uint64_t*>(ptr);
    const size_t stride = sparse_ ? 2 : 1;
    const uint64_t entry_bytes = code_size_ + 8;
    const std::string beyond = ", more than its " + std::to_string(left_) + " bytes left hold";
    if (code_size_ > left_) {
        refuse("its inverted lists claim codes of " + std::to_string(code_size_) + " bytes" + beyond);
    }
    uint64_t entries = 0;
    for (size_t i = sparse_ ? 1 : 0; i < nitems; i += stride) {
        entries += values[i];
        if (values[i] > left_ || entries > left_ / entry_bytes) {
            refuse("its inverted lists claim " + std::to_string(entries) + " or more entries of " +
                   std::to_string(entry_bytes) + " bytes" + beyond);
        }
    }
}

size_t CheckedFaissReader::operator()(void* ptr, size_t size, size_t nitems) {
    if (size == 0 || nitems == 0) {
        step_ = ListsStep::kNone;
        return 0;
    }
    if (nitems > left_ / size) {
        refuse("only " + std::to_string(left_) + " bytes are left for a read of " + std::to_string(nitems) + " x " +
               std::to_string(size) + " bytes");
    }
    const size_t got = std::fread(ptr, size, nitems, f_);
    left_ -= got * size;
    if (got != nitems) return got;
    if (size == 8 && nitems == 1) check_count(read_u64(ptr));
    follow_lists(ptr, size, nitems);
    return got;
}

std::unique_ptr<faiss::Index> read_stored_index(const std::string& path) {
    uint64_t size = 0;
    File f = open_stored(path, size);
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

}  // namespace tarnlow
