#include "inference/inference.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include <opencv2/dnn.hpp>

#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/threading.h"
#include "image/image_to_blob.h"
#include "inference/face_detector.h"
#include "inference/ort.h"
#include "inference/text_recognition.h"
#include "inference/yolo_detector.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

constexpr int64_t kDiagnosticImages = 5;  // images below this offset are logged

// The model's input as declared: N, d1, d2, d3.
int64_t dim(int i) { return NETWORK_DIMENSIONS[i]; }

// Pixels of one input channel (H x W).
int64_t channel_pixels() { return is_nchw ? dim(2) * dim(3) : dim(1) * dim(2); }

int model_channels() { return static_cast<int>(is_nchw ? dim(1) : dim(3)); }

// Stands in for a failed image so the rest of its slice still runs: the type
// a prepared image has (float, the model's channel count), all zero. Its row
// is never copied, since the image is already marked. Not Mat::zeros: OpenCV
// creates its matrix-expression operators on first use without a barrier,
// and two workers' first uses race.
cv::Mat substitute_image() {
    return cv::Mat(NETWORK_IMAGE_HEIGHT, NETWORK_IMAGE_WIDTH, CV_32FC(std::max(1, model_channels())),
                   cv::Scalar::all(0));
}

std::string bad_list_name(const std::string& filename) {
    std::string name = hide_url_credentials(filename);
    if (shorten_filenames && !input_dir.empty()) {
        const std::string folder = safe_convert(input_dir) + "/";
        if (name.compare(0, folder.size(), folder) == 0) name.erase(0, folder.size());
    }
    csv_quote(name);
    return name;
}

enum class MarkResult { kMarked, kAlreadyBad, kNoBit, kNoList };

// Caller holds log_mutex.
MarkResult mark_locked(int32_t error_code, const std::string& filename, int64_t offset, std::vector<bool>& bits,
                       int64_t file_size, bool skip_marked) {
    if (offset < 0 || static_cast<uint64_t>(offset) >= bits.size()) return MarkResult::kNoBit;
    if (skip_marked && bits[static_cast<size_t>(offset)]) return MarkResult::kAlreadyBad;
    bits[static_cast<size_t>(offset)] = true;
    if (!fbad) return MarkResult::kNoList;
    write_text_line(fbad, std::to_string(offset) + "," + bad_list_name(filename) + "," + error_code_name(error_code) +
                              "," + std::to_string(file_size));
    std::fflush(fbad);  // the list survives a crash of the host
    return MarkResult::kMarked;
}

// Checks are reported after log_mutex is released: a report appends to the
// log, which takes it again.
int report_mark(MarkResult result, int64_t offset, size_t bits) {
    if (result == MarkResult::kNoBit) {
        assertion_failed_cmp("offset", "<", "pbad_files.size()", static_cast<double>(offset),
                             static_cast<double>(bits), __FILE__, __LINE__);
        return 1;
    }
    // The search service keeps no bad-file list: its query's bit is all it needs.
    if (result == MarkResult::kNoList && run_mode != RUN_SEARCH) {
        assertion_failed("fbad", __FILE__, __LINE__);
        return 1;
    }
    return 0;
}

// What the per-image preparation leaves for the model run.
struct prepared_slice {
    std::vector<cv::Mat> images;
    std::vector<int64_t> file_sizes;  // bytes, per slice image, for later marks
    std::vector<cv::Size> sizes;      // the loaded images (after the box step), for the detectors
    size_t failed = 0;                // images replaced by the substitute
};

bool is_detector() { return is_yolo_model || is_ultraface_model; }

uint64_t progress_total() {
    return run_mode == RUN_NNF_SEARCH_IMAGE_DIR && num_images_test > 0 ? num_images_test
                                                                       : num_images + num_images_test;
}

