// Stateless UTF-8 <-> wide (UTF-32) codec, safe to call from many threads.
//
// Lossless for every byte string: a byte that is not part of valid UTF-8 is
// decoded to U+DC80..U+DCFF and encoded back to that byte ("surrogate
// escape"), so any file name Linux allows survives a round trip.
#pragma once

#include <string>
#include <string_view>

namespace tarnlow {

// Throws std::range_error for a code point above U+10FFFF.
std::string utf8_encode(std::wstring_view text);
std::wstring utf8_decode(std::string_view bytes);

}  // namespace tarnlow
