/*
 * Checks the single box given for an image and, when crops are saved, hands it to write_crops and
 * lists the crop's thumbnail. crop_and_save first widens a normal box by
 * augmentation_additive_margin. It then either cuts a rotated box upright, replacing the caller's
 * image, or checks that a normal or global box fits and is large enough, and writes only after
 * that. Rows of crop_thumbnails.csv are written under crop_list_mutex because many workers call in
 * at once.
 */
#include "image/box_crops.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "image/crop_geometry.h"
#include "image/crop_writer.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Saturates instead of wrapping: 40000 becomes 32767 and -40000 becomes -32768.
int16_t to_int16(int64_t value) {
    return static_cast<int16_t>(std::clamp<int64_t>(value, INT16_MIN, INT16_MAX));
}

// With augmentation_additive_margin m on a normal list box: the left and top
// edges move out by m and the size grows by m once, within the image.
crop_box margin_box(const crop_box& box, const cv::Mat& image) {
    const int m = augmentation_additive_margin;
    // Only the first four values are set below; rotated and global boxes pass through unchanged.
    // Example: box x=10, y=5, w=100, h=50 with m=8 in a 640x480 image gives x=2, y=0, w=108, h=58.
    if (m == 0 || enable_bbox_crop != BBOX_NORMAL) return box;
    crop_box out;
    out.data[COLS_X] = to_int16(std::max<int64_t>(int64_t{box.data[COLS_X]} - m, 0));
    out.data[ROWS_Y] = to_int16(std::max<int64_t>(int64_t{box.data[ROWS_Y]} - m, 0));
    out.data[WIDTH] = to_int16(std::min<int64_t>(int64_t{box.data[WIDTH]} + m, image.cols));
    out.data[HEIGHT] = to_int16(std::min<int64_t>(int64_t{box.data[HEIGHT]} + m, image.rows));
    return out;
}

void log_box(int index, const crop_box& box, const crop_box& wide, const cv::Mat& image) {
    // Only images at list positions 0 to 4 are logged.
    if (index >= 5) return;
    const int16_t* c = box.data;
    if (enable_bbox_crop == BBOX_ROTATED) {
        log_message(LOG_DEBUG, "Going to crop image of size %d x %d to rotated bb %d %d %d %d %d %d %d %d\n",
                    image.rows, image.cols, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    } else {
        log_message(LOG_DEBUG, "Going to crop image of size %d x %d to dims %d %d %d %d\n", image.rows, image.cols,
                    wide.data[ROWS_Y], wide.data[COLS_X], wide.data[HEIGHT], wide.data[WIDTH]);
    }
}

// 0 when a normal or global box fits the image and is large enough.
int check_box(const crop_box& box, const crop_box& wide, const cv::Mat& image, const std::wstring& path) {
    const int x = box.data[COLS_X], y = box.data[ROWS_Y], w = box.data[WIDTH], h = box.data[HEIGHT];
    // Fit is judged on the box as given and size on the margin-widened box, so a margin can lift a
    // small box over min_input_image_width/height. Box values are int16, so x + w cannot overflow
    // int.
    if (x < 0 || y < 0 || x + w > image.cols || y + h > image.rows) {
        log_message(LOG_DEBUG, "Found bad bounding box0 for image %s %d %d %d %d, skipping\n",
                    safe_convert(path).c_str(), y, x, h, w);
        return 1;
    }
    if (wide.data[WIDTH] < min_input_image_width || wide.data[HEIGHT] < min_input_image_height) {
        log_message(LOG_DEBUG,
                    "Found bad bounding box2 for image %s %d %d %d %d, bounding box is too small, %d %d skipping.\n",
                    safe_convert(path).c_str(), y, wide.data[COLS_X], wide.data[ROWS_Y], wide.data[WIDTH],
                    wide.data[HEIGHT], min_input_image_height);
        return 1;
    }
    return 0;
}

// One "crop_thumbnails.csv" row per crop that has both files.
int write_crop_thumbnail_list(int index, const std::wstring& path, const std::vector<std::wstring>& crops,
                              const std::vector<std::wstring>& thumbs) {
    TL_CHECK_TEXT(fcrop_thumbnails, "fcrop_thumbnails");
    // The two vectors must pair one to one; on a mismatch nothing is written.
    if (crops.size() != thumbs.size()) {
        log_message(LOG_WARNING, "Failed to count thumbnail index for image %s = %d %d\n", safe_convert(path).c_str(),
                    static_cast<int>(crops.size()), static_cast<int>(thumbs.size()));
        return -1;
    }
    const std::string image_field = csv_quote_field(safe_convert(path));
    // The lock is held for all rows of the image so that rows from concurrent workers do not
    // interleave. Entries with either name empty are skipped.
    std::lock_guard<std::mutex> lock(crop_list_mutex);
    for (size_t i = 0; i < crops.size(); ++i) {
        if (crops[i].empty() || thumbs[i].empty()) continue;
        write_text_line(fcrop_thumbnails, std::to_string(index) + "," + image_field + "," +
                                              csv_quote_field(safe_convert(crops[i])) + "," +
                                              csv_quote_field(safe_convert(thumbs[i])));
    }
    std::fflush(fcrop_thumbnails);
    return 0;
}

}  // namespace

int crop_and_save(int index, crop_box box, cv::Mat& image, std::wstring path) {
    const crop_box wide = margin_box(box, image);
    log_box(index, box, wide, image);
    // A rotated box's crop is cut here, so write_crops then gets the already upright image and
    // only names the file after the corners in `box`.
    if (enable_bbox_crop == BBOX_ROTATED) {
        cv::Mat upright;
        const int rc = crop_box_geometry(index, box, image, path, upright);
        if (rc != 0) return rc;
        image = upright;
    } else if (check_box(box, wide, image, path) != 0) {
        return 1;
    }
    if (!save_crops) return 0;

    crop_box written_box;
    // Only the four x, y, width, height values of the widened box are passed. For a rotated box
    // these are its first two corners, and write_crops names and lists the crop by `box`, passed
    // as pbox, instead.
    for (int k = 0; k < 4; ++k) written_box.data[k] = wide.data[k];
    std::vector<std::wstring> crops, thumbs;
    write_crops(crops_folder(), path, image, {written_box}, &box, index, &crops, &thumbs);
    // The thumbnail files were written by write_crops; their list rows are added only here.
    if (!save_thumbnails) return 0;
    return write_crop_thumbnail_list(index, path, crops, thumbs);
}

}  // namespace tarnlow