// Prepares one image into `image`. On failure the image is marked and the
// code of the mark is returned; 0 when it is ready for the model.
int prepare_one(int32_t id, const std::wstring& filename, const std::wstring& full_filename, int64_t offset,
                std::vector<bool>& bits, image_stats& record, cv::Mat& image, int64_t& file_size) {
    int error_code = 0;
    int64_t size = 0;
    int ret = 0;
    bool crashed = false;
    std::string crash;
    try {
        ret = preprocess_image(filename, image, nullptr, 0, record, static_cast<uint64_t>(offset), &error_code,
                               nullptr, &size);
    } catch (const std::exception& e) {
        crashed = true;
        crash = e.what();
        error_code = ERROR_IMAGE_OPENCV_CRASH;
    }
    file_size = size;
    if (crashed || ret != 0 || image.empty()) {
        if (error_code == SUCCESS) error_code = ERROR_UNKNOWN_ERROR;  // a bad row never says SUCCESS
        const std::string full_name = safe_convert(full_filename);
        mark_image_bad(error_code, safe_convert(filename), full_name, offset, bits, size);
        if (crashed) {
            log_message(LOG_WARNING, "Image to blob %s failed id %d %s\n", full_name.c_str(), id, crash.c_str());
        }
        return error_code;
    }
    if (bounding_box == "ocr") return 0;  // text recognition takes the image at its own size
    const int64_t pixels = static_cast<int64_t>(image.rows) * image.cols;
    if (pixels != channel_pixels()) {
        const std::string name = safe_convert(filename);
        log_message(LOG_ERROR, "Failed to convert image %s to blob proc image size %d single image dim %d\n",
                    name.c_str(), static_cast<int>(pixels),
                    static_cast<int>(is_nchw ? dim(1) * dim(2) * dim(3) : dim(1) * dim(2)));
        input_error_seen.store(1, std::memory_order_relaxed);
        mark_image_bad(ERROR_FAILED_PREPROCESSING, name, safe_convert(full_filename), offset, bits, size);
        return ERROR_FAILED_PREPROCESSING;
    }
    return 0;
}

// An "ocr" run: each image of the slice, as read, goes to text recognition
// instead of the model; an image that the tool failed on is marked bad.
int recognise_text(int32_t id, const std::vector<std::wstring>& filename,
                   const std::vector<std::wstring>& full_filename, const std::vector<int64_t>& offset,
                   const std::vector<int64_t>& orig_offset, std::vector<bool>& bits, uint64_t start, uint64_t end) {
    int ret = 0;
    for (uint64_t i = start; i < end; i++) {
        image_stats record;
        init_image_stats(record);
        cv::Mat image;
        int64_t file_size = 0;
        if (prepare_one(id, filename[i], full_filename[i], offset[i], bits, record, image, file_size) != 0) {
            ret = 1;
            continue;
        }
        int status = 1;
        try {
            status = run_paddle_ocr(filename[i], image, static_cast<int>(i), id);
        } catch (const std::exception& e) {
            log_message(LOG_ERROR, "Text recognition of %s failed: %s\n", safe_convert(full_filename[i]).c_str(),
                        e.what());
        }
        if (status != 0) {
            mark_image_bad(ERROR_UNKNOWN_ERROR, safe_convert(filename[i]), safe_convert(full_filename[i]), offset[i],
                           bits, file_size);
            ret = 1;
        }
        advance_progress(offset[i], orig_offset[i], false);
    }
    return ret;
}

