/*
 * Turns each image into max_augmentations feature rows. prepare_augmentations runs once on the
 * host: it refuses settings that cannot give that many rows and fills the shared offset lists.
 * Then each run_augmentations call handles one image on a worker. It reads the image and makes its
 * copies: roll resizes the image to the network input and shifts it cyclically, and patch cuts
 * windows from the image as read. Each copy then goes through preprocessing and a one-image
 * inference batch into its own matrix row. For roll the listed offsets are the shifts every image
 * gets, while for patch they are the windows of one image. A failure at any step marks the whole
 * image bad.
 */
#include "inference/augmentations.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/check.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "image/image_reader.h"
#include "image/image_to_blob.h"
#include "image/thumbnails.h"
#include "inference/inference.h"
#include "inference/scheduling.h"

namespace tarnlow {
namespace {

// Never below 1, so a max_augmentations of 0 or less still means one copy per image, and the row
// stride in run_copy is never zero.
size_t copies_wanted() { return static_cast<size_t>(std::max(max_augmentations, 1)); }

// A step must be a finite pixel count of at least 1, because it divides image sizes below. A step
// under 1 would truncate to a zero integer divisor in patch_windows.
bool usable_step(float step) { return std::isfinite(step) && step >= 1.0f; }

// dst := src shifted down by `shift.y` rows and right by `shift.x` columns,
// cyclically: four block copies.
void roll_into(const cv::Mat& src, cv::Mat& dst, cv::Point shift) {
    const int rows = src.rows, cols = src.cols;
    const int rs = shift.y, cs = shift.x;
    // The four blocks are the parts of src that wrap on neither axis, only columns, only rows, or
    // both. Example: 4 x 4 with x shift 1 and y shift 2: the 3 x 2 block at (0, 0) lands at column
    // 1, row 2, and the 1 x 2 block at (3, 2) lands at (0, 0). dst must already have src's size
    // and type.
    const struct {
        cv::Rect from, to;
    } blocks[] = {
        {{0, 0, cols - cs, rows - rs}, {cs, rs, cols - cs, rows - rs}},
        {{cols - cs, 0, cs, rows - rs}, {0, rs, cs, rows - rs}},
        {{0, rows - rs, cols - cs, rs}, {cs, 0, cols - cs, rs}},
        {{cols - cs, rows - rs, cs, rs}, {0, 0, cs, rs}},
    };
    for (const auto& b : blocks) {
        // A zero shift on an axis leaves the wrapping blocks of that axis empty, and they are
        // skipped.
        if (b.from.area() == 0) continue;
        cv::Mat target = dst(b.to);
        src(b.from).copyTo(target);
    }
}

// The image's bit and its row in the bad list, unless it has them already.
void fail_image(int32_t error_code, const file_location& loc, std::vector<bool>& bits) {
    // The slice is this location's own one-entry list, given as both name lists, with the range 0
    // to 1 covering that single entry.
    mark_slice_bad(error_code, loc.filenames, loc.filenames, loc.pos, bits, 0, 1);
}

int refuse(const char* text) {
    // Reports under the Invalid Argument heading and returns 1, the refusal value every check here
    // passes on.
    report_failure("Invalid Argument", "%s", text);
    return 1;
}

// Face detection augmentation is described by its flag only.
int refuse_face_augmentation() {
    return refuse("Error: augmentation_type=2 (face detection augmentation) is not available, please use "
                  "augmentation_type=0 (roll) or augmentation_type=1 (patch)\n");
}

// Rows per image and the augmentation flags must agree, and the copies must
// come from the image alone: a box step or a detector would act on each copy.
int check_augmentation_run() {
    // Without an augmentation flag each image gives one row, so a max_augmentations above 1 is
    // refused, while 0 or 1 passes.
    if (!has_augmentation()) {
        if (max_augmentations <= 1) return 0;
        report_failure("Invalid Argument",
                       "Error: max_augmentations=%d needs augmentation_type=0 (roll) or augmentation_type=1 (patch)\n",
                       max_augmentations);
        return 1;
    }
    // Only face detection on its own is refused here. Combined with roll or patch it passes this
    // check, but check_augmentation_settings, called next by prepare_augmentations, refuses it.
    if (run_face_detection_augmentation && !run_roll_augmentation && !run_patch_augmentation) {
        return refuse_face_augmentation();
    }
    if (!bounding_box.empty() || enable_bbox_crop != BBOX_NONE || is_yolo_model || is_ultraface_model) {
        return refuse("Error: augmentations cannot be combined with bounding boxes, text recognition or a detector "
                      "model, please run without one of them\n");
    }
    return 0;
}

void set_offsets(const std::vector<cv::Point>& offsets) {
    // Clearing first makes a second call replace the lists rather than extend them. The x list
    // takes each point's y (the row shift) and the y list its x (the column shift), which is the
    // row-first meaning the lists carry.
    augmentation_offsets_x.clear();
    augmentation_offsets_y.clear();
    for (const cv::Point& p : offsets) {
        augmentation_offsets_x.push_back(p.y);
        augmentation_offsets_y.push_back(p.x);
    }
}

int fill_roll_offsets() {
    // Roll copies are always made from images resized to the network input, so one list computed
    // from the network size serves every image. Too few offsets can only come from the step sizes,
    // and the run is refused before any job.
    const std::vector<cv::Point> offsets = roll_offsets(NETWORK_IMAGE_HEIGHT, NETWORK_IMAGE_WIDTH);
    if (offsets.size() < copies_wanted()) {
        report_failure("Invalid Argument",
                       "Error: roll augmentation with augmentation_vert=%g and augmentation_horiz=%g makes %d copies "
                       "of the %d x %d model input, fewer than max_augmentations=%d\n",
                       static_cast<double>(augmentation_vert), static_cast<double>(augmentation_horiz),
                       static_cast<int>(offsets.size()), NETWORK_IMAGE_WIDTH, NETWORK_IMAGE_HEIGHT,
                       max_augmentations);
        return 1;
    }
    set_offsets(offsets);
    return 0;
}

// Patch windows follow the image's size: the lists take the windows of the
// first listed image that reads and gives all of them. When none does, no
// row is stored and the lists stay empty.
void fill_patch_offsets(const std::vector<std::wstring>& list, uint64_t start) {
    for (uint64_t k = start; k < list.size(); k++) {
        cv::Mat image;
        std::wstring local_name;
        int64_t file_size = 0;
        int error_code = 0;
        if (read_image(list[k], image, local_name, k - start, &file_size, &error_code) != 0) continue;
        const std::vector<cv::Rect> windows = patch_windows(image.rows, image.cols);
        // An image with fewer windows than max_augmentations would also fail in make_copies, so
        // its windows are not taken as the run's.
        if (windows.size() < copies_wanted()) continue;
        std::vector<cv::Point> corners;
        for (const cv::Rect& w : windows) corners.push_back(w.tl());
        set_offsets(corners);
        return;
    }
}

// Makes the image's copies; empty when it has fewer than max_augmentations.
std::vector<cv::Mat> make_copies(const cv::Mat& image, const file_location& loc, int& error_code) {
    std::vector<cv::Mat> copies;
    // roll_augmentation accepts only the network input size, so the image is resized first. Patch
    // cuts its windows from the image at its read size.
    if (run_roll_augmentation) {
        cv::Mat resized;
        if (image_resize(image, resized, loc.filenames[0], NETWORK_IMAGE_WIDTH, NETWORK_IMAGE_HEIGHT,
                         static_cast<uint64_t>(loc.pos[0]), false) != 0) {
            error_code = ERROR_FAILED_TO_RESIZE;
            return copies;
        }
        copies = roll_augmentation(resized);
    } else {
        copies = patch_augmentation(image);
    }
    // Both makers stop at max_augmentations copies, so a different count means the image gave too
    // few shifts or windows. Such an image fails whole instead of storing a partial set of rows.
    if (copies.size() != copies_wanted()) {
        log_message(LOG_WARNING, "Image %s of %d x %d gives %d augmented copies, max_augmentations is %d\n",
                    safe_convert(loc.filenames[0]).c_str(), image.cols, image.rows, static_cast<int>(copies.size()),
                    max_augmentations);
        error_code = ERROR_IMAGE_TOO_SMALL;
        copies.clear();
    }
    return copies;
}

// Copy i through preprocessing and the model into row max_augmentations x
// pos + i. 0, or the error code that fails the image.
int run_copy(int32_t id, const file_location& loc, const cv::Mat& copy, size_t i, float* pquad_array,
             std::vector<bool>& bits, std::vector<image_stats>* stats_vec) {
    const int64_t pos = loc.pos[0];
    image_stats record;
    init_image_stats(record);  // the copies' statistics are not kept
    cv::Mat prepared;
    int error_code = 0;
    const int status = preprocess_image(loc.filenames[0], prepared, nullptr, 0, record, static_cast<uint64_t>(pos),
                                        &error_code, &copy, nullptr);
    // A failure that sets no code of its own, or an empty result, is reported as
    // ERROR_FAILED_PREPROCESSING.
    if (status != 0 || prepared.empty()) return error_code != 0 ? error_code : ERROR_FAILED_PREPROCESSING;
    if (verbose && pos > 5) print_float_vector(prepared.ptr<float>(), "blob ptr after roll", static_cast<int>(pos), 10);
    // Each image owns a block of max_augmentations consecutive rows. Example: max_augmentations 4,
    // image at position 3, copy 2: row 4 x 3 + 2 = 14.
    const std::vector<int64_t> offset = {static_cast<int64_t>(copies_wanted()) * pos + static_cast<int64_t>(i)};
    std::vector<cv::Mat> matrices = {prepared};
    // A one-matrix batch: the prepared copy goes in through the matrices argument, together with
    // the image's own name and position lists. Any nonzero result fails the image as
    // ERROR_UNKNOWN_ERROR.
    const int ret = run_inference_batch(id, loc.filenames, loc.filenames, offset, loc.pos, pquad_array, bits,
                                        loc.is_test, 0, 0, &matrices, stats_vec, false);
    return ret == 0 ? 0 : ERROR_UNKNOWN_ERROR;
}

int augment_image(int32_t id, const file_location& loc, float* pquad_array, std::vector<bool>& bits,
                  std::vector<image_stats>* stats_vec) {
    const int64_t pos = loc.pos[0];
    cv::Mat image;
    std::wstring local_name;
    int64_t file_size = 0;
    int error_code = 0;
    // A read failure that gives no code is recorded as ERROR_UNKNOWN_ERROR, with the file size the
    // read reported.
    if (read_image(loc.filenames[0], image, local_name, static_cast<uint64_t>(pos), &file_size, &error_code) != 0) {
        const std::string name = safe_convert(loc.filenames[0]);
        mark_image_bad(error_code != 0 ? error_code : ERROR_UNKNOWN_ERROR, name, name, pos, bits, file_size);
        return 1;
    }
    // make_copies sets error_code whenever it returns no copies, so that code goes into the bad
    // list.
    const std::vector<cv::Mat> copies = make_copies(image, loc, error_code);
    if (copies.empty()) {
        const std::string name = safe_convert(loc.filenames[0]);
        mark_image_bad(error_code, name, name, pos, bits, file_size);
        return 1;
    }
    // One thumbnail per image, of the image as read, as without augmentations.
    if (save_thumbnails && save_thumbnail(loc.filenames[0], image, static_cast<uint64_t>(pos)) != 0) {
        fail_image(ERROR_FAILED_TO_RESIZE, loc, bits);
        return 1;
    }
    // Copies run in order, and the first failure stops the loop, so no later copy is run.
    for (size_t i = 0; i < copies.size(); i++) {
        error_code = run_copy(id, loc, copies[i], i, pquad_array, bits, stats_vec);
        if (error_code != 0) {
            fail_image(error_code, loc, bits);  // the rows already stored are dropped with the image
            return 1;
        }
    }
    // Progress moves once per image, after all of its rows are in, not once per copy.
    advance_progress(pos, pos, false);
    return 0;
}

}  // namespace

bool has_augmentation() {
    return run_roll_augmentation || run_patch_augmentation || run_face_detection_augmentation;
}

std::vector<cv::Point> roll_offsets(int rows, int cols) {
    std::vector<cv::Point> offsets;
    // Returns no offsets for an unusable step, which fill_roll_offsets turns into a refusal.
    if (!usable_step(augmentation_vert) || !usable_step(augmentation_horiz)) return offsets;
    // Shift counts truncate. Example: a 224 x 224 input with vert 56 and horiz 112 gives 4 row
    // shifts x 2 column shifts = 8 offsets. With max_augmentations 3 they are (x 0, y 0), (x 112,
    // y 0), (x 0, y 56).
    const int shifts_down = static_cast<int>(static_cast<float>(rows) / augmentation_vert);
    const int shifts_right = static_cast<int>(static_cast<float>(cols) / augmentation_horiz);
    for (int a = 0; a < shifts_down; a++) {
        for (int b = 0; b < shifts_right; b++) {
            // The cap is checked before each addition, so the list stops at exactly
            // max_augmentations when enough shifts exist.
            if (offsets.size() == copies_wanted()) return offsets;
            offsets.emplace_back(static_cast<int>(static_cast<float>(b) * augmentation_horiz),
                                 static_cast<int>(static_cast<float>(a) * augmentation_vert));
        }
    }
    return offsets;
}

std::vector<cv::Rect> patch_windows(int rows, int cols) {
    std::vector<cv::Rect> windows;
    if (!usable_step(augmentation_vert) || !usable_step(augmentation_horiz)) return windows;
    // The integer steps count the windows and place the right and bottom edges, while left and top
    // use the float steps. across and down are at least 1, so an image smaller than a step still
    // gets its first window.
    const int h = static_cast<int>(augmentation_horiz), v = static_cast<int>(augmentation_vert);
    const int across = std::max(1, cols / h), down = std::max(1, rows / v);
    for (int a = 0; a < down; a++) {
        for (int b = 0; b < across; b++) {
            if (windows.size() == copies_wanted()) return windows;
            const int left = static_cast<int>(static_cast<float>(b) * augmentation_horiz);
            const int top = static_cast<int>(static_cast<float>(a) * augmentation_vert);
            // Example: 300 columns, horiz 100, network width 224 give across 3. The windows span
            // columns 0 to 224, 100 to 300 and 200 to 300, and the last two are cut at the image
            // edge.
            const int right = std::min(b * h + NETWORK_IMAGE_WIDTH, cols);
            const int bottom = std::min(a * v + NETWORK_IMAGE_HEIGHT, rows);
            // A fractional step can move a window past the image's edge.
            if (right <= left || bottom <= top) return windows;
            windows.emplace_back(left, top, right - left, bottom - top);
        }
    }
    return windows;
}

std::vector<cv::Mat> roll_augmentation(const cv::Mat& image) {
    std::vector<cv::Mat> copies;
    if (image.empty()) {
        log_message(LOG_ERROR, "Found an empty image\n");
        return copies;
    }
    if (image.rows != NETWORK_IMAGE_HEIGHT || image.cols != NETWORK_IMAGE_WIDTH) {
        log_message(LOG_ERROR, "Wrong dimension of image: %d x %d should be %d x %d\n", image.rows, image.cols,
                    NETWORK_IMAGE_HEIGHT, NETWORK_IMAGE_WIDTH);
        return copies;
    }
    // The image has the network size here, so these are the same offsets fill_roll_offsets listed
    // for the run.
    for (const cv::Point& shift : roll_offsets(image.rows, image.cols)) {
        cv::Mat copy(image.rows, image.cols, image.type());
        roll_into(image, copy, shift);
        copies.push_back(std::move(copy));
    }
    return copies;
}

std::vector<cv::Mat> patch_augmentation(const cv::Mat& image) {
    std::vector<cv::Mat> copies;
    // Each copy is a region header on image's buffer, so writing into a copy changes the image.
    for (const cv::Rect& window : patch_windows(image.rows, image.cols)) copies.push_back(image(window));
    return copies;
}

int check_augmentation_settings() {
    // augmentation_type 2 is refused even when roll or patch is also set.
    if (run_face_detection_augmentation) {
        return refuse_face_augmentation();
    }
    if (!run_roll_augmentation && !run_patch_augmentation) return 0;
    if (usable_step(augmentation_vert) && usable_step(augmentation_horiz)) return 0;
    report_failure("Invalid Argument",
                   "Error: %s augmentation needs augmentation_vert and augmentation_horiz of at least 1 (pixels "
                   "per step), got %g and %g\n",
                   run_roll_augmentation ? "roll" : "patch", static_cast<double>(augmentation_vert),
                   static_cast<double>(augmentation_horiz));
    return 1;
}

int prepare_augmentations(const std::vector<std::wstring>& list, uint64_t start) {
    // The run check comes first because it refuses a max_augmentations above 1 without
    // augmentations, which the has_augmentation test below would let through.
    if (check_augmentation_run() != 0) return 1;
    if (!has_augmentation()) return 0;
    if (check_augmentation_settings() != 0) return 1;
    if (run_roll_augmentation) return fill_roll_offsets();
    // Patch never refuses here: when no image gives enough windows, the lists stay empty and the
    // run goes on.
    fill_patch_offsets(list, start);
    return 0;
}

int run_augmentations(int32_t id, const file_location& loc, float* pquad_array, std::vector<bool>& pbad_files,
                      std::vector<image_stats>* pimage_stats_vec) {
    // Each call handles exactly one image, so the location must hold one name and one position.
    TL_CHECK_TEXT(has_augmentation(),
                  "run_roll_augmentation || run_patch_augmentation || run_face_detection_augmentation");
    TL_CHECK_CMP(loc.filenames.size(), ==, 1);
    TL_CHECK_CMP(loc.pos.size(), ==, 1);
    log_message(LOG_DEBUG, "Going to run inference batch roll %f %f %d\n", static_cast<double>(augmentation_vert),
                static_cast<double>(augmentation_horiz), max_augmentations);
    // Exceptions from reading, preprocessing or the model end here and fail only this image.
    try {
        return augment_image(id, loc, pquad_array, pbad_files, pimage_stats_vec);
    } catch (const std::exception& e) {
        log_message(LOG_ERROR, "Failed on inference with %s\n", e.what());
        fail_image(ERROR_UNKNOWN_ERROR, loc, pbad_files);
        return 1;
    }
}

}  // namespace tarnlow
