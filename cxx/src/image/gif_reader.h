// GIF images through giflib: Debian's OpenCV has no GIF decoder. The first
// frame is decoded as Pillow's Image.open(...).convert("RGB") gives it, so a
// GIF's features are those of a Pillow-based reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

namespace tarnlow {

// The bytes begin with a GIF signature.
bool is_gif(const uint8_t* data, size_t size);

enum class gif_result { decoded, unreadable, too_large };

// Decodes the first frame into 8-bit BGR on a canvas that holds the logical
// screen and the frame (a frame may reach past the screen). Pixels outside
// the frame take the colour of the frame's transparent index, else of index
// 0; the transparent index inside the frame shows its palette colour; an
// index past the colour table (or every index, without one) is the gray of
// its value. A canvas of more than `max_pixels` pixels is refused before
// anything is allocated for it; a file cut short, without a frame, or whose
// data does not decode is unreadable.
gif_result decode_gif(const uint8_t* data, size_t size, uint64_t max_pixels, cv::Mat& image);

}  // namespace tarnlow