// Every image of the slice prepared (a failed one replaced by the
// substitute) and its statistics stored. 1 when the slice must end (a check failed, or the one image of a
// one-image batch failed).
int prepare_images(int32_t id, const std::vector<std::wstring>& filename,
                   const std::vector<std::wstring>& full_filename, const std::vector<int64_t>& offset,
                   const std::vector<int64_t>& orig_offset, std::vector<bool>& bits, uint64_t start, uint64_t end,
                   std::vector<image_stats>* stats_vec, bool in_archive, prepared_slice& out) {
    for (uint64_t i = start; i < end; i++) {
        TL_CHECK_CMP(i, <, orig_offset.size());
        TL_CHECK_CMP(i, <, offset.size());
        image_stats record;
        init_image_stats(record);
        cv::Mat image;
        int64_t file_size = 0;
        if (prepare_one(id, filename[i], full_filename[i], offset[i], bits, record, image, file_size) != 0) {
            if (BATCH_SIZE == 1) return 1;
            image = substitute_image();
            out.failed++;
        }
        if (run_stats) {
            TL_CHECK_TEXT(stats_vec != nullptr, "pimage_stats_vec");
            const uint64_t current_offset = static_cast<uint64_t>(offset[i]);
            TL_CHECK_CMP(current_offset, <, stats_vec->size());
            (*stats_vec)[current_offset] = record;
        }
        if (run_stats_only) continue;
        out.images.push_back(std::move(image));
        out.file_sizes.push_back(file_size);
        out.sizes.emplace_back(record.width, record.height);
        advance_progress(offset[i], orig_offset[i], in_archive);
    }
    return 0;
}

