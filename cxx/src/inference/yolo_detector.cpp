/*
 * Decodes the output of a YOLO-style detector and turns its detections into crops and rows.
 * decode_yolo_output reads rows of centre x, centre y, width, height, objectness and class scores,
 * keeps those above the threshold, and suppresses overlaps with cv::dnn::NMSBoxes. It then maps
 * the boxes from the padded model input back to image pixels. save_yolo_crops rereads the image,
 * clips each detection to it, and writes crops and detection rows; in verbose runs it also draws
 * the boxes into one shared picture. check_yolo_model_shapes and first_non_finite_yolo_value guard
 * the model's shapes and values.
 */
#include "inference/yolo_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "image/crop_rows.h"
#include "image/crop_writer.h"
#include "image/image_reader.h"
#include "image/image_writer.h"
#include "image/yolo_input.h"
#include "inference/detected_box.h"
#include "inference/ort.h"

namespace tarnlow {
namespace {

// One class name per line; split_lines turns it into coco_class_names, whose index is the class
// id.
constexpr char kCocoClassText[] =
    "person\nbicycle\ncar\nmotorbike\naeroplane\nbus\ntrain\ntruck\nboat\ntraffic light\nfire hydrant\nstop sign\n"
    "parking meter\nbench\nbird\ncat\ndog\nhorse\nsheep\ncow\nelephant\nbear\nzebra\ngiraffe\nbackpack\numbrella\n"
    "handbag\ntie\nsuitcase\nfrisbee\nskis\nsnowboard\nsports ball\nkite\nbaseball bat\nbaseball glove\nskateboard\n"
    "surfboard\ntennis racket\nbottle\nwine glass\ncup\nfork\nknife\nspoon\nbowl\nbanana\napple\nsandwich\norange\n"
    "broccoli\ncarrot\nhot dog\npizza\ndonut\ncake\nchair\nsofa\npottedplant\nbed\ndiningtable\ntoilet\ntvmonitor\n"
    "laptop\nmouse\nremote\nkeyboard\ncell phone\nmicrowave\noven\ntoaster\nsink\nrefrigerator\nbook\nclock\nvase\n"
    "scissors\nteddy bear\nhair drier\ntoothbrush";

// Class scores start right after these, so column kBoxValues + k holds the score of class k.
constexpr int kBoxValues = 5;  // centre x, centre y, width, height, objectness

const cv::Scalar kBoxColour(229, 160, 21);  // BGR
const cv::Scalar kTextColour(255, 255, 255);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC;
constexpr double kFontScale = 0.8;
constexpr int kThickness = 2;
// The label band spans this many pixels above the box's top edge, and its text baseline sits
// kTextLift pixels above that edge.
constexpr int kLabelHeight = 25;  // pixels of the label band above the box
constexpr int kTextLift = 3;
// Each verbose image overwrites this one file, hence the lock around drawing in save_yolo_crops.
constexpr char kDrawingFile[] = "output.jpg";
// Detections past this count are not printed, only totalled.
constexpr int kPrintedDetections = 9;  // per image, in verbose runs

// A candidate row of the model output before suppression.
struct candidate {
    cv::Rect box;  // pixels of the model input
    // Best class score times objectness.
    float confidence;
    int class_id;
};

// The rows whose objectness exceeds the threshold, each with its best class
// (the first of equal scores).
void collect_candidates(const float* output, int64_t rows, int64_t columns, float threshold,
                        std::vector<candidate>& out) {
    // rows times columns floats are read from output.
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = output + r * columns;
        const float objectness = row[4];
        // Written as a negated comparison so a NaN objectness is skipped as well.
        if (!(objectness > threshold)) continue;
        const int cx = to_pixel(row[0]), cy = to_pixel(row[1]), w = to_pixel(row[2]), h = to_pixel(row[3]);
        // best starts at the first score column. With scores 0.2, 0.7, 0.7 in columns 5 to 7, best
        // ends at 6, because only a strictly larger score replaces it.
        int64_t best = kBoxValues;
        for (int64_t c = kBoxValues + 1; c < columns; ++c) {
            if (row[c] > row[best]) best = c;
        }
        // Centre form becomes top-left: cx 100 and w 40 give x 80. The class id is the column
        // minus kBoxValues.
        out.push_back({cv::Rect(cx - w / 2, cy - h / 2, w, h), row[best] * objectness,
                       static_cast<int>(best - kBoxValues)});
    }
}

void print_shape(const std::vector<int64_t>& shape) {
    // Prints each dimension on its own line, in verbose runs only.
    if (!verbose) return;
    std::string text = "Output Shape: ";
    for (const int64_t d : shape) text += std::to_string(d) + "\n";
    std::fputs(text.c_str(), stdout);
}

}  // namespace

