// Crops of the boxes given to a run: one box per image of a CSV list
// (normal or rotated) or the global box of the bounding-box string. Called
// from the box step of preprocessing, on many workers at once.
#pragma once

#include <string>

#include "core/crop_box.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// Checks the image's box and, with save_crops, writes its crop (and the crop
// thumbnail's row in "crop_thumbnails.csv" with save_thumbnails). A rotated
// box replaces `image` by its upright crop, which the model then sees; normal
// and global boxes leave `image` whole. `index` is the image's position in
// the list. 0 to go on; 1 when the box lies outside the image, is smaller
// than min_input_image_width/height or its rotated crop fails (nothing
// written), or the crop-thumbnail list is not open; -1 when crop and
// thumbnail names disagree.
int crop_and_save(int index, crop_box box, cv::Mat& image, std::wstring path);

}  // namespace tarnlow