// The input tensor's memory: one image interleaved (NHWC, 3 channels), else
// N x C x H x W planes. 1 after a failed check.
int build_blob(const std::vector<cv::Mat>& images, cv::Mat& blob, std::vector<int64_t>& shape) {
    const int64_t n = static_cast<int64_t>(images.size());
    const cv::Mat& first = images[0];
    if (!is_nchw && dim(3) == 3) {
        TL_CHECK_CMP(BATCH_SIZE, ==, 1);
        TL_CHECK_CMP(first.size().width, ==, NETWORK_IMAGE_WIDTH);
        TL_CHECK_CMP(first.size().height, ==, NETWORK_IMAGE_HEIGHT);
        blob = first.isContinuous() ? first : first.clone();
        shape = {n, first.rows, first.cols, first.channels()};
        return 0;
    }
    blob = cv::dnn::blobFromImages(images, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
    // One channel: N x 1 x H x W holds the same bytes as N x H x W x 1.
    shape = is_nchw ? std::vector<int64_t>{n, first.channels(), first.rows, first.cols}
                    : std::vector<int64_t>{n, first.rows, first.cols, first.channels()};
    return 0;
}

// The one image of a detector's slice.
struct detector_image {
    const std::wstring& path;
    const std::wstring& full_filename;
    int64_t offset;
    std::vector<bool>& bits;
    int64_t file_size;
    cv::Size loaded;  // the image as read (after the box step)
};

// A detector output value that is not a finite number is no confidence or
// box: the image is marked bad and none of its detections is written. 1.
int refuse_non_finite_output(float value, const detector_image& target) {
    const std::string name = safe_convert(target.path);
    log_message(LOG_WARNING, "Detector output %f is not a finite number for image %s\n", static_cast<double>(value),
                name.c_str());
    mark_image_bad(ERROR_FEATURE_VAL_OUT_OF_RANGE, name, safe_convert(target.full_filename), target.offset,
                   target.bits, target.file_size);
    return 1;
}

// The slice's first image through the YOLO model (the worker's buffer
// holds the output), its detections cut from the image file. 1 after a
// failed check, when the crops could not be written, or when the output was
// refused.
int run_yolo_detector(int32_t id, const cv::Mat& image, const detector_image& target) {
    TL_CHECK_CMP_AS(dim(1), ==, 3, "NETWORK_DIMENSIONS[1]", "3");
    TL_CHECK_TEXT(buffer.count() > 0, "buffer");
    float* values = buffer[static_cast<size_t>(id)];
    TL_CHECK_TEXT(values != nullptr, "buffer[id]");
    const int rows = static_cast<int>(dim(2)), cols = static_cast<int>(dim(3));
    TL_CHECK_TEXT(image.type() == CV_32FC3 && image.rows == rows && image.cols == cols, "input_buf");
    cv::Mat blob(3 * rows, cols, CV_32F);
    log_message(LOG_DEBUG, "Created an input blob of size %d %d\n", rows, cols);
    print_mat_info(image, "before resized");
    YOLODetector::resized2blob(image, blob.ptr<float>());
    const int plane = rows * cols;
    print_float_vector(blob.ptr<float>(), "yolo::resized2blob", 0, 6);
    print_float_vector(blob.ptr<float>() + (3 * plane) / 2, "yolo::resized2blob_middle", 0, 6);
    print_float_vector(blob.ptr<float>() + 3 * plane - 6, "yolo::resized2blob_end", 0, 6);

    // One image: a dynamic batch dimension is 1.
    const std::vector<int64_t> shape = {1, NETWORK_OUTPUT_DIMENSIONS[1], NETWORK_OUTPUT_DIMENSIONS[2]};
    TL_CHECK_CMP(static_cast<uint64_t>(shape[1] * shape[2]), <=, buffer.floats_each());
    run_session(psession.get(), model_input_name.c_str(), tensor_ref{blob.ptr<float>(), {1, 3, rows, cols}},
                {model_output_name.c_str()}, {tensor_ref{values, shape}});
    const std::optional<float> bad =
        first_non_finite_yolo_value(values, shape[1], shape[2], YOLODetector::CONFIDENCE_THRESHOLD);
    if (bad) return refuse_non_finite_output(*bad, target);
    std::vector<yolo_detection> detections;
    YOLODetector::decode_yolo_output(detections, cv::Size(cols, rows), target.loaded, values, shape,
                                     YOLODetector::CONFIDENCE_THRESHOLD, YOLODetector::OVERLAP_THRESHOLD);
    if (YOLODetector::save_yolo_crops(target.path, static_cast<uint64_t>(target.offset), detections) != 0) {
        assertion_failed("YOLODetector::save_yolo_crops(filename[0], offset[0], detections) == 0", __FILE__,
                         __LINE__);
        return 1;
    }
    return 0;
}

// The slice's first image through the face detector: "scores" (priors x 2)
// and then "boxes" (priors x 4) in the worker's buffer. A face that cannot
// be cut fails neither the image nor the slice; a refused output fails both.
int run_face_detector(int32_t id, cv::Mat& blob, const std::vector<int64_t>& shape, const cv::Mat& image,
                      const detector_image& target) {
    float* values = buffer[static_cast<size_t>(id)];
    TL_CHECK_TEXT(values != nullptr, "values != NULL");
    const int64_t priors = NETWORK_OUTPUT_DIMENSIONS[1];
    TL_CHECK_CMP(static_cast<uint64_t>(priors) * 6, <=, buffer.floats_each());
    std::fill(values, values + priors * 6, 0.0f);
    float* boxes = values + priors * 2;
    run_session(psession.get(), model_input_name.c_str(), tensor_ref{blob.ptr<float>(), shape},
                {"scores", "boxes"}, {tensor_ref{values, {1, priors, 2}}, tensor_ref{boxes, {1, priors, 4}}});
    print_float_vector(values, "output 1 from tensor", 0, 6);
    print_float_vector(values + priors * 2 - 6, "output 1 tensor end", 0, 6);
    print_float_vector(boxes, "output 2 tensor", 0, 6);
    print_float_vector(boxes + priors * 4 - 6, "output 2 tensor end", 0, 6);
    const std::optional<float> bad = first_non_finite_face_value(values, priors, static_cast<double>(FACE_THRESHOLD));
    if (bad) return refuse_non_finite_output(*bad, target);
    std::vector<cv::Vec4i> faces;
    std::vector<float> probabilities;
    face_detect_and_crop(values, priors, image, faces, probabilities, target.path,
                         static_cast<uint64_t>(target.offset), target.loaded.width, target.loaded.height);
    return 0;
}

// The verbose diagnostics of a copied row.
void print_row(const float* row, int64_t offset, uint8_t is_test, bool first_of_slice, const float* matrix) {
    print_float_vector(row, "output_tensor", static_cast<int>(offset), 10);
    if (FEATURE_LENGTH >= 4) {
        print_float_vector(row + FEATURE_LENGTH - 4, "output_tensor_end", static_cast<int>(offset), 4);
    }
    if (!first_of_slice) return;
    log_message(LOG_DEBUG, "Quad array %p %llu start_offset %llu \n", static_cast<const void*>(matrix),
                static_cast<unsigned long long>(offset), 0ULL);
    print_float_vector(row, "features", static_cast<int>(offset), 4);
    log_message(LOG_DEBUG, "Finished inference fine %llu (test %i)!!\n", static_cast<unsigned long long>(offset),
                static_cast<int>(is_test));
}

bool all_zero(const float* row, uint64_t length) {
    return std::all_of(row, row + length, [](float v) { return v == 0.0f; });
}

// First value outside [MIN_FEATURE_ALLOWED_VAL, MAX_FEATURE_ALLOWED_VAL),
// NaN and infinities included (whatever the range settings say): such a
// row would poison every distance it enters.
const float* first_out_of_range(const float* row, uint64_t length) {
    return std::find_if(row, row + length, [](float v) { return !feature_value_allowed(v); });
}

// The bits of the slice's images, read under log_mutex (other workers set
// bits that share their machine words).
std::vector<char> slice_bits(const std::vector<bool>& bits, const std::vector<uint64_t>& index) {
    std::vector<char> out(index.size(), 0);
    std::lock_guard<std::mutex> lock(log_mutex);
    for (size_t k = 0; k < index.size(); k++) out[k] = index[k] < bits.size() && bits[index[k]];
    return out;
}

// Output row j of the buffer goes to matrix row offset[start + j]. An
// all-zero row is copied and its image marked; a row out of range is not
// copied, its image is marked, and the result is 1.
int copy_rows(const float* values, const std::vector<std::wstring>& filename,
              const std::vector<std::wstring>& full_filename, const std::vector<int64_t>& offset, float* pquad_array,
              std::vector<bool>& bits, uint8_t is_test, uint64_t start, uint64_t end,
              const std::vector<int64_t>& file_sizes, bool in_archive) {
    TL_CHECK_TEXT(pquad_array != nullptr, "pquad_array!= NULL");
    TL_CHECK_CMP(start, <, offset.size());
    const uint64_t per_image = in_archive ? 1 : rows_per_image();
    std::vector<uint64_t> bit_index;
    for (uint64_t i = start; i < end; i++) bit_index.push_back(static_cast<uint64_t>(offset[i]) / per_image);
    const std::vector<char> bad = slice_bits(bits, bit_index);

    int ret = 0;
    for (uint64_t i = start; i < end; i++) {
        const uint64_t j = i - start;
        const uint64_t actual_image_index = bit_index[j];
        TL_CHECK_CMP(bits.size(), >, actual_image_index);
        if (bad[j]) continue;
        const uint64_t absolute_offset = static_cast<uint64_t>(offset[i]);
        float* target = pquad_array + absolute_offset * FEATURE_LENGTH;
        if (target[0] != 0) {  // each row is written once per run
            assertion_failed_cmp("pquad_array[absolute_offset*FEATURE_LENGTH]", "==", "0", target[0], 0, __FILE__,
                                 __LINE__);
            return 1;
        }
        const float* row = values + j * FEATURE_LENGTH;
        // Marks take the image's bit: with augmentations a row is not an image.
        const int64_t image = static_cast<int64_t>(actual_image_index);
        if (all_zero(row, FEATURE_LENGTH)) {
            mark_image_bad(ERROR_ZERO_FEATURE_VECTOR, safe_convert(filename[i]), safe_convert(full_filename[i]),
                           image, bits, file_sizes[j]);
        } else if (const float* v = first_out_of_range(row, FEATURE_LENGTH); v != row + FEATURE_LENGTH) {
            const std::string name = safe_convert(filename[i]);
            log_message(LOG_WARNING, verbose ? "Image feature outside range %f [%f = %f] %s marking image as bad.\n"
                                             : "Image feature outside range %f [%f = %f] %s\n",
                        static_cast<double>(*v), static_cast<double>(MIN_FEATURE_ALLOWED_VAL),
                        static_cast<double>(MAX_FEATURE_ALLOWED_VAL), name.c_str());
            mark_image_bad(ERROR_FEATURE_VAL_OUT_OF_RANGE, name, safe_convert(full_filename[i]), image, bits,
                           file_sizes[j]);
            ret = 1;
            continue;
        }
        std::memcpy(target, row, FEATURE_LENGTH * sizeof(float));
        if (verbose && offset[i] < kDiagnosticImages) print_row(row, offset[i], is_test, i == 0, pquad_array);
    }
    return ret;
}

}  // namespace

