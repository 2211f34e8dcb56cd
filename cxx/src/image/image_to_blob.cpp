/*
 * Turns one image into the open model's input matrix. load_source takes the pixels from a given
 * matrix, a host buffer or a file. apply_bounding_box may then crop them, and image_resize brings
 * them to NETWORK_IMAGE_WIDTH x NETWORK_IMAGE_HEIGHT (yolo and "ocr" runs skip this).
 * convert_for_model then picks the float form from the model flags. Every step reads global
 * settings and NETWORK_DIMENSIONS. Statistics are taken either before resizing, for small images,
 * or after it.
 */
#include "image/image_to_blob.h"

#include <algorithm>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "image/box_crops.h"
#include "image/image_reader.h"
#include "image/thumbnails.h"
#include "image/yolo_input.h"
#include "platform/pillow_resize.h"

namespace tarnlow {
namespace {

constexpr int kPillowNearest = PillowResize::INTERPOLATION_NEAREST;
constexpr int kPillowBicubic = PillowResize::INTERPOLATION_BICUBIC;
constexpr int kPrintedRows = 3;     // rows and values per row that the
constexpr int kPrintedValues = 9;   // verbose matrix printer shows

// ---- helpers ----

// The first floats of a continuous float matrix for the printers: at most
// `limit`, never past its end.
int float_count(const cv::Mat& m, int64_t limit) {
    // The count is taken in 64 bits and then capped, so it fits an int. For example, a 224x224
    // three-channel float matrix holds 150528 floats, and with a limit of 5 the printers read 5.
    return static_cast<int>(std::min<int64_t>(limit, static_cast<int64_t>(m.total() * m.channels())));
}

// Elements of one model input from dimensions 1 to 3, leaving out dimension 0. The first factor is
// widened before multiplying, so 3 x 224 x 224 = 150528 cannot overflow int.
int64_t model_input_floats() {
    return static_cast<int64_t>(NETWORK_DIMENSIONS[1]) * NETWORK_DIMENSIONS[2] * NETWORK_DIMENSIONS[3];
}

// Gray and BGRA images as three-channel BGR; false for other channel counts.
bool as_bgr(const cv::Mat& src, cv::Mat& bgr) {
    switch (src.channels()) {
        case 1:
            cv::cvtColor(src, bgr, cv::COLOR_GRAY2BGR);
            return true;
        case 3:
            // The three-channel case only shares src's pixels; callers that later change the
            // result must clone it first.
            bgr = src;
            return true;
        case 4:
            cv::cvtColor(src, bgr, cv::COLOR_BGRA2BGR);
            return true;
        default:
            return false;
    }
}

// The model's input rows and columns: d2 x d3 for NCHW, else d1 x d2.
int expected_rows() { return is_nchw ? NETWORK_DIMENSIONS[2] : NETWORK_DIMENSIONS[1]; }
int expected_cols() { return is_nchw ? NETWORK_DIMENSIONS[3] : NETWORK_DIMENSIONS[2]; }

// The working image over the host's pixels (no copy). False when the byte
// count does not match the model's input size.
bool image_from_buffer(const uint8_t* buffer, size_t buffer_size, cv::Mat& image) {
    // A one-channel model expects gray bytes; every other model expects three-channel BGR bytes.
    const int channels = is_bw ? 1 : 3;
    // Checked before the casts to size_t, where a negative dimension would wrap to a huge expected
    // size.
    if (NETWORK_IMAGE_WIDTH <= 0 || NETWORK_IMAGE_HEIGHT <= 0) return false;
    const size_t expected = static_cast<size_t>(NETWORK_IMAGE_WIDTH) * static_cast<size_t>(NETWORK_IMAGE_HEIGHT) *
                            static_cast<size_t>(channels);
    // The size must match exactly. For example, 224 x 224 x 3 = 150528 bytes; any other size fails
    // the image.
    if (buffer_size != expected) return false;
    // The matrix only points at the caller's bytes, which must stay valid for as long as it is
    // used.
    image = cv::Mat(NETWORK_IMAGE_HEIGHT, NETWORK_IMAGE_WIDTH, CV_8UC(channels), const_cast<uint8_t*>(buffer));
    return true;
}

// Returns 0, or 1 with ERROR_ZERO_SIZE_FILE when the buffer does not fit the model. When
// read_image fails it returns -1 and leaves *error_code to read_image. Only a file read fills
// local_name.
int load_source(const std::wstring& path, const uint8_t* buffer, size_t buffer_size, const cv::Mat* given,
                cv::Mat& image, std::wstring& local_name, uint64_t offset, int64_t* file_size, int* error_code) {
    if (given) {
        image = *given;
        return 0;
    }
    if (buffer) {
        if (!image_from_buffer(buffer, buffer_size, image)) {
            *error_code = ERROR_ZERO_SIZE_FILE;
            return 1;
        }
        if (offset < 5) print_mat_info(image, "Image from python side");
        return 0;
    }
    return read_image(path, image, local_name, offset, file_size, error_code) == 0 ? 0 : -1;
}

// Scales the shorter side to `width`, in 64-bit arithmetic, and cuts the centre square. For
// example, 300 cols x 200 rows at width 224 gives 336 x 224 and x = 168 - 112 = 56, y = 0. The
// result is always width x width, so check_resized rejects it unless height equals width.
void clip_resize(const cv::Mat& src, cv::Mat& dst, int width) {
    const int64_t w = width;
    const cv::Size scaled = src.cols < src.rows
                                ? cv::Size(width, static_cast<int>(w * src.rows / src.cols))
                                : cv::Size(static_cast<int>(w * src.cols / src.rows), width);
    const cv::Mat resized = PillowResize::resize(src, scaled.width, scaled.height, kPillowBicubic);
    print_mat_info(resized, "resized with scale");
    const int x = resized.cols / 2 - width / 2;
    const int y = resized.rows / 2 - width / 2;
    // The clone makes dst own its pixels instead of viewing the temporary resized matrix.
    dst = resized(cv::Rect(x, y, width, width)).clone();
    print_mat_info(dst, "center crop");
}

// An exception is reported but not thrown on. dst is left as it was, and check_resized then
// catches the empty or wrong-sized result.
void nearest_resize(const cv::Mat& src, cv::Mat& dst, const std::wstring& path, int width, int height) {
    try {
        dst = PillowResize::resize(src, width, height, kPillowNearest);
    } catch (const std::exception& e) {
        report_failure("Pillow::resize", "Error %s : %s", safe_convert(path).c_str(), e.what());
    }
}

// Returns -1 for an empty or wrong-sized result; the caller picks the log level.
int check_resized(const cv::Mat& dst, const std::string& name, int width, int height, int level) {
    if (dst.empty()) {
        log_message(level, "Failed to resize image  %s\n", name.c_str());
        return -1;
    }
    if (dst.cols != width || dst.rows != height) {
        log_message(level, "Error: failed to resize image to size %d x %d Got instead %d x %d\n", width, height,
                    dst.cols, dst.rows);
        return -1;
    }
    return 0;
}

// Deletes a downloaded or extracted copy under the run's temporary folder.
void delete_local_copy(const std::wstring& local_name) {
    // Deletes only when delete_img is 1, the file lies under tmp_dir and the file exists. A failed
    // delete is only logged.
    if (delete_img != 1 || !is_under_folder(local_name, tmp_dir) || file_missing_w(local_name, false)) return;
    if (delete_path_w(local_name) != 0) {
        log_message(LOG_DEBUG, "Warning: Failed to delete image file %s\n", safe_convert(local_name).c_str());
    }
}

// The model kind's conversion of the resized image. 0, or non-zero with
// *error_code set.
int convert_for_model(const cv::Mat& image, const cv::Mat& resized, cv::Mat& out, image_stats& record,
                      const std::string& name, uint64_t offset, int* error_code) {
    // The branches are tried in order and the first match wins. For example, a one-channel model
    // takes the gray path even when d3 is 3.
    const int d1 = NETWORK_DIMENSIONS[1];
    const int d3 = NETWORK_DIMENSIONS[3];
    auto fail_convert = [&]() {
        log_message(LOG_WARNING, "Failed to convert image to RGB %s\n", name.c_str());
        *error_code = ERROR_FAILED_CONVERT_RGB;
        return 1;
    };
    auto fail_normalize = [&]() {
        log_message(LOG_WARNING, "Failed to normalize image %s\n", name.c_str());
        *error_code = ERROR_FAILED_NORMALIZE_IMAGE;
        return 1;
    };
    if (is_bw) {
        if (convert_to_gray_checked(resized, out, name) != 0) {
            return fail_convert();
        }
    } else if (is_ultraface_model) {
        if (convert_and_normalize(resized, out, offset, true, name) != 0) {
            return fail_convert();
        }
    } else if (is_yolo_model) {
        // Yolo works from the unresized image and returns its own code, under
        // ERROR_FAILED_TO_RESIZE.
        const int rc = preprocess_yolo_image(image, out, record, name);
        if (rc != 0) {
            log_message(LOG_ERROR, "Failed to preprocess image %s\n", name.c_str());
            *error_code = ERROR_FAILED_TO_RESIZE;
            return rc;
        }
    } else if (is_dino2_model) {
        if (image_to_blob_normalize(resized, out, offset, name) != 0) {
            return fail_normalize();
        }
    } else if (d3 == 3 || (d1 == 3 && FEATURE_LENGTH == 576)) {
        if (convert_and_normalize(resized, out, offset, false, name) != 0) {
            return fail_convert();
        }
    } else if (is_nchw) {
        if (image_to_blob_normalize(resized, out, offset, name) != 0) {
            return fail_normalize();
        }
    } else {
        // No input form fits the model: the run fails, and the image must not
        // reach the model with an empty input.
        log_message(LOG_FATAL, "Unknown work mode received for image %s\n", name.c_str());
        *error_code = ERROR_FAILED_PREPROCESSING;
        return 1;
    }
    return 0;
}

}  // namespace

// Returns 0 to go on, 1 for an invalid per-image box, -1 for conflicting settings, or what
// crop_and_save returns. "ocr" runs keep the whole image.
int apply_bounding_box(uint64_t offset, cv::Mat& image, const std::wstring& path) {
    TL_CHECK_TEXT(!image.empty(), "!image.empty()");
    if (bounding_box == "ocr") return 0;
    if (!bounding_box.empty()) {
        if (enable_bbox_crop != BBOX_GLOBAL) {
            report_failure("Invalid Argument",
                           "Error: found conflicting configuration, global bounding_box and bounding box per image. "
                           "Please run without bounding_box param\n");
            // The flag fails the whole run, not only this image.
            run_error_flag.store(1, std::memory_order_relaxed);
            return -1;
        }
        const crop_box box = global_crop_box;
        // The offset is narrowed to int for crop_and_save.
        return crop_and_save(static_cast<int>(offset), box, image, path);
    }
    if (enable_bbox_crop != BBOX_NORMAL && enable_bbox_crop != BBOX_ROTATED) return 0;
    // Run mode 3 numbers its test images from 0; in the list (and so among
    // the boxes) they follow the stored run's names.
    const uint64_t position = offset + (run_mode == RUN_NNF_SEARCH_IMAGE_DIR ? num_images : 0);
    // Stops when the box list has no entry at this position.
    TL_CHECK_CMP(bounding_box_vec.size(), >, position);
    const crop_box box = bounding_box_vec[position];
    // Only normal boxes are checked here; rotated boxes go to crop_and_save unchecked.
    if (enable_bbox_crop == BBOX_NORMAL &&
        (box.data[ROWS_Y] < 0 || box.data[COLS_X] < 0 || box.data[WIDTH] <= 0 || box.data[HEIGHT] <= 0)) {
        // Marks the run as having seen bad input and fails only this image.
        input_error_seen.store(1, std::memory_order_relaxed);
        log_message(LOG_WARNING,
                    "Found invalid bounding box for image %s. Please check bounding box file %d %d %d %d\n",
                    safe_convert(path).c_str(), box.data[ROWS_Y], box.data[COLS_X], box.data[HEIGHT],
                    box.data[WIDTH]);
        return 1;
    }
    return crop_and_save(static_cast<int>(offset), box, image, path);
}

// Returns 1 for an empty source, -1 when the result is not width x height, and otherwise the
// thumbnail writer's result.
int image_resize(const cv::Mat& src, cv::Mat& dst, const std::wstring& path, int width, int height,
                 uint64_t offset, bool thumbnail) {
    const std::string name = safe_convert(path);
    if (src.empty() || src.rows == 0 || src.cols == 0) {
        log_message(LOG_WARNING, "Found an empty image %s\n", name.c_str());
        return 1;
    }
    if (src.cols == width && src.rows == height) {
        // The clone keeps dst apart from src, which may borrow host bytes.
        dst = src.clone();
    } else if (is_clip14_model) {
        clip_resize(src, dst, width);
    } else {
        nearest_resize(src, dst, path, width, height);
    }
    if (check_resized(dst, name, width, height, LOG_DEBUG) != 0) return -1;
    // The thumbnail is made from src, the image before resizing.
    return save_thumbnails && thumbnail ? save_thumbnail(path, src, offset) : 0;
}

// Fits the image inside width x height and pads the rest with black. For example, 400 cols x 200
// rows into 224x224 has aspect 2 > 1, so it becomes 224x112 with 56 black rows above and 56 below.
int letterbox_resize(const cv::Mat& src, cv::Mat& dst, const std::wstring& path, int width, int height) {
    const std::string name = safe_convert(path);
    if (src.empty()) {
        log_message(LOG_ERROR, "Got empty image for %s\n", name.c_str());
        return -1;
    }
    const double aspect = static_cast<double>(src.cols) / src.rows;
    int new_width = width, new_height = height, top = 0, left = 0;
    if (aspect > static_cast<double>(width) / height) {
        // A very wide image still keeps one row.
        new_height = std::max(1, static_cast<int>(width / aspect));
        top = (height - new_height) / 2;
    } else {
        new_width = std::max(1, static_cast<int>(height * aspect));
        left = (width - new_width) / 2;
    }
    cv::Mat resized;
    try {
        cv::resize(src, resized, cv::Size(new_width, new_height), 0, 0, cv::INTER_CUBIC);
    } catch (const std::exception& e) {
        // After an exception, resized stays empty and the empty check below returns -1.
        report_failure("Pillow::resize", "Error %s : %s", name.c_str(), e.what());
    }
    if (resized.empty()) {
        log_message(LOG_WARNING, "Failed to resize image  %s\n", name.c_str());
        return -1;
    }
    // Any odd remainder goes to the bottom or right. For example, a new height of 111 gives top 56
    // and bottom 57.
    cv::copyMakeBorder(resized, dst, top, height - new_height - top, left, width - new_width - left,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return check_resized(dst, name, width, height, LOG_WARNING);
}

int convert_and_normalize(const cv::Mat& src, cv::Mat& dst, uint64_t offset, bool keep_bgr, const std::string& name) {
    cv::Mat bgr;
    if (!as_bgr(src, bgr)) return 1;
    if (keep_bgr) {
        // The clone keeps the in-place float conversion from writing into src, which as_bgr only
        // shares for three channels.
        dst = bgr.clone();
    } else {
        cv::cvtColor(bgr, dst, cv::COLOR_BGR2RGB);
    }
    if (offset < 5) print_mat_info(dst, "RGB");
    // The values stay 0..255; only keep_bgr scales them afterwards.
    dst.convertTo(dst, CV_32F, 1.0, 0.0);
    if (keep_bgr) {
        // (v - 127) / 128 maps 255 to 1.0 and 0 to about -0.992.
        if (normalize_image(dst, offset, 127, 127, 127, 128, 128, 128) != 0) {
            log_message(LOG_WARNING, "Failed to normalize image %s\n", name.c_str());
            return 1;
        }
        if (offset < 5) print_tensor_stats(dst.ptr<float>(), "minmax", 0, float_count(dst, model_input_floats()));
    }
    // The size is checked after conversion, against the model's rows and columns for NCHW or NHWC.
    if (dst.rows != expected_rows() || dst.cols != expected_cols()) {
        log_message(LOG_WARNING, "Failed to resize image %s %d %d %d %d\n", name.c_str(), dst.rows, dst.cols,
                    expected_rows(), expected_cols());
        return 1;
    }
    return 0;
}

int convert_to_gray_checked(const cv::Mat& src, cv::Mat& dst, const std::string& name) {
    cv::Mat gray;
    if (src.channels() == 1) {
        gray = src;
    } else if (src.channels() == 3 || src.channels() == 4) {
        cv::cvtColor(src, gray, cv::COLOR_BGR2GRAY);
    } else {
        return 1;
    }
    gray.convertTo(dst, CV_32F, 1.0, 0.0);
    // Rows and columns are checked apart so the log shows the side that differs.
    if (dst.rows != expected_rows()) {
        log_message(LOG_WARNING, "Failed to resize image %s %d %d\n", name.c_str(), dst.rows, expected_rows());
        return 1;
    }
    if (dst.cols != expected_cols()) {
        log_message(LOG_WARNING, "Failed to resize image %s %d %d\n", name.c_str(), dst.cols, expected_cols());
        return 1;
    }
    return 0;
}

int normalize_image(cv::Mat& image, uint64_t offset, float mean0, float mean1, float mean2, float stdv0, float stdv1,
                    float stdv2) {
    // Any type but CV_32FC3 returns 1 and leaves the image unchanged.
    if (image.type() != CV_32FC3) return 1;
    // Row pointers are taken one row at a time, so non-continuous images such as crops work too.
    for (int y = 0; y < image.rows; ++y) {
        cv::Vec3f* row = image.ptr<cv::Vec3f>(y);
        for (int x = 0; x < image.cols; ++x) {
            row[x][0] = (row[x][0] - mean0) / stdv0;
            row[x][1] = (row[x][1] - mean1) / stdv1;
            row[x][2] = (row[x][2] - mean2) / stdv2;
        }
    }
    // The print reads flat floats from the start of the matrix, so it runs only on continuous
    // images.
    if (offset < 5 && image.isContinuous()) {
        print_float_vector(image.ptr<float>(), "1st normalization", 0, float_count(image, 5));
    }
    return 0;
}

int image_to_blob_normalize(const cv::Mat& src, cv::Mat& dst, uint64_t offset, const std::string& name) {
    cv::Mat bgr;
    if (src.empty() || !as_bgr(src, bgr)) {
        log_message(LOG_WARNING, "Failed on empty image %s\n", name.c_str());
        return 1;
    }
    cv::Mat scaled;
    // The minimum and maximum are taken over all pixels and channels together. For example, values
    // 10..250 map 10 to 0, 130 to 0.5 and 250 to 1.
    cv::normalize(bgr, scaled, 0.0, 1.0, cv::NORM_MINMAX, CV_32F);
    const int shown = float_count(scaled, model_input_floats());
    if (offset < 5) {
        print_mat_values(scaled, "normalized", kPrintedRows, kPrintedValues, false);
        print_tensor_stats(scaled.ptr<float>(), "blob", 0, shown);
    }
    // Channels are reordered only after scaling; the joint min-max does not depend on channel
    // order.
    cv::cvtColor(scaled, dst, cv::COLOR_BGR2RGB);
    if (offset < 5) {
        print_mat_values(dst, "RGB", kPrintedRows, kPrintedValues, false);
        print_float_vector(dst.ptr<float>(), "BGR2RGB", 0, float_count(dst, 5));
        print_tensor_stats(dst.ptr<float>(), "BGR2RGB", 0, shown);
    }
    // dst is three-channel float here by construction, so normalize_image cannot fail on type.
    TL_CHECK_TEXT(normalize_image(dst, offset, mean_r, mean_g, mean_b, stdv_r, stdv_g, stdv_b) == 0,
                  "normalize_image(blob, offset, mean_r, mean_g, mean_b, stdv_r, stdv_g, stdv_b) == 0");
    // Unlike the prints above, this one is not limited to offsets below 5.
    print_mat_values(dst, "clip normalized", kPrintedRows, kPrintedValues, false);
    return 0;
}

int preprocess_image(const std::wstring& path, cv::Mat& out, const uint8_t* buffer, size_t buffer_size,
                     image_stats& record, uint64_t offset, int* error_code, const cv::Mat* given,
                     int64_t* file_size) {
    const std::string name = safe_convert(path);
    int64_t unused_size = 0;
    // A null file_size is pointed at a local 0, so the later read and write need no null check.
    if (!file_size) file_size = &unused_size;
    // Declared before the image, so the budget share is given back after its pixels.
    struct image_done {
        ~image_done() { release_decoded_image(); }
    } done;
    cv::Mat image;
    std::wstring local_name;
    int rc = load_source(path, buffer, buffer_size, given, image, local_name, offset, file_size, error_code);
    // The code from load_source is passed on unchanged, including -1 from a failed read.
    if (rc != 0) return rc;

    rc = apply_bounding_box(offset, image, path);
    if (rc != 0) {
        *error_code = ERROR_BAD_BOUNDING_BOX;
        return rc;
    }
    record.width = image.cols;
    record.height = image.rows;
    record.file_size = *file_size;

    const int width = NETWORK_IMAGE_WIDTH, height = NETWORK_IMAGE_HEIGHT;
    // Statistics are taken on the image as read only when it is smaller than the network size on
    // both sides. For example, 100x80 for a 224x224 model; larger images get them after resizing.
    if (run_stats && image.cols < width && image.rows < height) {
        rc = compute_image_stats(record, image, name, error_code, offset);
        if (rc != 0) return rc;
    }

    const bool ocr = bounding_box == "ocr";
    cv::Mat resized;
    if (ocr) {
        // The clone makes out own its pixels, since a buffer source only borrows them.
        out = image.clone();
        resized = out;
    } else if (is_yolo_model) {
        // Yolo images are not resized here; convert_for_model gives the original image to the yolo
        // step.
        resized = image;
    } else {
        try {
            // A given image (an augmented copy, a query) has no thumbnail of its own.
            rc = image_resize(image, resized, path, width, height, offset, given == nullptr);
        } catch (const std::exception& e) {
            log_message(LOG_WARNING, "Failed to resize image %s with error %s\n", name.c_str(), e.what());
            *error_code = ERROR_FAILED_TO_RESIZE;
            return 1;
        }
        if (rc != 0) {
            *error_code = ERROR_FAILED_TO_RESIZE;
            return rc;
        }
    }
    // stats_done is set by the histogram step, so this second pass runs only when the first did
    // not.
    if (run_stats && !record.stats_done) {
        rc = compute_image_stats(record, resized, name, error_code, offset);
        if (rc != 0) return rc;
    }
    if (offset < 5) print_mat_info(resized, "resized " + std::to_string(width));
    // "ocr" runs end before conversion and keep any local copy.
    if (ocr) return 0;

    rc = convert_for_model(image, resized, out, record, name, offset, error_code);
    if (rc != 0) return rc;
    // The local copy is deleted only after the image succeeds; a failed image keeps it.
    delete_local_copy(local_name);
    return 0;
}

}  // namespace tarnlow
