/*
 * Opens the path without waiting on a FIFO, refuses anything but a regular file, then reads the
 * ELF header and checks that it describes a little-endian x86-64 shared object with standard
 * header entry sizes. It then checks that the program header table, the section header table,
 * every segment and every section with file bytes end within the file's size. Extents are summed
 * with overflow checks, and an overflow counts as past the end. Descriptor closes the file on
 * every return path.
 */
#include "shared_object_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnlow::loader {
namespace {

// Owns the descriptor and closes it when it goes out of scope; copying is deleted so one
// descriptor is never closed twice.
struct Descriptor {
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

bool read_at(int fd, void* out, uint64_t bytes, uint64_t offset) {
    auto* p = static_cast<char*>(out);
    // pread may return fewer bytes than asked, so it loops; EINTR is retried, while an error or
    // end of file (0) fails the read.
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The end of `count` items of `each` bytes from `offset`, or UINT64_MAX when
// that overflows.
uint64_t extent(uint64_t offset, uint64_t count, uint64_t each) {
    uint64_t bytes = 0, end = 0;
    // Offset 64 with 3 entries of 56 bytes gives 232; an overflow returns UINT64_MAX, which
    // exceeds any file size, so the caller's check fails.
    if (__builtin_mul_overflow(count, each, &bytes) || __builtin_add_overflow(offset, bytes, &end)) return UINT64_MAX;
    return end;
}

std::string damaged(const std::string& path, uint64_t size, const char* what, uint64_t end) {
    return path + ": damaged or truncated (" + std::to_string(size) + " bytes, its " + what + " reach " +
           std::to_string(end) + ")";
}

// Headers of `count` entries of type T at `offset`, read after their extent
// was checked against the file.
template <typename T>
bool read_table(int fd, uint64_t offset, uint16_t count, std::vector<T>& out) {
    out.resize(count);
    // An empty table reads nothing and passes.
    return count == 0 || read_at(fd, out.data(), uint64_t{count} * sizeof(T), offset);
}

bool check_headers(int fd, const std::string& path, uint64_t size, std::string& error) {
    Elf64_Ehdr eh{};
    // The size test comes first so that a file shorter than the header fails with its size named.
    if (size < sizeof eh || !read_at(fd, &eh, sizeof eh, 0)) {
        error = path + ": not a shared object (" + std::to_string(size) + " bytes, shorter than an ELF header)";
        return false;
    }
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        error = path + ": not a shared object (no ELF header)";
        return false;
    }
    // Entry sizes must match the structs exactly, because read_table reads each table as a plain
    // array of them.
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64 ||
        eh.e_type != ET_DYN || eh.e_phentsize != sizeof(Elf64_Phdr) ||
        (eh.e_shnum > 0 && eh.e_shentsize != sizeof(Elf64_Shdr))) {
        error = path + ": not an x86-64 shared object";
        return false;
    }
    const uint64_t ph_end = extent(eh.e_phoff, eh.e_phnum, sizeof(Elf64_Phdr));
    // A shared object without program headers is refused as damaged.
    if (eh.e_phnum == 0 || ph_end > size) {
        error = damaged(path, size, "program headers", ph_end);
        return false;
    }
    const uint64_t sh_end = extent(eh.e_shoff, eh.e_shnum, sizeof(Elf64_Shdr));
    if (sh_end > size) {
        error = damaged(path, size, "section headers", sh_end);
        return false;
    }
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Shdr> sections;
    if (!read_table(fd, eh.e_phoff, eh.e_phnum, segments) || !read_table(fd, eh.e_shoff, eh.e_shnum, sections)) {
        error = path + ": cannot be read";
        return false;
    }
    for (const Elf64_Phdr& s : segments) {
        const uint64_t end = extent(s.p_offset, 1, s.p_filesz);
        if (end > size) {
            error = damaged(path, size, "segments", end);
            return false;
        }
    }
    for (const Elf64_Shdr& s : sections) {
        // SHT_NOBITS sections such as .bss take no bytes in the file, so their end is 0 and always
        // passes.
        const uint64_t end = s.sh_type == SHT_NOBITS ? 0 : extent(s.sh_offset, 1, s.sh_size);
        if (end > size) {
            error = damaged(path, size, "sections", end);
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_whole_shared_object(const std::string& path, std::string& error) {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) {
        error = path + ": " + (errno == ENOENT ? std::string("not found") : std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    // The size from fstat is the bound that every extent is checked against.
    return check_headers(file.fd, path, static_cast<uint64_t>(st.st_size), error);
}

}  // namespace tarnlow::loader
