// The YOLO object detector: a model with one input [1, 3, 640, 640] (the
// letterboxed RGB image of image/yolo_input.h) whose first output holds R
// candidate rows of C values (centre x, centre y, width, height in pixels of
// the model input, objectness, then C - 5 class scores). Candidates above
// the thresholds that survive suppression are mapped back to the loaded
// image and written as crops with rows labelled by their class name.
//
// Many workers detect at once, each on its own buffer; nothing here keeps
// state between images. Rows, crop_counter and "output.jpg" change under
// crop_list_mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/crop_box.h"

namespace tarnlow {

// One detected object, in pixels of the loaded image.
struct yolo_detection {
    int32_t x;           // left column
    int32_t y;           // top row
    int32_t width;
    int32_t height;
    float confidence;    // best class score x objectness
    int32_t class_id;    // index into coco_class_names
};

// The 80 COCO class names, index = class id (six in their older form:
// motorbike, aeroplane, sofa, pottedplant, diningtable, tvmonitor).
extern const std::vector<std::string> coco_class_names;

// One string per line of `text` ("\n" separated, no empty last line).
std::vector<std::string> split_lines(const std::string& text);

// The label of a class id: its COCO name, or "class_N" for an id past the
// names (a model with more classes).
std::string yolo_class_name(int32_t class_id);

// The input and first output as the model declares them, checked when it is
// opened: input [N, 3, 640, 640], output [N, R, C] with N 1 or dynamic
// (-1, the actual batch), R > 0, C > 5 (at least one class) and R x C
// floats within `buffer_floats` (a worker's buffer). Reports the refusal
// under "ORT"; 0 or 1.
int check_yolo_model_shapes(const std::vector<int64_t>& input, const std::vector<int64_t>& output,
                            uint64_t buffer_floats);

// The first value of the first image's R rows of C values that is not a
// finite number among the objectness of every row and, for the rows whose
// objectness exceeds `objectness_threshold`, their boxes, class scores and
// confidence (best score x objectness); none when there is none. Such a
// value is no confidence or box at all.
std::optional<float> first_non_finite_yolo_value(const float* output, int64_t rows, int64_t columns,
                                                 float objectness_threshold);

class YOLODetector {
public:
    static constexpr float CONFIDENCE_THRESHOLD = 0.3f;
    static constexpr float OVERLAP_THRESHOLD = 0.4f;

    // The three channels of a three-channel float image as planes one after
    // the other at `blob` (rows x cols floats each, row by row). Returns 0.
    static int resized2blob(const cv::Mat& image, float* blob);

    // Fills `detections` from the model output `output` of shape `shape`
    // ({N, R, C}; only the first image's R rows are read): rows whose
    // objectness exceeds `confidence_threshold`, suppressed by OpenCV's
    // NMSBoxes at `overlap_threshold`, then mapped from the letterboxed
    // `model_size` input back to `image_size`. Returns `detections`.
    static std::vector<yolo_detection>& decode_yolo_output(std::vector<yolo_detection>& detections,
                                                           const cv::Size& model_size, const cv::Size& image_size,
                                                           const float* output, const std::vector<int64_t>& shape,
                                                           float confidence_threshold, float overlap_threshold);

    // With save_crops and at least one detection: reads `filename` again
    // (`offset`), writes each detection inside the image as a crop, and its
    // row to "crops.csv" (and "crop_thumbnails.csv" with save_thumbnails);
    // verbose runs draw the detections into "output.jpg". 0; the reader's
    // code when the image cannot be read again; the crop writer's refusal.
    static int save_yolo_crops(const std::wstring& filename, uint64_t offset,
                               const std::vector<yolo_detection>& detections);

    // The detection's box clipped to an image of image_width x image_height
    // as a normal crop box; false when nothing of it lies inside.
    static bool make_crop_box(const yolo_detection& detection, int image_width, int image_height, crop_box& out);

    // Draws each detection's box and "name 0.NN" label into `image` and
    // writes it to "output.jpg" in the current folder.
    static void draw_detections(cv::Mat& image, const std::vector<yolo_detection>& detections,
                                const std::vector<std::string>& class_names);
};

}  // namespace tarnlow