void advance_progress(int64_t offset, int64_t orig_offset, bool in_archive) {
    const int64_t step = std::max<int64_t>(1, UPDATE_PROGRESS_BAR_EVERY_IMAGE);
    const bool due = in_archive ? (orig_offset % step == 0 && offset == 0) : offset % step == 0;
    if (due) report_progress(static_cast<int>(progress_total()));
}

int mark_image_bad(int32_t error_code, const std::string& filename, const std::string& full_filename, int64_t offset,
                   std::vector<bool>& pbad_files, int64_t file_size) {
    log_message(LOG_DEBUG, "Marking image %llu %s as bad %s %s\n", static_cast<unsigned long long>(offset),
                filename.c_str(), full_filename.c_str(), error_code_name(error_code));
    MarkResult result;
    size_t bits = 0;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        result = mark_locked(error_code, filename, offset, pbad_files, file_size, false);
        bits = pbad_files.size();
    }
    return report_mark(result, offset, bits);
}

int mark_slice_bad(int32_t error_code, const std::vector<std::wstring>& filename,
                   const std::vector<std::wstring>& full_filename, const std::vector<int64_t>& offset,
                   std::vector<bool>& pbad_files, uint64_t start, uint64_t end) {
    int ret = 0;
    for (uint64_t i = start; i < end && i < filename.size() && i < offset.size(); i++) {
        const std::string name = safe_convert(filename[i]);
        MarkResult result;
        size_t bits = 0;
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            result = mark_locked(error_code, name, offset[i], pbad_files, 0, true);
            bits = pbad_files.size();
        }
        if (result == MarkResult::kMarked) {
            log_message(LOG_DEBUG, "Marking image %llu %s as bad %s %s\n", static_cast<unsigned long long>(offset[i]),
                        name.c_str(), i < full_filename.size() ? safe_convert(full_filename[i]).c_str() : "",
                        error_code_name(error_code));
        }
        ret |= report_mark(result, offset[i], bits);
    }
    return ret;
}

