/*
 * Writes the rows of crops.csv and crop_thumbnails.csv for an image's crops once those crops are
 * written. Face and object rows share one template that clips each box to the image and takes
 * label and confidence from callbacks; text-line rows carry all eight corners. When thumbnails are
 * saved, each crop row is followed by its thumbnail row with the same crop_counter value. Only
 * then is crop_counter raised, all under crop_list_mutex, so numbering and row order hold across
 * workers.
 */
#include "image/crop_rows.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Names are CSV-escaped as wide text before conversion to UTF-8.
std::string escaped(const std::wstring& name) { return safe_convert(csv_escape(name)); }

// Confidences: "%.5f" in detector rows, "%f" in text-line rows.
std::string fixed_decimals(double value, int decimals) {
    // Example: 0.9 with 5 decimals gives "0.90000".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// After a crop's row: its thumbnail row, then the next crop number.
// Called under crop_list_mutex; on failure the crop list is flushed.
int finish_crop_row(const std::vector<std::wstring>& crops, const std::vector<std::wstring>& thumbs, size_t i,
                    const std::string& path_utf8) {
    // The thumbnail row is written before the increment, so it carries the same index as the crop
    // row just written.
    if (save_thumbnails) {
        const int rc = write_crop_thumbnail_rows(crops, thumbs, static_cast<int>(i), path_utf8);
        if (rc != 0) {
            // Rows already written reach the file even though the caller stops here. crop_counter
            // is not raised for this crop.
            std::fflush(fcrops);
            return rc;
        }
    }
    crop_counter.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Rows of detected boxes; `label_of` and `score_of` give each box's label
// and confidence.
template <typename LabelOf, typename ScoreOf>
int write_detector_rows(const std::vector<crop_box>& boxes, const std::wstring& path,
                        const std::vector<std::wstring>& crops, const std::vector<std::wstring>& thumbs, int width,
                        int height, LabelOf label_of, ScoreOf score_of) {
    const std::string path_utf8 = safe_convert(path);
    // The count check runs before the lock is taken, so a mismatch writes no row at all.
    if (crops.size() != boxes.size()) {
        log_message(LOG_WARNING, "Failed to save and report crops for filename %s\n", path_utf8.c_str());
        return 1;
    }
    std::lock_guard<std::mutex> lock(crop_list_mutex);
    TL_CHECK_TEXT(fcrops, "fcrops");
    for (size_t i = 0; i < boxes.size(); ++i) {
        // Skipped crops take no index, so crop numbers stay consecutive among the rows written.
        if (crops[i].empty()) continue;  // that crop was not written
        const int16_t* d = boxes[i].data;
        // Example: x=-5, y=10, width=50, height=30 in a 40x100 image gives left 0, top 10, right
        // 40, bottom 40. The int16 values are promoted to int, so the sums cannot overflow.
        const int left = std::max<int>(d[COLS_X], 0);
        const int top = std::max<int>(d[ROWS_Y], 0);
        const int right = std::min<int>(d[COLS_X] + d[WIDTH], width);
        const int bottom = std::min<int>(d[ROWS_Y] + d[HEIGHT], height);
        print_crop_row(fcrops, crop_counter.load(std::memory_order_relaxed), path, crops[i], left, top, right,
                       bottom, label_of(i), score_of(i));
        const int rc = finish_crop_row(crops, thumbs, i, path_utf8);
        if (rc != 0) return rc;
    }
    std::fflush(fcrops);
    return 0;
}

}  // namespace

void print_crop_row(std::FILE* file, int index, const std::wstring& filename, const std::wstring& crop, int left,
                    int top, int right, int bottom, const std::string& label, double confidence) {
    // Filename and crop go through csv_escape; the label goes through printable_text and
    // csv_quote_field.
    write_text_line(file, std::to_string(index) + "," + escaped(filename) + "," + escaped(crop) + "," +
                              std::to_string(left) + "," + std::to_string(top) + "," + std::to_string(right) + "," +
                              std::to_string(bottom) + "," + csv_quote_field(printable_text(label)) + "," +
                              fixed_decimals(confidence, 5));
}

int write_crop_thumbnail_rows(const std::vector<std::wstring>& crop_filenames,
                              const std::vector<std::wstring>& crop_thumbs_filenames, int i,
                              const std::string& filename) {
    // The checks run in this order: vector lengths, the range of i, an empty thumbnail (a normal
    // skip with result 0), and only then the assertions.
    if (crop_filenames.size() != crop_thumbs_filenames.size()) {
        log_message(LOG_ERROR, "Failed to count thumbnail index for image %s = %d %d\n", filename.c_str(),
                    static_cast<int>(crop_filenames.size()), static_cast<int>(crop_thumbs_filenames.size()));
        return -1;
    }
    if (i < 0 || static_cast<size_t>(i) >= crop_filenames.size()) {
        log_message(LOG_ERROR, "Failed to save thumbnail index for image %s\n", filename.c_str());
        return -1;
    }
    const std::wstring& crop = crop_filenames[i];
    const std::wstring& thumb = crop_thumbs_filenames[i];
    if (thumb.empty()) return 0;  // this crop has no thumbnail
    TL_CHECK_TEXT(fcrop_thumbnails, "fcrop_thumbnails");
    TL_CHECK_TEXT(crop != thumb, "crop_filenames[i] != crop_thumbs_filenames[i]");
    TL_CHECK_TEXT(filename != safe_convert(crop), "filename != safe_convert(crop_filenames[i])");
    // The index is read, not raised. The caller raises crop_counter after this row, so the index
    // matches the crop row's.
    write_text_line(fcrop_thumbnails, std::to_string(crop_counter.load(std::memory_order_relaxed)) + "," +
                                          escaped(safe_reconvert(filename)) + "," + escaped(crop) + "," +
                                          escaped(thumb));
    return 0;
}

int write_face_crop_rows(const std::vector<crop_box>& boxes, const std::wstring& path,
                         const std::vector<std::wstring>& crop_filenames,
                         const std::vector<std::wstring>& crop_thumbs_filenames, int width, int height,
                         const std::vector<float>& scores) {
    // Faces carry no label of their own, and a box without a score counts as full confidence.
    return write_detector_rows(
        boxes, path, crop_filenames, crop_thumbs_filenames, width, height,
        [](size_t) { return std::string("face"); },
        [&scores](size_t i) { return i < scores.size() ? static_cast<double>(scores[i]) : 1.0; });
}

int write_detection_crop_rows(const std::vector<crop_box>& boxes, const std::wstring& path,
                              const std::vector<std::wstring>& crop_filenames,
                              const std::vector<std::wstring>& crop_thumbs_filenames, int width, int height) {
    // Label and confidence come from each box's own label and confidence fields.
    return write_detector_rows(
        boxes, path, crop_filenames, crop_thumbs_filenames, width, height,
        [&boxes](size_t i) { return boxes[i].label; },
        [&boxes](size_t i) { return static_cast<double>(boxes[i].confidence); });
}

int write_ocr_crop_rows(const std::vector<crop_box>& boxes, const std::wstring& path,
                        const std::vector<std::wstring>& crop_filenames,
                        const std::vector<std::wstring>& crop_thumbs_filenames) {
    const std::string path_utf8 = safe_convert(path);
    const std::string path_field = csv_quote_field(path_utf8);
    std::lock_guard<std::mutex> lock(crop_list_mutex);
    TL_CHECK_TEXT(fcrops, "fcrops");
    for (size_t i = 0; i < boxes.size(); ++i) {
        // Unlike the detector rows, fewer names than boxes is not refused: rows are written up to
        // the last name and the result stays 0.
        if (i >= crop_filenames.size()) {
            log_message(LOG_WARNING, "Found missing crop filenames on %s\n", path_utf8.c_str());
            break;
        }
        if (crop_filenames[i].empty()) continue;
        const std::string crop_field = csv_quote_field(safe_convert(crop_filenames[i]));
        // An equal name only raises a warning; the row is still written.
        if (crop_field == path_field) log_message(LOG_WARNING, "Bug filename is identical %s\n", crop_field.c_str());
        std::string row = std::to_string(crop_counter.load(std::memory_order_relaxed)) + "," + path_field + "," +
                          crop_field;
        // All eight corner values are written as stored, not clipped to the image.
        for (int k = 0; k < 8; ++k) row += "," + std::to_string(boxes[i].data[k]);
        // The tool's text: valid UTF-8 with its control characters escaped.
        row += "," + fixed_decimals(boxes[i].confidence, 6) + "," + csv_quote_field(printable_text(boxes[i].label));
        write_text_line(fcrops, row);
        const int rc = finish_crop_row(crop_filenames, crop_thumbs_filenames, i, path_utf8);
        if (rc != 0) return rc;
    }
    std::fflush(fcrops);
    return 0;
}

}  // namespace tarnlow
