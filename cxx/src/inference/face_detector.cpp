/*
 * Turns one face detector's output buffer into face crops. The buffer holds P rows of two scores
 * followed by P rows of four box corners. check_face_model_shapes checks that the model has this
 * layout and that it fits the buffer, and first_non_finite_face_value screens the values.
 * face_detect_and_crop copies both parts into matrices, and filter_face_candidates keeps the
 * priors whose face score is above the threshold. face_nms orders those by score, suppresses
 * overlapping ones and scales the survivors by image width and height into pixels. Each kept face
 * is squared and clipped to the image. When crops are saved, it is cut from the image read again
 * by path and written with its rows.
 */
#include "inference/face_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "image/crop_rows.h"
#include "image/crop_writer.h"
#include "image/image_reader.h"
#include "inference/detected_box.h"
#include "inference/ort.h"

namespace tarnlow {
namespace {

constexpr int kScoreColumns = 2;  // background, face
constexpr int kBoxColumns = 4;    // x1, y1, x2, y2
// Added to each union, so two empty boxes give an overlap ratio of 0 instead of 0 / 0.
constexpr float kIouEps = 1e-5f;
constexpr int kCandidateSize = 200;  // passed on, not used
constexpr int kPrintedRows = 3;
constexpr int kPrintedValues = 4;
constexpr int kPrintedCandidates = 9;
// Suppression rounds whose boxes and overlaps a verbose run shows; a model
// whose every prior is a candidate has as many rounds as priors.
constexpr int kPrintedRounds = 3;

// "subset_boxes:" and at most 9 candidate rows, on standard output.
void print_subset_boxes(const cv::Mat& boxes) {
    // Prints nothing unless verbose. Otherwise it builds the whole block in one string and writes
    // it with a single fputs.
    if (!verbose) return;
    std::string text = "subset_boxes:\n";
    char value[32];
    for (int r = 0; r < std::min(boxes.rows, kPrintedCandidates); ++r) {
        text += "[";
        for (int c = 0; c < std::min(boxes.cols, kPrintedValues); ++c) {
            std::snprintf(value, sizeof value, "%s%.4e", c > 0 ? ", " : "", static_cast<double>(boxes.at<float>(r, c)));
            text += value;
        }
        text += "]\n";
    }
    std::fputs(text.c_str(), stdout);
}

}  // namespace

int check_face_model_shapes(const std::vector<int64_t>& input, const std::vector<int64_t>& scores,
                            const std::vector<int64_t>& boxes, uint64_t buffer_floats) {
    // The input batch must be 1 or dynamic; an empty input shape is reported as batch 0.
    if (input.empty() || !fixed_batch_of_one(input[0])) {
        report_failure("ORT", "Error: face detector input batch dimension %lld is not 1\n",
                       input.empty() ? 0LL : static_cast<long long>(input[0]));
        return 1;
    }
    // Scores must be [1 or -1, P, 2] and boxes [1 or -1, P, 4], with the same positive P, which is
    // the layout face_detect_and_crop reads from the buffer.
    const bool layout = scores.size() == 3 && boxes.size() == 3 && fixed_batch_of_one(scores[0]) &&
                        fixed_batch_of_one(boxes[0]) && scores[1] > 0 && boxes[1] == scores[1] &&
                        scores[2] == kScoreColumns && boxes[2] == kBoxColumns;
    if (!layout) {
        report_failure("ORT",
                       "Error: face detector outputs scores %s and boxes %s do not match the expected [1, P, 2] and "
                       "[1, P, 4]\n",
                       shape_text(scores).c_str(), shape_text(boxes).c_str());
        return 1;
    }
    const uint64_t priors = static_cast<uint64_t>(scores[1]);
    // All P x 6 floats must fit the buffer, and dividing avoids an overflowing multiplication.
    // Example: a 1000-float buffer allows at most 166 priors.
    if (priors > buffer_floats / (kScoreColumns + kBoxColumns)) {
        report_failure("ORT", "Error: face detector has %llu candidate boxes, at most %llu are supported\n",
                       static_cast<unsigned long long>(priors),
                       static_cast<unsigned long long>(buffer_floats / (kScoreColumns + kBoxColumns)));
        return 1;
    }
    return 0;
}

std::optional<float> first_non_finite_face_value(const float* outputs, int64_t priors, double probability_threshold) {
    // The box values start right after all P score rows.
    const float* boxes = outputs + priors * kScoreColumns;
    for (int64_t k = 0; k < priors; ++k) {
        // Column 1 of each score row is the face probability, and every probability is checked. A
        // prior's box is checked only when its probability passes the threshold, using the same
        // strict test filter_face_candidates applies. The returned value is the offending value
        // itself.
        const float p = outputs[k * kScoreColumns + 1];
        if (!std::isfinite(p)) return p;
        // Written as not (threshold < p), so a probability equal to the threshold, or a failed
        // comparison, skips the box.
        if (!(probability_threshold < static_cast<double>(p))) continue;
        const float* box = boxes + k * kBoxColumns;
        const float* bad = std::find_if(box, box + kBoxColumns, [](float v) { return !std::isfinite(v); });
        if (bad != box + kBoxColumns) return *bad;
    }
    return std::nullopt;
}

cv::Mat float_array_to_mat(const float* values, int rows, int cols) {
    cv::Mat m(rows, cols, CV_32F);
    // Copies the values out of the buffer. With zero rows or columns nothing is copied.
    if (rows > 0 && cols > 0) std::memcpy(m.ptr<float>(), values, sizeof(float) * rows * cols);
    return m;
}

cv::Mat box_areas(const cv::Mat& left_top, const cv::Mat& right_bottom) {
    cv::Mat areas(left_top.rows, 1, CV_32F);
    for (int r = 0; r < left_top.rows; ++r) {
        // Negative widths or heights count as 0, which gives disjoint boxes an overlap area of 0.
        const float w = std::max(right_bottom.at<float>(r, 0) - left_top.at<float>(r, 0), 0.0f);
        const float h = std::max(right_bottom.at<float>(r, 1) - left_top.at<float>(r, 1), 0.0f);
        areas.at<float>(r) = w * h;
    }
    return areas;
}

cv::Mat box_iou(const cv::Mat& boxes, const cv::Mat& picked, float eps) {
    cv::Mat overlap_left_top, overlap_right_bottom;
    // The overlap takes the larger left and top values and the smaller right and bottom values of
    // each pair.
    cv::max(boxes.colRange(0, 2), picked.colRange(0, 2), overlap_left_top);
    cv::min(boxes.colRange(2, 4), picked.colRange(2, 4), overlap_right_bottom);
    const cv::Mat overlap_area = box_areas(overlap_left_top, overlap_right_bottom);
    const cv::Mat area0 = box_areas(boxes.colRange(0, 2), boxes.colRange(2, 4));
    // Every row of picked is the same box, so only its first row's area is computed.
    const cv::Mat area1 = box_areas(picked.rowRange(0, 1).colRange(0, 2), picked.rowRange(0, 1).colRange(2, 4));
    // Element by element rather than as a matrix expression, whose operators
    // OpenCV creates on first use without a barrier (workers' first uses race).
    cv::Mat ratio(overlap_area.rows, 1, CV_32F);
    for (int r = 0; r < overlap_area.rows; ++r) {
        const float overlap = overlap_area.at<float>(r);
        // Example: boxes (0, 0, 2, 2) and (1, 1, 3, 3): overlap 1, union 4 + 4 - 1 = 7, ratio
        // about 0.143.
        const float union_area = area0.at<float>(r) + area1.at<float>(0) - overlap + eps;
        ratio.at<float>(r) = overlap / union_area;
    }
    return ratio;
}

int face_nms(const std::vector<float>& scores, const cv::Mat& boxes, float iou_threshold, int top_k,
             int /*candidate_size*/, std::vector<cv::Vec4i>& picked_boxes, std::vector<float>& picked_probs,
             int width, int height) {
    std::vector<int> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // An ascending stable sort puts the highest score at the back. Among equal scores the larger
    // index is picked first.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] < scores[b]; });
    DiagnosticBudget score_lines(kPrintedCandidates), rounds(kPrintedRounds);
    DiagnosticBudget index_lines(kPrintedCandidates * kPrintedRounds), picked_lines(kPrintedCandidates);
    for (const int i : order) {
        if (score_lines.take()) log_message(LOG_DEBUG, "scores[%d] = %f\n", i, static_cast<double>(scores[i]));
    }
    log_skipped_lines(score_lines, "scores");

    std::vector<int> picked;
    while (!order.empty()) {
        // A top_k of 0 or less means no limit.
        if (top_k > 0 && static_cast<int>(picked.size()) == top_k) break;
        const int current = order.back();
        picked.push_back(current);
        // With a single candidate left there is nothing to compare against.
        if (order.size() == 1) break;
        // Stops before computing overlaps that would be thrown away once top_k boxes are picked.
        if (top_k > 0 && static_cast<int>(picked.size()) == top_k) break;
        order.pop_back();
        cv::Mat rest(static_cast<int>(order.size()), kBoxColumns, CV_32F);
        // rest keeps the order of the remaining candidates, so overlap row k belongs to order[k].
        for (size_t k = 0; k < order.size(); ++k) boxes.row(order[k]).copyTo(rest.row(static_cast<int>(k)));
        const cv::Mat repeated = cv::repeat(boxes.row(current), rest.rows, 1);
        const cv::Mat iou = box_iou(rest, repeated, kIouEps);
        if (rounds.take()) {
            print_mat_values(rest, "restBoxes", kPrintedRows, kPrintedValues, false);
            print_mat_values(iou, "iou", kPrintedRows, kPrintedValues, false);
        }
        std::vector<int> kept;
        for (size_t k = 0; k < order.size(); ++k) {
            // A candidate whose overlap with the picked box exceeds iou_threshold is dropped; one
            // equal to it stays. order stays ascending, so its back is the next best survivor.
            if (iou.at<float>(static_cast<int>(k)) <= iou_threshold) kept.push_back(order[k]);
        }
        order.swap(kept);
        for (size_t k = 0; k < order.size(); ++k) {
            if (index_lines.take()) log_message(LOG_DEBUG, "indices[%d] = %d\n", static_cast<int>(k), order[k]);
        }
    }
    log_skipped_lines(rounds, "suppression round");
    log_skipped_lines(index_lines, "indices");

    // The boxes are multiplied by the image width and height. Example: (0.1, 0.2, 0.5, 0.6) in a
    // 640 x 480 image gives (64, 96, 320, 288).
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    for (const int i : picked) {
        const bool shown = picked_lines.take();
        if (shown) log_message(LOG_DEBUG, "picked %d", i);
        TL_CHECK_TEXT(static_cast<size_t>(i) < scores.size(), "picked[i] < scores.size()");
        // Probabilities and boxes are appended in pairs to the caller's vectors, which are not
        // cleared first.
        picked_probs.push_back(scores[i]);
        const float* b = boxes.ptr<float>(i);
        const float scaled[4] = {b[0] * w, b[1] * h, b[2] * w, b[3] * h};
        if (shown) print_float_vector(scaled, "picked_box after reweight", i, 4);
        picked_boxes.emplace_back(to_pixel(scaled[0]), to_pixel(scaled[1]), to_pixel(scaled[2]), to_pixel(scaled[3]));
    }
    log_skipped_lines(picked_lines, "picked");
    return 0;
}

int filter_face_candidates(int /*unused_width*/, int /*unused_height*/, const cv::Mat& scores, const cv::Mat& boxes,
                           double probability_threshold, float iou_threshold, int top_k,
                           std::vector<cv::Vec4i>& picked_boxes, std::vector<float>& picked_probs, int width,
                           int height) {
    // Column 1 holds the face probability of each prior.
    const cv::Mat probs = scores.col(1);
    print_mat_values(probs, "probs", kPrintedRows, kPrintedValues, false);
    std::vector<float> kept_probs;
    std::vector<int> kept;
    for (int k = 0; k < probs.rows; ++k) {
        const float p = probs.at<float>(k);
        if (probability_threshold < static_cast<double>(p)) {
            kept_probs.push_back(p);
            kept.push_back(k);
        }
    }
    print_float_vector(kept_probs.data(), "probs", 0, std::min(static_cast<int>(kept_probs.size()), kPrintedCandidates));
    // With no candidate above the threshold nothing is appended, and the call still succeeds.
    if (kept.empty()) return 0;

    // Row i of subset is the box of prior kept[i], so the indices face_nms uses refer to
    // kept_probs and subset, not to prior numbers.
    cv::Mat subset(static_cast<int>(kept.size()), kBoxColumns, CV_32F);
    for (size_t i = 0; i < kept.size(); ++i) boxes.row(kept[i]).copyTo(subset.row(static_cast<int>(i)));
    print_subset_boxes(subset);
    const int s = face_nms(kept_probs, subset, iou_threshold, top_k, kCandidateSize, picked_boxes, picked_probs,
                           width, height);
    TL_CHECK(s == 0);
    return 0;
}

cv::Rect square_face_box(const cv::Vec4i& box) {
    // Grows the shorter side to the longer one, centred. Example: (10, 20, 50, 80) has w 40, h 60
    // and dx 10, giving Rect(0, 20, 60, 60). An odd difference rounds down, so w 41 with h 60
    // gives width 59. The result may reach past the image, which detected_crop_box clips.
    const int w = box[2] - box[0], h = box[3] - box[1];
    const int m = std::max(w, h);
    const int dx = (m - w) / 2, dy = (m - h) / 2;
    return cv::Rect(box[0] - dx, box[1] - dy, w + 2 * dx, h + 2 * dy);
}

int face_detect_and_crop(const float* outputs, int64_t priors, const cv::Mat& /*prepared*/,
                         std::vector<cv::Vec4i>& picked_boxes, std::vector<float>& picked_probs,
                         const std::wstring& path, uint64_t offset, int32_t width, int32_t height) {
    print_float_vector(outputs, "output from tensor", 0, 4);
    const std::string path_utf8 = safe_convert(path);
    // A missing or zero size is refused before any box is scaled by it.
    if (width < 1 || height < 1) {
        log_message(LOG_WARNING, "Bad image dimensions %s\n", escape_percent(path_utf8).c_str());
        return 1;
    }
    const int rows = static_cast<int>(priors);
    const cv::Mat scores = float_array_to_mat(outputs, rows, kScoreColumns);
    const cv::Mat boxes = float_array_to_mat(outputs + priors * kScoreColumns, rows, kBoxColumns);
    print_mat_values(scores, "confidence", kPrintedRows, kPrintedValues, false);
    print_mat_values(boxes, "boxes", kPrintedRows, kPrintedValues, false);
    if (filter_face_candidates(640, 480, scores, boxes, static_cast<double>(FACE_THRESHOLD), FACE_OVERLAP_LIMIT,
                               FACE_TOP_K, picked_boxes, picked_probs, width, height) != 0) {
        log_message(LOG_WARNING, "Failed to predict face of image %s\n", escape_percent(path_utf8).c_str());
        return 1;
    }
    // Squared faces clipped to the image; a face with nothing inside is
    // dropped with its probability, so rows and probabilities stay paired.
    std::vector<crop_box> crops;
    std::vector<float> crop_probs;
    DiagnosticBudget box_lines(kPrintedCandidates);
    for (size_t i = 0; i < picked_boxes.size(); ++i) {
        const cv::Rect square = square_face_box(picked_boxes[i]);
        if (box_lines.take()) {
            log_message(LOG_DEBUG, "prediction box scaled\n [%d, %d, %d, %d]\n", square.x, square.y, square.width,
                        square.height);
        }
        crop_box box;
        // A face with nothing inside the image, or an image too large for 16-bit box values, is
        // skipped.
        if (!detected_crop_box(square, width, height, box)) continue;
        crops.push_back(box);
        crop_probs.push_back(picked_probs[i]);
    }
    log_skipped_lines(box_lines, "prediction box");
    // With no face inside the image, or with crop saving off, the image is not read again and the
    // call succeeds.
    if (crops.empty() || !save_crops) return 0;

    cv::Mat image;
    std::wstring name;
    int error_code = 0;
    int64_t file_size = 0;
    // The crops are cut from the image read again by path and offset.
    if (read_image(path, image, name, offset, &file_size, &error_code) != 0) {
        log_message(LOG_WARNING, "Failed to load image after face prediction %s\n", escape_percent(path_utf8).c_str());
        return 1;
    }
    TL_CHECK_TEXT(fcrops, "fcrops");
    std::vector<std::wstring> crop_names, thumb_names;
    std::vector<crop_box> cut;  // widened by augmentation_horiz/vert: the rows list the box in the file
    if (write_crops(crops_folder(), path, image, crops, nullptr, static_cast<int>(offset), &crop_names,
                    &thumb_names, &cut) != 0) {
        return 1;
    }
    // The rows are written with the boxes that write_crops reports in cut, together with the kept
    // probabilities.
    return write_face_crop_rows(cut, path, crop_names, thumb_names, width, height, crop_probs);
}

}  // namespace tarnlow
