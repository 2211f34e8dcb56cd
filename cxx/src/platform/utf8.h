// Stateless UTF-8 <-> wide (UTF-32) codec, safe to call from many threads.
//
// Lossless for every byte string: a byte that is not part of valid UTF-8 is
// decoded to U+DC80..U+DCFF and encoded back to that byte ("surrogate
// escape"), so any file name Linux allows survives a round trip.
#pragma once

#include <string>
#include <string_view>

namespace tarnlow {

// Length of the valid UTF-8 sequence that starts at bytes[i] (i within
// bytes); 0 when the bytes there are none (overlong forms, encoded
// surrogates and values above U+10FFFF are not valid).
size_t utf8_sequence_length(std::string_view bytes, size_t i);

// Where the first value that is no Unicode character stands: a surrogate
// other than the byte escapes U+DC80..U+DCFF, or a value above U+10FFFF;
// npos when every value is text that names a file.
size_t first_non_character(std::wstring_view text);

// Throws std::range_error for a code point above U+10FFFF.
std::string utf8_encode(std::wstring_view text);
std::wstring utf8_decode(std::string_view bytes);

}  // namespace tarnlow
