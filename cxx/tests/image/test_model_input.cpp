// Each model kind's input, read back through probe models that return their
// input tensor unchanged (scripts/make_probe_models.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/paths.h"
#include "core/settings.h"
#include "image/image_fixtures.h"
#include "image/image_to_blob.h"
#include "inference/ort.h"
#include "platform/process.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::TempDir;

// Form selects which formula expected_value uses for a probe.
enum class Form { RgbUnscaled, RgbMinMax, Gray, BgrFace };

struct Constants {
    float mean[3];
    float stdv[3];
};
constexpr Constants kClip = {{0.48145467f, 0.4578275f, 0.40821072f}, {0.26862955f, 0.26130259f, 0.2757771f}};
constexpr Constants kImageNet = {{0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};

// One model file plus the feature length it is opened with. probe_nchw.onnx appears twice, and its
// expected form changes with the length, 576 or 512.
struct Probe {
    const char* model;
    uint64_t feature_length;  // the requested length before the model opens
    Form form;
    Constants constants;
};

// The tensor the inference batch builds from one prepared image: the
// interleaved pixels for a 3-channel NHWC model, planar N x C x H x W otherwise.
std::vector<float> input_tensor(const cv::Mat& prepared) {
    cv::Mat blob;
    // A last dimension of 3 means a 3-channel NHWC model, so the prepared floats are already
    // interleaved in order. Otherwise blobFromImage with scale 1, no mean, no swap and no crop
    // only reorders them into planes.
    if (NETWORK_DIMENSIONS[3] == 3) {
        blob = prepared.clone();
    } else {
        blob = cv::dnn::blobFromImage(prepared, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
    }
    // total() counts pixels, so it is multiplied by channels() to cover every float.
    return std::vector<float>(blob.ptr<float>(), blob.ptr<float>() + blob.total() * blob.channels());
}

// The shape comes from NETWORK_DIMENSIONS as set by init_ort_model. For the face model, the
// probe's input comes back through "scores", shaped as count/2 pairs. boxes needs four values per
// candidate, which is twice the input size.
std::vector<float> run_probe(const cv::Mat& prepared) {
    std::vector<float> input = input_tensor(prepared);
    const int64_t count = static_cast<int64_t>(input.size());
    const std::vector<int64_t> shape = {1, NETWORK_DIMENSIONS[1], NETWORK_DIMENSIONS[2], NETWORK_DIMENSIONS[3]};
    std::vector<float> output(input.size());
    if (is_ultraface_model) {
        std::vector<float> boxes(2 * input.size());  // the input twice over, as many candidates as the scores
        run_session(psession.get(), model_input_name.c_str(), tensor_ref{input.data(), shape}, {"scores", "boxes"},
                    {tensor_ref{output.data(), {1, count / 2, 2}}, tensor_ref{boxes.data(), {1, count / 2, 4}}});
    } else {
        run_session(psession.get(), model_input_name.c_str(), tensor_ref{input.data(), shape},
                    {model_output_name.c_str()}, {tensor_ref{output.data(), {1, count}}});
    }
    return output;
}

// Value (channel c, row y, column x) of the model input made from the
// resized 8-bit BGR image.
float expected_value(const Probe& p, const cv::Mat& resized, const cv::Mat& gray, double lo, double hi, int c, int y,
                     int x) {
    const cv::Vec3b px = resized.at<cv::Vec3b>(y, x);
    switch (p.form) {
        case Form::Gray:
            return gray.at<uchar>(y, x);
        case Form::BgrFace:
            return (px[c] - 127.0f) / 128.0f;
        case Form::RgbUnscaled:
            return px[2 - c];
        case Form::RgbMinMax:
            return (static_cast<float>((px[2 - c] - lo) / (hi - lo)) - p.constants.mean[c]) / p.constants.stdv[c];
    }
    return 0;
}

TEST(ModelInput, EachKindReceivesItsInputForm) {
    TempDir dir;
    const std::string models = dir / "models";
    const ProcessResult made =
        run_process({"/usr/bin/python3", TARNLOW_SOURCE_DIR "/scripts/make_probe_models.py", models});
    ASSERT_TRUE(made.ok()) << made.output;
    const std::string png = dir / "photo.png";
    // A PNG keeps the noisy pixels exact, so the test and the preprocessing read the same source.
    ASSERT_TRUE(cv::imwrite(png, testing::noisy_bgr(70, 90)));

    const Probe probes[] = {
        {"probe_nhwc.onnx", 576, Form::RgbUnscaled, kClip},
        {"probe_nchw.onnx", 576, Form::RgbUnscaled, kClip},
        {"probe_nchw.onnx", 512, Form::RgbMinMax, kClip},
        {"probe_resnet.onnx", 512, Form::RgbMinMax, kImageNet},
        {"dinov2_vits14_probe.onnx", 576, Form::RgbMinMax, kImageNet},
        {"visual14.onnx", 512, Form::RgbMinMax, kClip},
        {"probe_gray.onnx", 576, Form::Gray, kClip},
        {"version-RFB-320.onnx", 576, Form::BgrFace, kClip},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::string(p.model) + " " + std::to_string(p.feature_length));
        // Settings and the model kind are reset, and the work directory and feature length are
        // set, before init_ort_model opens each probe, so one probe's state cannot carry into the
        // next.
        set_defaults();
        forget_model_kind();
        work_dir = dir.wpath();
        FEATURE_LENGTH = p.feature_length;
        ASSERT_EQ(init_ort_model("cpu", safe_reconvert(models + "/" + p.model)), 0);

        cv::Mat prepared;
        image_stats record;
        int code = 0;
        int64_t size = 0;
        ASSERT_EQ(preprocess_image(safe_reconvert(png), prepared, nullptr, 0, record, 10, &code, nullptr, &size), 0);
        const std::vector<float> got = run_probe(prepared);

        const cv::Mat source = cv::imread(png, cv::IMREAD_UNCHANGED);
        cv::Mat resized, gray;
        // The expected values come from the same image_resize at the network's size, so only the
        // conversion after resizing is under test.
        ASSERT_EQ(image_resize(source, resized, L"photo.png", NETWORK_IMAGE_WIDTH, NETWORK_IMAGE_HEIGHT, 10, true), 0);
        cv::cvtColor(resized, gray, cv::COLOR_BGR2GRAY);
        double lo, hi;
        // reshape(1) views all channels as one, because minMaxLoc takes a single channel, so lo
        // and hi span every sample.
        cv::minMaxLoc(resized.reshape(1), &lo, &hi);

        const int rows = NETWORK_IMAGE_HEIGHT, cols = NETWORK_IMAGE_WIDTH;
        const int channels = p.form == Form::Gray ? 1 : 3;
        ASSERT_EQ(got.size(), static_cast<size_t>(rows * cols * channels));
        const bool planar = NETWORK_DIMENSIONS[3] != 3;
        int mismatches = 0;
        for (int c = 0; c < channels; ++c) {
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    // Planar index is (c*rows+y)*cols+x and interleaved is (y*cols+x)*channels+c.
                    // For example, with 3 channels, c=1, y=0, x=2 is interleaved index 7.
                    const size_t at = planar ? (static_cast<size_t>(c) * rows + y) * cols + x
                                             : (static_cast<size_t>(y) * cols + x) * channels + c;
                    const float want = expected_value(p, resized, gray, lo, hi, c, y, x);
                    // The tolerance is relative, 1e-5 of the value, with a floor of 1e-5 for
                    // values near zero.
                    if (std::abs(got[at] - want) > 1e-5f * std::max(1.0f, std::abs(want))) ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
}  // namespace tarnlow
