/*
 * Classifies input names by suffix and files by their first bytes. The is_* tests run a suffix
 * table through matches_any and then flag_if, which raises a run-wide flag only on a hit and never
 * lowers it. The has_*_suffix tests share the same tables without touching the flags. The header
 * tests read the start of a file through read_head and compare it with "RIFF", or, as six
 * lower-case hex digits, with known_file_signatures.
 */
#include "inputs/input_kinds.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/settings.h"
#include "platform/text_file.h"

namespace tarnlow {

// Constant-initialised: usable from the first load-time initialiser on.
const char* const known_file_signatures[KNOWN_FILE_SIGNATURE_COUNT] = {
    "494d4b", "000000", "f7f7f7", "f7f6f4", "000001", "010000", "f4f7f7", "f7f7f4", "f7f6f7", "f4f7f4", "f7f4f7",
    "f6f6f6", "f6f6f7", "f7f7f6", "f7f6f6", "f6f7f7", "f4f4f7", "4c0301", "48464c", "f1f6f1", "534846", "f4f4f4",
    "010100", "f6f7f6", "f7f4f4", "f1f1f1", "f8d901", "d90100", "f6f1f6", "f6f1f1", "000300", "f6f6f1", "464c03",
    "f1f6f6", "f9d901", "000516", "b00e00", "b40e00", "9c1100", "b80e00", "ffd8ff", "303064", "5555d5", "d5d5d5",
    "d5d555", "d555d5", "555555", "55d5d5", "d55555", "55d555", "8bfeff", "fefefe",
};

namespace {

// ".tar.gz" and ".tgz" sit in both the tar and tgz tables, and ".tar.gz" also ends in ".gz", so
// one name can match several tests.
const char* const kTarSuffixes[] = {".tar.gz", ".tgz", ".tar"};
const char* const kTgzSuffixes[] = {".tar.gz", ".tgz"};
const char* const kZipSuffixes[] = {".zip"};
const char* const kGzSuffixes[] = {".gz"};
const char* const kVideoSuffixes[] = {".mp4", ".avi", ".dav", ".m4v", ".mov", ".mkv",
                                      ".wmv", ".flv", ".webm", ".mpg", ".mpeg", ".3gp"};

// Called for every listed name, so it neither copies nor allocates. Bytes
// and wide characters compare as unsigned values.
template <typename S>
bool suffix_matches(const S& name, const char* lower_suffix) {
    const size_t n = std::strlen(lower_suffix);
    if (name.size() < n) return false;
    const size_t offset = name.size() - n;
    for (size_t i = 0; i < n; ++i) {
        // Going through the unsigned type of the same width keeps a byte such as 0xC3 at 195
        // instead of sign-extending it. Only ASCII A–Z is folded, so a non-ASCII character never
        // equals a character of the ASCII suffix.
        uint32_t c = static_cast<uint32_t>(static_cast<std::make_unsigned_t<typename S::value_type>>(name[offset + i]));
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<unsigned char>(lower_suffix[i])) return false;
    }
    return true;
}

template <size_t N>
bool matches_any(const std::wstring& name, const char* const (&suffixes)[N]) {
    for (const char* suffix : suffixes) {
        if (ends_with_ascii_nocase(name, suffix)) return true;
    }
    return false;
}

bool flag_if(bool hit, atomic_flag8& flag) {
    if (hit) flag.store(1, std::memory_order_relaxed);
    return hit;
}

// Reads up to `n` bytes from the start of the file; -1 when it cannot be opened.
long read_head(const std::string& utf8_path, unsigned char* buf, size_t n) {
    File f(open_binary(utf8_path, "r"));
    if (!f) {
        std::fprintf(stderr, "Error opening file: %s\n", utf8_path.c_str());
        return -1;
    }
    // A file shorter than n yields the shorter count; callers treat anything but the full count as
    // no match.
    return static_cast<long>(std::fread(buf, 1, n, f.get()));
}

}  // namespace

bool ends_with_ascii_nocase(const std::wstring& name, const char* lower_suffix) {
    return suffix_matches(name, lower_suffix);
}

bool ends_with_ascii_nocase(const std::string& name, const char* lower_suffix) {
    return suffix_matches(name, lower_suffix);
}

bool is_tar(const std::wstring& name) { return flag_if(matches_any(name, kTarSuffixes), found_tar); }
bool is_tgz(const std::wstring& name) { return flag_if(matches_any(name, kTgzSuffixes), found_tar); }
bool is_zip(const std::wstring& name) { return flag_if(matches_any(name, kZipSuffixes), found_zip); }
bool is_gz(const std::wstring& name) { return flag_if(matches_any(name, kGzSuffixes), found_zip); }
bool is_video(const std::wstring& name) { return flag_if(matches_any(name, kVideoSuffixes), found_video); }

// Short-circuit order decides which flag is raised: for "clip.tar.gz" the chain stops at is_tar,
// so found_tar is set and found_zip is not.
bool is_compressed(const std::wstring& name) { return is_tar(name) || is_zip(name) || is_gz(name) || is_video(name); }

// These use the same tables as is_video and is_compressed, so a suffix added to a table changes
// both forms.
bool has_video_suffix(const std::wstring& name) { return matches_any(name, kVideoSuffixes); }

bool has_compressed_suffix(const std::wstring& name) {
    return matches_any(name, kTarSuffixes) || matches_any(name, kZipSuffixes) || matches_any(name, kGzSuffixes) ||
           matches_any(name, kVideoSuffixes);
}

bool has_riff_header(const std::string& utf8_path) {
    unsigned char head[4];
    return read_head(utf8_path, head, sizeof head) == 4 && std::memcmp(head, "RIFF", 4) == 0;
}

bool has_known_signature(const std::string& utf8_path) {
    unsigned char head[3];
    if (read_head(utf8_path, head, sizeof head) != 3) return false;
    char hex[8];
    // Three bytes give six hex digits plus the terminator, which fits in 8; "%02x" writes lower
    // case, matching how the table is stored.
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", head[0], head[1], head[2]);
    for (const char* signature : known_file_signatures) {
        if (std::strcmp(hex, signature) == 0) return true;
    }
    return false;
}

}  // namespace tarnlow