uint64_t count_good_images(const std::vector<bool>& pbad_files, const std::vector<int64_t>& offset, uint64_t start,
                           uint64_t end) {
    std::vector<uint64_t> index;
    for (uint64_t i = start; i < end; ++i) index.push_back(static_cast<uint64_t>(offset[i]));
    const std::vector<char> bad = slice_bits(pbad_files, index);
    return static_cast<uint64_t>(std::count(bad.begin(), bad.end(), 0));
}

int run_inference_batch(int32_t id, const std::vector<std::wstring>& filename,
                        const std::vector<std::wstring>& full_filename, const std::vector<int64_t>& offset,
                        const std::vector<int64_t>& orig_offset, float* pquad_array, std::vector<bool>& pbad_files,
                        uint8_t is_test, uint64_t start_offset, uint64_t end_offset, std::vector<cv::Mat>* matrices,
                        std::vector<image_stats>* pimage_stats_vec, bool in_archive) {
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;
    const uint64_t n = filename.size();
    TL_CHECK_CMP(pbad_files.size(), >, 0);
    TL_CHECK_CMP(n, >, 0);
    if (!in_archive) TL_CHECK_CMP(n, <=, static_cast<uint64_t>(BATCH_SIZE));
    const bool text_run = bounding_box == "ocr";  // no model run, no matrix
    if (!is_detector() && !text_run) TL_CHECK_TEXT(pquad_array != nullptr, "pquad_array");
    TL_CHECK_CMP(n, ==, full_filename.size());
    TL_CHECK_CMP(offset.size(), ==, n);
    TL_CHECK_CMP(orig_offset.size(), ==, n);

    const uint64_t start = start_offset;
    const uint64_t end = start_offset == 0 && end_offset == 0 ? n : end_offset;
    TL_CHECK_CMP(end, <=, n);
    const int64_t actual_n = static_cast<int64_t>(end) - static_cast<int64_t>(start);
    TL_CHECK_CMP(actual_n, >, 0);
    if (text_run) return recognise_text(id, filename, full_filename, offset, orig_offset, pbad_files, start, end);
    const int64_t single_img_dim = dim(1) * dim(2) * dim(3);
    TL_CHECK_CMP(single_img_dim, >, 0);

    prepared_slice slice;
    if (matrices) {
        slice.images = *matrices;
        slice.file_sizes.assign(slice.images.size(), 0);
        for (const cv::Mat& image : slice.images) slice.sizes.push_back(image.size());
    } else {
        if (prepare_images(id, filename, full_filename, offset, orig_offset, pbad_files, start, end,
                           pimage_stats_vec, in_archive, slice) != 0) {
            return 1;
        }
        if (run_stats_only) return 0;
    }
    TL_CHECK_CMP(slice.images.size(), >, 0);
    TL_CHECK_CMP(static_cast<int64_t>(slice.images.size()), ==, actual_n);
    // Every image already marked: no row would be copied.
    if (slice.failed == slice.images.size()) return 0;
    // Detectors take one image per batch (BATCH_SIZE is 1 for them).
    if (is_detector()) TL_CHECK_CMP(actual_n, ==, 1);
    const detector_image target{filename[start], full_filename[start], offset[start], pbad_files,
                                slice.file_sizes[0], slice.sizes[0]};
    if (is_yolo_model) return run_yolo_detector(id, slice.images[0], target);

    cv::Mat blob;
    std::vector<int64_t> shape;
    if (build_blob(slice.images, blob, shape) != 0) return 1;
    if (verbose && offset[start] < kDiagnosticImages) print_float_vector(blob.ptr<float>(), "", 0, 10);
    if (is_ultraface_model) {
        return run_face_detector(id, blob, shape, slice.images[0], target);
    }

    const auto began = std::chrono::steady_clock::now();
    float* values = io_binding ? nullptr : buffer[static_cast<size_t>(id)];
    TL_CHECK_TEXT(values != nullptr, "values != NULL");
    const uint64_t output_values = static_cast<uint64_t>(actual_n) * FEATURE_LENGTH;
    TL_CHECK_CMP(output_values, <=, buffer.floats_each());
    std::fill(values, values + output_values, 0.0f);
    run_session(psession.get(), model_input_name.c_str(), tensor_ref{blob.ptr<float>(), shape},
                {model_output_name.c_str()}, {tensor_ref{values, {actual_n, static_cast<int64_t>(FEATURE_LENGTH)}}});
    if (offset[start] < kDiagnosticImages) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        log_message(LOG_DEBUG, "Inner inference took %lld (test? %i)\n", static_cast<long long>(ms.count()),
                    static_cast<int>(is_test));
    }
    TL_CHECK_CMP(start, <, end);
    return copy_rows(values, filename, full_filename, offset, pquad_array, pbad_files, is_test, start, end,
                     slice.file_sizes, in_archive);
}

}  // namespace tarnlow
