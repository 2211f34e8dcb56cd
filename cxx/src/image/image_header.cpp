#include "image/image_header.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace tarnlow {
namespace {

// Bounds-checked little/big-endian reads over the file's first bytes.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool has(size_t at, size_t n) const { return at <= size_ && n <= size_ - at; }
    bool starts_with(size_t at, std::string_view text) const {
        return has(at, text.size()) && std::memcmp(data_ + at, text.data(), text.size()) == 0;
    }
    uint8_t u8(size_t at) const { return data_[at]; }
    uint32_t be16(size_t at) const { return uint32_t{data_[at]} << 8 | data_[at + 1]; }
    uint32_t be32(size_t at) const { return be16(at) << 16 | be16(at + 2); }
    uint32_t le16(size_t at) const { return uint32_t{data_[at + 1]} << 8 | data_[at]; }
    uint32_t le24(size_t at) const { return uint32_t{data_[at + 2]} << 16 | le16(at); }
    uint32_t le32(size_t at) const { return le16(at + 2) << 16 | le16(at); }
    size_t size() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

bool set(declared_size& out, uint64_t width, uint64_t height, int bytes_per_sample = 1) {
    out.width = width;
    out.height = height;
    out.bytes_per_sample = bytes_per_sample;
    return true;
}

// Signature, IHDR chunk: width, height (big-endian), bit depth.
bool png_size(const Bytes& b, declared_size& out) {
    if (!b.starts_with(0, "\x89PNG\r\n\x1a\n") || !b.starts_with(12, "IHDR") || !b.has(16, 9)) return false;
    return set(out, b.be32(16), b.be32(20), b.u8(24) > 8 ? 2 : 1);
}

// The first start-of-frame segment: precision, height, width. Markers C4
// (Huffman tables), C8 (reserved) and CC (arithmetic coding) are not frames.
bool jpeg_size(const Bytes& b, declared_size& out) {
    if (!b.has(0, 2) || b.u8(0) != 0xFF || b.u8(1) != 0xD8) return false;
    size_t at = 2;
    while (b.has(at, 2)) {
        if (b.u8(at) != 0xFF) return false;
        const uint8_t marker = b.u8(at + 1);
        if (marker == 0xFF) {  // fill byte
            at++;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // no length field
            at += 2;
            continue;
        }
        if (!b.has(at + 2, 2)) return false;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!b.has(at + 4, 5)) return false;
            return set(out, b.be16(at + 7), b.be16(at + 5), b.u8(at + 4) > 8 ? 2 : 1);
        }
        at += 2 + b.be16(at + 2);
    }
    return false;
}

// BITMAPCOREHEADER (12 bytes: 16-bit sizes) or a later info header (signed
// 32-bit sizes, a negative height for top-down rows).
bool bmp_size(const Bytes& b, declared_size& out) {
    if (!b.starts_with(0, "BM") || !b.has(14, 12)) return false;
    const uint32_t header = b.le32(14);
    if (header == 12) return set(out, b.le16(18), b.le16(20));
    const int64_t width = static_cast<int32_t>(b.le32(18));
    const int64_t height = static_cast<int32_t>(b.le32(22));
    return set(out, static_cast<uint64_t>(width < 0 ? -width : width), static_cast<uint64_t>(height < 0 ? -height : height));
}

