#include "image/image_header.h"

#include <algorithm>
#include <cstring>
#include <string>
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

bool set(declared_size& out, uint64_t width, uint64_t height, int bytes_per_sample = 1, uint64_t samples = 4) {
    out.width = width;
    out.height = height;
    out.bytes_per_sample = bytes_per_sample;
    out.samples = static_cast<int>(std::clamp<uint64_t>(samples, 4, 1u << 16));
    return true;
}

// Bytes that hold a sample of `bits` bits (1, 2, 4 or 8).
int sample_bytes(uint64_t bits) { return bits > 32 ? 8 : bits > 16 ? 4 : bits > 8 ? 2 : 1; }

// Header bytes are classified the same whatever the host's locale.
bool is_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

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
            if (!b.has(at + 4, 6)) return false;
            // A progressive decoder keeps every coefficient of the image
            // (2 bytes each) until its last scan.
            const bool progressive = (marker & 3) == 2;
            const int bytes = b.u8(at + 4) > 8 || progressive ? 2 : 1;
            return set(out, b.be16(at + 7), b.be16(at + 5), bytes, b.u8(at + 9));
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

// The first image file directory: tags 256 (width), 257 (length), 258 (bits
// per sample) and 277 (samples per pixel), SHORT, LONG or (BigTIFF) LONG8
// values. A classic TIFF's entries are 12 bytes with 4-byte counts and
// values, a BigTIFF's 20 bytes with 8-byte ones. Float samples (tag 339 of 3)
// and LogLuv pixels (tag 262 of 32844 or 32845: 16 bits each on disk) are
// decoded into 4 bytes a sample.
bool tiff_size(const Bytes& b, declared_size& out) {
    const bool little = b.starts_with(0, std::string_view("II", 2));
    if (!little && !b.starts_with(0, std::string_view("MM", 2))) return false;
    if (!b.has(0, 16)) return false;
    auto u16 = [&](size_t at) { return little ? b.le16(at) : b.be16(at); };
    auto u32 = [&](size_t at) { return little ? b.le32(at) : b.be32(at); };
    auto u64 = [&](size_t at) {
        return little ? uint64_t{u32(at + 4)} << 32 | u32(at) : uint64_t{u32(at)} << 32 | u32(at + 4);
    };
    const bool big = u16(2) == 43;
    if (!big && u16(2) != 42) return false;
    if (big && (u16(4) != 8 || u16(6) != 0)) return false;
    const size_t word = big ? 8 : 4;  // bytes of a count, a value or an offset
    auto word_at = [&](size_t at) { return big ? u64(at) : uint64_t{u32(at)}; };
    const uint64_t ifd = word_at(big ? 8 : 4);
    const size_t count_bytes = big ? 8 : 2;
    if (ifd > b.size() || !b.has(static_cast<size_t>(ifd), count_bytes)) return false;
    const uint64_t entries = big ? u64(static_cast<size_t>(ifd)) : u16(static_cast<size_t>(ifd));
    const size_t entry_bytes = 4 + 2 * word;
    uint64_t width = 0, height = 0, samples = 1;
    int bytes = 1;
    bool floats = false;
    for (uint64_t i = 0; i < entries; i++) {
        const size_t at = static_cast<size_t>(ifd) + count_bytes + entry_bytes * static_cast<size_t>(i);
        if (!b.has(at, entry_bytes)) break;
        const uint32_t tag = u16(at), type = u16(at + 2);
        const size_t value_at = at + 4 + word;
        uint64_t value = 0;
        if (type == 3) value = u16(value_at);
        if (type == 4) value = u32(value_at);
        if (type == 16 && big) value = u64(value_at);
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 277) samples = value;
        if (tag == 262) floats = floats || value == 32844 || value == 32845;
        if ((tag == 258 || tag == 339) && type == 3) {
            // One value per channel: held in the entry while they fit, else at an offset.
            const size_t first = word_at(at + 4) * 2 <= word ? value_at : static_cast<size_t>(word_at(value_at));
            if (!b.has(first, 2)) continue;
            if (tag == 258) bytes = sample_bytes(u16(first));
            if (tag == 339) floats = floats || u16(first) == 3;
        }
    }
    if (floats) bytes = std::max(bytes, 4);
    return width != 0 && height != 0 && set(out, width, height, bytes, samples);
}