// Built at static initialisation from kCocoClassText.
const std::vector<std::string> coco_class_names = split_lines(kCocoClassText);

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // A trailing newline adds no empty last entry, two newlines in a row give an empty one,
        // and empty text gives no lines.
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string yolo_class_name(int32_t class_id) {
    // An id outside the list, for example 90 or -1, becomes "class_90" or "class_-1".
    if (class_id >= 0 && static_cast<size_t>(class_id) < coco_class_names.size()) return coco_class_names[class_id];
    return "class_" + std::to_string(class_id);
}

std::optional<float> first_non_finite_yolo_value(const float* output, int64_t rows, int64_t columns,
                                                 float objectness_threshold) {
    const auto not_finite = [](float v) { return !std::isfinite(v); };
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = output + r * columns;
        // Objectness is checked on every row; the other values only on rows that pass the
        // threshold, the only rows collect_candidates reads.
        if (not_finite(row[4])) return row[4];
        if (!(row[4] > objectness_threshold)) continue;
        const float* bad = std::find_if(row, row + columns, not_finite);
        if (bad != row + columns) return *bad;
        // The candidate confidence as collect_candidates forms it; the product can overflow to
        // infinity even when both factors are finite.
        const float confidence = *std::max_element(row + kBoxValues, row + columns) * row[4];
        if (not_finite(confidence)) return confidence;
    }
    return std::nullopt;
}

int check_yolo_model_shapes(const std::vector<int64_t>& input, const std::vector<int64_t>& output,
                            uint64_t buffer_floats) {
    // The input must be one image of 3 channels, YOLO_INPUT_SIZE square.
    const bool input_ok = input.size() == 4 && fixed_batch_of_one(input[0]) && input[1] == 3 &&
                          input[2] == YOLO_INPUT_SIZE && input[3] == YOLO_INPUT_SIZE;
    if (!input_ok) {
        report_failure("ORT", "Error: YOLO model input %s does not match the expected [1, 3, 640, 640]\n",
                       shape_text(input).c_str());
        return 1;
    }
    // At least one class column is needed, and rows times columns must fit buffer_floats. This is
    // tested by division so the product cannot overflow: a buffer of 100 floats and 6 columns
    // allows 16 rows.
    const bool output_ok = output.size() == 3 && fixed_batch_of_one(output[0]) && output[1] > 0 &&
                           output[2] > kBoxValues &&
                           static_cast<uint64_t>(output[1]) <= buffer_floats / static_cast<uint64_t>(output[2]);
    if (!output_ok) {
        report_failure("ORT",
                       "Error: YOLO model output %s does not match the expected [1, R, 5 + classes] of at most %llu "
                       "values\n",
                       shape_text(output).c_str(), static_cast<unsigned long long>(buffer_floats));
        return 1;
    }
    return 0;
}

