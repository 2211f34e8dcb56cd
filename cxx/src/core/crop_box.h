// One box to crop: a normal box (left, top, width, height) or the four
// corners of a rotated box, in whole pixels held in 16 bits.
#pragma once

#include <cstdint>
#include <string>

namespace tarnlow {

// Indices of a normal box in crop_box::data.
enum { COLS_X = 0, ROWS_Y = 1, WIDTH = 2, HEIGHT = 3 };

// Values of enable_bbox_crop.
enum { BBOX_NONE = 0, BBOX_NORMAL = 1, BBOX_ROTATED = 2, BBOX_GLOBAL = 3 };

struct crop_box {
    int16_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float confidence = 0.0f;  // detected or recognised boxes only
    std::string label;        // UTF-8 class name or recognised text
};

}  // namespace tarnlow