// Text headers of the PNM family: blanks and "#" comments between decimal
// numbers and words.
class TextHeader {
public:
    TextHeader(const Bytes& b, size_t at) : b_(b), at_(at) {}
    bool number(uint64_t& n) {
        skip_blanks();
        n = 0;
        if (!b_.has(at_, 1) || !is_digit(b_.u8(at_))) return false;
        for (int digits = 0; b_.has(at_, 1) && is_digit(b_.u8(at_)); at_++) {
            if (++digits > 12) return false;
            n = n * 10 + (b_.u8(at_) - '0');
        }
        return true;
    }
    std::string word() {
        skip_blanks();
        std::string w;
        for (; b_.has(at_, 1) && !is_blank(b_.u8(at_)); at_++) {
            if (w.size() < 16) w += static_cast<char>(b_.u8(at_));  // longer words are no keys
        }
        return w;
    }

private:
    void skip_blanks() {
        while (b_.has(at_, 1) && (is_blank(b_.u8(at_)) || b_.u8(at_) == '#')) {
            if (b_.u8(at_) == '#') {
                while (b_.has(at_, 1) && b_.u8(at_) != '\n') at_++;
            } else {
                at_++;
            }
        }
    }
    const Bytes& b_;
    size_t at_;
};

// "P1".."P6": width and height, then (but for the bitmaps P1 and P4) the
// largest value, above 255 for 16-bit samples.
bool pnm_size(const Bytes& b, declared_size& out) {
    if (!b.has(0, 2) || b.u8(0) != 'P' || b.u8(1) < '1' || b.u8(1) > '6') return false;
    TextHeader h(b, 2);
    uint64_t width = 0, height = 0, largest = 0;
    if (!h.number(width) || !h.number(height)) return false;
    const bool bitmap = b.u8(1) == '1' || b.u8(1) == '4';
    return set(out, width, height, !bitmap && h.number(largest) && largest > 255 ? 2 : 1);
}

// "P7" (PAM): WIDTH, HEIGHT, DEPTH (samples a pixel) and MAXVAL lines up to
// ENDHDR.
bool pam_size(const Bytes& b, declared_size& out) {
    if (!b.starts_with(0, "P7") || !b.has(2, 1) || !is_blank(b.u8(2))) return false;
    TextHeader h(b, 2);
    uint64_t width = 0, height = 0, depth = 1, largest = 255;
    for (int lines = 0; lines < 64; lines++) {
        const std::string key = h.word();
        if (key == "ENDHDR") {
            return width != 0 && height != 0 && set(out, width, height, largest > 255 ? 2 : 1, depth);
        }
        if (key == "TUPLTYPE") {
            h.word();
            continue;
        }
        uint64_t* value = nullptr;
        if (key == "WIDTH") value = &width;
        if (key == "HEIGHT") value = &height;
        if (key == "DEPTH") value = &depth;
        if (key == "MAXVAL") value = &largest;
        if (!value || !h.number(*value)) return false;
    }
    return false;
}

// "PF" (colour) or "Pf" (gray) float maps: width and height, then the scale.
bool pfm_size(const Bytes& b, declared_size& out) {
    if (!(b.starts_with(0, "PF") || b.starts_with(0, "Pf")) || !b.has(2, 1) || !is_blank(b.u8(2))) return false;
    TextHeader h(b, 2);
    uint64_t width = 0, height = 0;
    return h.number(width) && h.number(height) && set(out, width, height, 4);
}

// Sun raster: magic, width, height and depth, big-endian.
bool sun_raster_size(const Bytes& b, declared_size& out) {
    if (!b.starts_with(0, "\x59\xa6\x6a\x95") || !b.has(4, 8)) return false;
    return set(out, b.be32(4), b.be32(8));
}

// A JPEG 2000 codestream: SOC, then SIZ with the reference grid's size and
// offset and the number of components. OpenJPEG decodes every component
// into 32-bit integers.
bool j2k_size(const Bytes& b, size_t at, declared_size& out) {
    if (!b.starts_with(at, "\xff\x4f\xff\x51") || !b.has(at + 4, 38)) return false;
    const uint64_t width = b.be32(at + 8), height = b.be32(at + 12);
    const uint64_t left = b.be32(at + 16), top = b.be32(at + 20);
    if (left >= width || top >= height) return false;
    return set(out, width - left, height - top, 4, b.be16(at + 40));
}

// A jp2 file: the signature box, then boxes of a 4-byte length (1: an
// 8-byte length follows; 0: up to the end of the file) and a type. Its size
// is that of its codestream ("jp2c"), which is what the decoder allocates,
// whatever the header box says.
bool jp2_size(const Bytes& b, declared_size& out) {
    if (!b.starts_with(0, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) return false;
    size_t at = 12;
    while (b.has(at, 8)) {
        uint64_t length = b.be32(at);
        size_t header = 8;
        if (length == 1) {
            if (!b.has(at, 16)) return false;
            length = uint64_t{b.be32(at + 8)} << 32 | b.be32(at + 12);
            header = 16;
        }
        if (b.starts_with(at + 4, "jp2c")) return j2k_size(b, at + header, out);
        if (length == 0 || length < header || length > b.size() - at) return false;
        at += static_cast<size_t>(length);
    }
    return false;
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
           pnm_size(b, out) || pam_size(b, out) || pfm_size(b, out) || sun_raster_size(b, out) ||
           j2k_size(b, 0, out) || jp2_size(b, out) || gif_size(b, out);
}

}  // namespace tarnlow