// Each cv::Mat header wraps blob + c * plane, so cv::split writes the planes straight into blob in
// channel-major order. For the planes to stay in blob, image must already be 32-bit float. Always
// returns 0.
int YOLODetector::resized2blob(const cv::Mat& image, float* blob) {
    const size_t plane = image.total();
    std::vector<cv::Mat> channels;
    for (int c = 0; c < image.channels(); ++c) {
        channels.emplace_back(image.rows, image.cols, CV_32F, blob + c * plane);
    }
    cv::split(image, channels);
    print_mat_values(channels.empty() ? cv::Mat() : channels[0], "float image after split", 3, 9, false);
    return 0;
}

std::vector<yolo_detection>& YOLODetector::decode_yolo_output(std::vector<yolo_detection>& detections,
                                                              const cv::Size& model_size,
                                                              const cv::Size& image_size, const float* output,
                                                              const std::vector<int64_t>& shape,
                                                              float confidence_threshold, float overlap_threshold) {
    print_shape(shape);
    // A malformed shape or an empty image leaves detections unchanged; the image size is a divisor
    // below.
    if (shape.size() < 3 || shape[2] <= kBoxValues || image_size.width < 1 || image_size.height < 1) {
        return detections;
    }
    std::vector<candidate> candidates;
    // shape[1] rows of shape[2] values each.
    collect_candidates(output, shape[1], shape[2], confidence_threshold, candidates);
    std::vector<cv::Rect> boxes;
    std::vector<float> confidences;
    for (const candidate& c : candidates) {
        boxes.push_back(c.box);
        confidences.push_back(c.confidence);
    }
    std::vector<int> indices;
    // Suppression ignores the class, so overlapping boxes of different classes compete. The
    // threshold is applied again, now to class score times objectness; eta 1 and top_k 0 keep
    // every survivor.
    cv::dnn::NMSBoxes(boxes, confidences, confidence_threshold, overlap_threshold, indices, 1.0f, 0);
    if (verbose) std::printf("amount of NMS indices: %zu\n", indices.size());

    // The inverse of the letterbox: gain scaled the image into the model input and the pads
    // centred it. For 1280x720 into 640x640, gain is 0.5, pad_x 0 and pad_y 140, so a box at y 200
    // with height 100 becomes y 120 with height 200.
    const float gain = std::min(static_cast<float>(model_size.width) / static_cast<float>(image_size.width),
                                static_cast<float>(model_size.height) / static_cast<float>(image_size.height));
    const int pad_x = static_cast<int>((static_cast<float>(model_size.width) - gain * image_size.width) * 0.5f);
    const int pad_y = static_cast<int>((static_cast<float>(model_size.height) - gain * image_size.height) * 0.5f);
    DiagnosticBudget shown(kPrintedDetections);
    for (const int i : indices) {
        const candidate& c = candidates[static_cast<size_t>(i)];
        // take is only called in verbose runs, so the budget counts printed detections.
        const bool show = verbose && shown.take();
        if (show) {
            std::printf("yolo detection box index %d before scaling: %d %d %d %d class id %d class name %s det conf %f\n",
                        i, c.box.x, c.box.y, c.box.width, c.box.height, c.class_id,
                        yolo_class_name(c.class_id).c_str(), static_cast<double>(c.confidence));
        }
        yolo_detection found;
        found.x = to_pixel(std::round(static_cast<float>(c.box.x - pad_x) / gain));
        found.y = to_pixel(std::round(static_cast<float>(c.box.y - pad_y) / gain));
        found.width = to_pixel(std::round(static_cast<float>(c.box.width) / gain));
        found.height = to_pixel(std::round(static_cast<float>(c.box.height) / gain));
        found.confidence = c.confidence;
        found.class_id = c.class_id;
        if (show) {
            std::printf("yolo detection box index %d after scaling: %d %d %d %d\n", i, found.x, found.y, found.width,
                        found.height);
        }
        // Appended to the caller's vector; entries already there are kept.
        detections.push_back(found);
    }
    if (verbose && shown.skipped() > 0) {
        std::printf("(%llu more detections not shown)\n", static_cast<unsigned long long>(shown.skipped()));
    }
    return detections;
}

