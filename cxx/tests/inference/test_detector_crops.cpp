// Crops and "crops.csv" rows of the face and YOLO detectors on a 640 x 480
// image, from model outputs laid out by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/settings.h"
#include "image/crop_fixture.h"
#include "inference/face_detector.h"
#include "inference/yolo_detector.h"

namespace tarnlow::testing {
namespace {

// One row of "crops.csv" split at its commas (the test paths hold none).
std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1) {
        out.push_back(row.substr(start, comma - start));
    }
    out.push_back(row.substr(start));
    return out;
}

cv::Size image_size(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED).size(); }

class DetectorCrops : public CropRun {
protected:
    void SetUp() override {
        CropRun::SetUp();
        image = add_image("photo.png", noisy_bgr(480, 640));
    }

    // The face detector on candidates (probability, x1, y1, x2, y2 as
    // fractions), laid out as "scores" then "boxes".
    int detect_faces(const std::vector<std::vector<float>>& candidates) {
        std::vector<float> outputs(candidates.size() * 6);
        for (size_t k = 0; k < candidates.size(); ++k) {
            outputs[2 * k] = 1 - candidates[k][0];
            outputs[2 * k + 1] = candidates[k][0];
            for (size_t c = 0; c < 4; ++c) outputs[candidates.size() * 2 + 4 * k + c] = candidates[k][c + 1];
        }
        std::vector<cv::Vec4i> boxes;
        std::vector<float> probs;
        return face_detect_and_crop(outputs.data(), static_cast<int64_t>(candidates.size()), cv::Mat(), boxes, probs,
                                    safe_reconvert(image), 0, 640, 480);
    }

    std::string image;
};

TEST_F(DetectorCrops, FacesAreWrittenAsSquareCropsWithTheirRows) {
    is_ultraface_model = 1;
    open_lists(true, true);
    ASSERT_EQ(detect_faces({
                  {0.95f, 1.1f, 1.1f, 1.2f, 1.2f},          // outside the image: no crop, no row
                  {0.9f, 0.25f, 0.25f, 0.375f, 0.625f},     // 80 x 180 at (160, 120)
                  {0.75f, 0.0f, 0.5f, 0.0625f, 0.75f},      // 40 x 120 at (0, 240): its square crosses the left edge
                  {0.5f, 0.5f, 0.5f, 0.6f, 0.6f},           // below 0.7
              }),
              0);
    const std::vector<std::string> rows = list("crops.csv");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "index,filename,crop_filename,col_x,row_y,width,height,label,confidence");
    const std::vector<std::string> first = fields(rows[1]), second = fields(rows[2]);
    // 80 x 180 squared: dx = 50, so left 110, width 180; right and bottom edges in the row.
    EXPECT_EQ(first, (std::vector<std::string>{"0", image, first[2], "110", "120", "290", "300", "face", "0.90000"}));
    EXPECT_EQ(image_size(first[2]), cv::Size(180, 180));
    // 40 x 120 squared to (-40, 240, 120, 120), clipped at the left edge.
    EXPECT_EQ(second, (std::vector<std::string>{"1", image, second[2], "0", "240", "80", "360", "face", "0.75000"}));
    EXPECT_EQ(image_size(second[2]), cv::Size(80, 120));
    EXPECT_EQ(crop_counter.load(), 2);

    const std::vector<std::string> thumbs = list("crop_thumbnails.csv");
    ASSERT_EQ(thumbs.size(), 3u);
    EXPECT_EQ(fields(thumbs[1])[0], "0");
    EXPECT_EQ(fields(thumbs[1])[2], first[2]);
    EXPECT_EQ(fields(thumbs[2])[0], "1");
}

TEST_F(DetectorCrops, NoFaceOrNoSaveCropsWritesNothing) {
    open_lists(true, false);
    EXPECT_EQ(detect_faces({{0.7f, 0.25f, 0.25f, 0.375f, 0.625f}}), 0);  // exactly the threshold
    close_lists();
    set_defaults();
    work_dir = safe_reconvert(dir.path());
    EXPECT_EQ(detect_faces({{0.9f, 0.25f, 0.25f, 0.375f, 0.625f}}), 0);  // save_crops off
    EXPECT_EQ(read_lines(dir / "atrain_crops.csv").size(), 1u);
    EXPECT_TRUE(files_under("crops").empty());
}

