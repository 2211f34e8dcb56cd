// Reading faiss's stored files (indexes, vector transforms) without trusting
// the counts they hold. faiss reads a vector's length from the file and
// allocates (and zero-fills) that many items before it reads them: a file
// of 45 bytes can claim gigabytes. These readers refuse such a claim first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <faiss/Index.h>
#include <faiss/VectorTransform.h>
#include <faiss/impl/io.h>

namespace tarnlow {

// A faiss reader over an open file of `size` bytes that knows how many bytes
// are left. It refuses, before faiss can allocate for it, a count read from
// the file that exceeds the bytes left (a vector's length; counts up to
// kUncheckedCount pass, since faiss's header holds two unused fields of that
// value), and inverted lists whose list sizes add up to more entries than
// the bytes left can hold. A refusal throws std::runtime_error naming the
// file and the claim.
class CheckedFaissReader : public faiss::IOReader {
public:
    static constexpr uint64_t kUncheckedCount = uint64_t{1} << 20;

    CheckedFaissReader(std::FILE* f, uint64_t size, const std::string& file_name);
    size_t operator()(void* ptr, size_t size, size_t nitems) override;

private:
    // Where a stored array of inverted lists stands: after its fourcc, the
    // reads run nlist, code_size, list type, the count of sizes, the sizes.
    enum class ListsStep { kNone, kNlist, kCodeSize, kListType, kCount, kSizes };

    void check_count(uint64_t value) const;
    void follow_lists(const void* ptr, size_t size, size_t nitems);
    [[noreturn]] void refuse(const std::string& what) const;

    std::FILE* f_;
    uint64_t left_;
    ListsStep step_ = ListsStep::kNone;
    uint64_t code_size_ = 0;
    bool sparse_ = false;
};

// faiss::read_index / read_VectorTransform of a regular file, walked first
// (platform/faiss_file_check.h), then read through a CheckedFaissReader. Throws (faiss's exceptions included) on any failure;
// the texts name the file.
std::unique_ptr<faiss::Index> read_stored_index(const std::string& path);

// The faiss metric of the index stored at `path`, from the header that
// every index kind this library writes begins with; nothing else is read.
// False when the file is missing or too short, or holds another kind or an
// unknown metric (reading the whole index says why).
bool stored_index_metric(const std::string& path, int& metric);
std::unique_ptr<faiss::VectorTransform> read_stored_transform(const std::string& path);

}  // namespace tarnlow