bool YOLODetector::make_crop_box(const yolo_detection& detection, int image_width, int image_height, crop_box& out) {
    return detected_crop_box(cv::Rect(detection.x, detection.y, detection.width, detection.height), image_width,
                             image_height, out);
}

int YOLODetector::save_yolo_crops(const std::wstring& filename, uint64_t offset,
                                  const std::vector<yolo_detection>& detections) {
    // Without detections, or with save_crops off, nothing is read or written.
    if (detections.empty() || !save_crops) return 0;
    cv::Mat image;
    std::wstring name;
    int error_code = 0;
    int64_t file_size = 0;
    // The image is read again from disk at offset; a failed read returns its code.
    const int read = read_image(filename, image, name, offset, &file_size, &error_code);
    if (read != 0) return read;

    // Boxes clipped to the image, with their class names and confidences for
    // the rows; a detection with nothing inside is dropped.
    std::vector<crop_box> boxes;
    for (const yolo_detection& found : detections) {
        crop_box box;
        if (!make_crop_box(found, image.cols, image.rows, box)) continue;
        box.label = yolo_class_name(found.class_id);
        box.confidence = found.confidence;
        boxes.push_back(box);
    }
    if (boxes.empty()) return 0;
    // Rows go to the open crop list, which must exist once any box survives.
    TL_CHECK_TEXT(fcrops, "fcrops");
    std::vector<std::wstring> crop_names, thumb_names;
    std::vector<crop_box> cut;  // widened by augmentation_horiz/vert: the rows list the box in the file
    // The image index passed on is the offset narrowed to int; cut receives each box as actually
    // written.
    const int written = write_crops(crops_folder(), filename, image, boxes, nullptr, static_cast<int>(offset),
                                    &crop_names, &thumb_names, &cut);
    if (written != 0) return written;
    // The rows list the boxes as written, not the detections as decoded.
    const int rows = write_detection_crop_rows(cut, filename, crop_names, thumb_names, image.cols, image.rows);
    if (rows != 0) return rows;
    if (verbose) {
        // Drawing marks the reread image, after its crops and rows are already written.
        std::lock_guard<std::mutex> lock(crop_list_mutex);  // one writer of "output.jpg" at a time
        draw_detections(image, detections, coco_class_names);
    }
    return 0;
}

void YOLODetector::draw_detections(cv::Mat& image, const std::vector<yolo_detection>& detections,
                                   const std::vector<std::string>& class_names) {
    for (const yolo_detection& found : detections) {
        const cv::Rect box(found.x, found.y, found.width, found.height);
        cv::rectangle(image, box, kBoxColour, kThickness, cv::LINE_8);
        // Class ids outside class_names fall back to yolo_class_name.
        const std::string name = found.class_id >= 0 && static_cast<size_t>(found.class_id) < class_names.size()
                                     ? class_names[static_cast<size_t>(found.class_id)]
                                     : yolo_class_name(found.class_id);
        // The confidence is shown as "0." and its rounded percent, so 0.87 shows as 0.87.
        const std::string label = name + " 0." + std::to_string(to_pixel(std::round(found.confidence * 100)));
        int baseline = 0;
        const cv::Size text = cv::getTextSize(label, kFont, kFontScale, kThickness, &baseline);
        // A filled band of kLabelHeight pixels above the box, as wide as the label text.
        cv::rectangle(image, cv::Point(box.x, box.y - kLabelHeight), cv::Point(box.x + text.width, box.y), kBoxColour,
                      cv::FILLED);
        cv::putText(image, label, cv::Point(box.x, box.y - kTextLift), kFont, kFontScale, kTextColour, kThickness,
                    cv::LINE_8);
    }
    // Only images with detections overwrite the drawing file; a failed save is only a warning.
    if (detections.empty()) return;
    if (save_image(image, safe_reconvert(kDrawingFile)) != 0) {
        log_message(LOG_WARNING, "Failed to write %s\n", kDrawingFile);
    }
}

}  // namespace tarnlow