TEST_F(DetectorCrops, ObjectsAreWrittenWithTheirClassNames) {
    is_yolo_model = 1;
    open_lists(true, false);
    const std::vector<yolo_detection> detections = {
        {270, 140, 100, 200, 0.855f, 0},    // person
        {-20, 300, 60, 40, 0.765f, 2},      // car crossing the left edge
        {700, 10, 50, 50, 0.9f, 16},        // right of the image: no crop, no row
        {400, 400, 50, 50, 0.5f, 85},       // a class past the 80 names
    };
    ASSERT_EQ(YOLODetector::save_yolo_crops(safe_reconvert(image), 0, detections), 0);
    const std::vector<std::string> rows = list("crops.csv");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "index,filename,crop_filename,col_x,row_y,width,height,label,confidence");
    const std::vector<std::string> person = fields(rows[1]), car = fields(rows[2]), other = fields(rows[3]);
    EXPECT_EQ(person, (std::vector<std::string>{"0", image, person[2], "270", "140", "370", "340", "person", "0.85500"}));
    EXPECT_EQ(image_size(person[2]), cv::Size(100, 200));
    EXPECT_EQ(car, (std::vector<std::string>{"1", image, car[2], "0", "300", "40", "340", "car", "0.76500"}));
    EXPECT_EQ(image_size(car[2]), cv::Size(40, 40));
    EXPECT_EQ(other[7], "class_85");
    EXPECT_EQ(other[3] + "," + other[4] + "," + other[5] + "," + other[6], "400,400,450,450");
    EXPECT_EQ(files_under("crops").size(), 3u);
}

// With augmentation_horiz/vert the crop file is the box widened on each
// side; its name and its row give that box, as list-box rows do.
TEST_F(DetectorCrops, WidenedCropsAreListedAsCut) {
    augmentation_horiz = 0.5f;
    augmentation_vert = 0.25f;
    struct Case {
        const char* detector;
        std::vector<int> cut;  // x, y, width, height of the file
    };
    // Face: 80 x 120 at (160, 120), squared to 120 x 120 at (140, 120), widened
    // by 60 columns and 30 rows. Object: 100 x 80 at (270, 140), widened by
    // 50 columns and 20 rows.
    const Case cases[] = {{"face", {80, 90, 240, 180}}, {"object", {220, 120, 200, 120}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detector);
        const bool face = std::string(c.detector) == "face";
        is_ultraface_model = face;
        is_yolo_model = !face;
        open_lists(true, false);
        if (face) {
            ASSERT_EQ(detect_faces({{0.9f, 0.25f, 0.25f, 0.375f, 0.5f}}), 0);
        } else {
            ASSERT_EQ(YOLODetector::save_yolo_crops(safe_reconvert(image), 0, {{270, 140, 100, 80, 0.8f, 0}}), 0);
        }
        const std::vector<std::string> rows = list("crops.csv");
        ASSERT_EQ(rows.size(), 2u);
        const std::vector<std::string> row = fields(rows[1]);
        const std::vector<int>& b = c.cut;
        EXPECT_EQ(std::vector<std::string>(row.begin() + 3, row.begin() + 7),
                  (std::vector<std::string>{std::to_string(b[0]), std::to_string(b[1]), std::to_string(b[0] + b[2]),
                                            std::to_string(b[1] + b[3])}));
        const std::string box_part = "_" + std::to_string(b[0]) + "_" + std::to_string(b[1]) + "_" +
                                     std::to_string(b[2]) + "_" + std::to_string(b[3]) + ".jpg";
        EXPECT_EQ(row[2].substr(row[2].size() - box_part.size()), box_part);
        EXPECT_EQ(image_size(row[2]), cv::Size(b[2], b[3]));
        std::filesystem::remove_all(dir / "crops");
        std::filesystem::remove(dir / "atrain_crops.csv");
        crop_counter = 0;
    }
}

TEST_F(DetectorCrops, NoDetectionWritesNothing) {
    open_lists(true, false);
    EXPECT_EQ(YOLODetector::save_yolo_crops(safe_reconvert(image), 0, {}), 0);
    EXPECT_EQ(list("crops.csv").size(), 1u);
    EXPECT_TRUE(files_under("crops").empty());
}

}  // namespace
}  // namespace tarnlow::testing