// RIFF container with a lossy (VP8), lossless (VP8L) or extended (VP8X) image.
bool webp_size(const Bytes& b, declared_size& out) {
    if (!b.starts_with(0, "RIFF") || !b.starts_with(8, "WEBP")) return false;
    if (b.starts_with(12, "VP8 ") && b.has(26, 4)) return set(out, b.le16(26) & 0x3FFF, b.le16(28) & 0x3FFF);
    if (b.starts_with(12, "VP8L") && b.has(21, 4)) {
        const uint32_t bits = b.le32(21);
        return set(out, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (b.starts_with(12, "VP8X") && b.has(24, 6)) return set(out, b.le24(24) + 1, b.le24(27) + 1);
    return false;
}

// The first image file directory: tags 256 (width), 257 (length) and 258
// (bits per sample), SHORT or LONG values.
bool tiff_size(const Bytes& b, declared_size& out) {
    const bool little = b.starts_with(0, std::string_view("II*\0", 4));
    if (!little && !b.starts_with(0, std::string_view("MM\0*", 4))) return false;
    if (!b.has(0, 8)) return false;
    auto u16 = [&](size_t at) { return little ? b.le16(at) : b.be16(at); };
    auto u32 = [&](size_t at) { return little ? b.le32(at) : b.be32(at); };
    const size_t ifd = u32(4);
    if (!b.has(ifd, 2)) return false;
    const uint32_t entries = u16(ifd);
    uint64_t width = 0, height = 0;
    int sample = 1;
    for (uint32_t i = 0; i < entries && b.has(ifd + 2 + 12 * i, 12); i++) {
        const size_t at = ifd + 2 + 12 * i;
        const uint32_t tag = u16(at), type = u16(at + 2);
        const uint64_t value = type == 3 ? u16(at + 8) : type == 4 ? u32(at + 8) : 0;
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 258 && type == 3) {
            // One value per channel: held in the entry up to two, else at an offset.
            const size_t first = u32(at + 4) <= 2 ? at + 8 : u32(at + 8);
            if (b.has(first, 2) && u16(first) > 8) sample = 2;
        }
    }
    return width != 0 && height != 0 && set(out, width, height, sample);
}

// "P1".."P6", then width and height as decimal text between blanks and
// "#" comments.
bool pnm_size(const Bytes& b, declared_size& out) {
    if (!b.has(0, 2) || b.u8(0) != 'P' || b.u8(1) < '1' || b.u8(1) > '6') return false;
    size_t at = 2;
    uint64_t numbers[2] = {0, 0};
    for (uint64_t& n : numbers) {
        while (b.has(at, 1) && (std::isspace(b.u8(at)) || b.u8(at) == '#')) {
            if (b.u8(at) == '#') {
                while (b.has(at, 1) && b.u8(at) != '\n') at++;
            } else {
                at++;
            }
        }
        if (!b.has(at, 1) || !std::isdigit(b.u8(at))) return false;
        for (int digits = 0; b.has(at, 1) && std::isdigit(b.u8(at)); at++) {
            if (++digits > 12) return false;
            n = n * 10 + (b.u8(at) - '0');
        }
    }
    return set(out, numbers[0], numbers[1]);
}

// A GIF's canvas holds its logical screen and its first frame, which may
// reach past the screen: the frame's descriptor is found past the global
// colour table and the extensions (false when the bytes end before it).
bool gif_size(const Bytes& b, declared_size& out) {
    if (!(b.starts_with(0, "GIF87a") || b.starts_with(0, "GIF89a")) || !b.has(6, 7)) return false;
    uint64_t width = b.le16(6), height = b.le16(8);
    const uint8_t flags = b.u8(10);
    size_t at = 13 + ((flags & 0x80) ? size_t{3} << ((flags & 7) + 1) : 0);
    while (b.has(at, 1)) {
        if (b.u8(at) == 0x2c) {
            if (!b.has(at, 10)) return false;
            width = std::max<uint64_t>(width, uint64_t{b.le16(at + 1)} + b.le16(at + 5));
            height = std::max<uint64_t>(height, uint64_t{b.le16(at + 3)} + b.le16(at + 7));
            return set(out, width, height);
        }
        if (b.u8(at) != 0x21) return false;
        at += 2;  // introducer and label, then data blocks up to an empty one
        while (b.has(at, 1) && b.u8(at) != 0) at += 1 + size_t{b.u8(at)};
        at += 1;
    }
    return false;
}

}  // namespace

bool read_declared_size(const uint8_t* data, size_t size, declared_size& out) {
    const Bytes b(data, size);
    return png_size(b, out) || jpeg_size(b, out) || bmp_size(b, out) || webp_size(b, out) || tiff_size(b, out) ||
           pnm_size(b, out) || gif_size(b, out);
}

}  // namespace tarnlow
