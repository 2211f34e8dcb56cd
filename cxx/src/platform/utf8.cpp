/*
 * Converts between UTF-8 bytes and wide strings that hold one code point per wchar_t, with an
 * escape that makes any byte string survive a round trip. utf8_decode runs valid_sequence at each
 * position, and a byte that starts no valid sequence becomes 0xDC00 plus that byte. utf8_encode
 * maps U+DC80..U+DCFF back to the single byte and writes every other value through
 * append_code_point. Bytes below 0x80 are always valid, so escapes fall only in U+DC80..U+DCFF.
 */
#include "platform/utf8.h"

#include <stdexcept>

namespace tarnlow {
namespace {

// The escape range: 0xDC00 plus a byte from 0x80 to 0xFF, the only bytes that can fail to decode.
constexpr char32_t kEscapeFirst = 0xDC80;
constexpr char32_t kEscapeLast = 0xDCFF;

// Callers pass at most 0x10FFFF. Example: U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6)=0xC3
// and 0x80|(0xE9&0x3F)=0xA9.
void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence starting at bytes[i], or 0 when invalid
// (overlong forms, encoded surrogates and values above U+10FFFF are invalid).
size_t valid_sequence(std::string_view bytes, size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    size_t len;
    char32_t c;
    char32_t min;
    // The lead byte fixes the length, its payload bits and the smallest value that length may
    // carry; a lone continuation byte (10xxxxxx) or a byte from 0xF8 up falls to the final branch
    // and returns 0.
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid, so only its lead byte gets escaped.
    if (i + len > bytes.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if (!is_continuation(b)) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Example: C0 80 yields 0, below the minimum 0x80 (overlong); ED A0 80 yields 0xD800
    // (surrogate); F4 90 80 80 yields 0x110000 (too large).
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

}  // namespace

size_t first_non_character(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        const bool escape = c >= kEscapeFirst && c <= kEscapeLast;
        // Escapes pass, because utf8_encode turns them back into bytes; any other surrogate, or a
        // value above 0x10FFFF, is reported.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF && !escape)) return i;
    }
    return std::wstring_view::npos;
}

size_t utf8_sequence_length(std::string_view bytes, size_t i) {
    char32_t c = 0;
    return valid_sequence(bytes, i, c);
}

std::string utf8_encode(std::wstring_view text) {
    std::string out;
    // One byte per unit is a lower bound, since each value encodes to at least one byte.
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c >= kEscapeFirst && c <= kEscapeLast) {
            // Example: U+DCFF gives 0xFF.
            out.push_back(static_cast<char>(c - 0xDC00));
        } else if (c > 0x10FFFF) {
            throw std::range_error("wide text holds a value beyond U+10FFFF");
        } else {
            append_code_point(out, c);
        }
    }
    return out;
}

std::wstring utf8_decode(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t c = 0;
        const size_t len = valid_sequence(bytes, i, c);
        if (len == 0) {
            // Only one byte is consumed, so the bytes after it get their own chance: "\xC3(" gives
            // U+DCC3, then '('.
            out.push_back(static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
            i += len;
        }
    }
    return out;
}

}  // namespace tarnlow
