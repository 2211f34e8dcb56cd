/*
 * Tests the ONNX Runtime wrapper: status handling, model kind detection from path and from flags
 * the settings give, and what open_model sets in the global model facts. Each open fills feature
 * length, input size, layout, output shapes, batch size, feature range and normalization
 * constants, and most cases call start_run first so settings begin from defaults. Refused opens
 * must leave the previous session and its facts in place and usable. The last tests check that
 * run_session refuses ill-fitting tensors and that one session gives identical results when run
 * from four threads at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/paths.h"
#include "core/settings.h"
#include "inference/model_fixtures.h"
#include "inference/ort.h"

namespace tarnlow::testing {
namespace {

TEST(Ort, StatusIsReadAndReleasedOnce) {
    ASSERT_NE(ort_api, nullptr);
    // A null status means success and yields no error.
    EXPECT_FALSE(take_status(nullptr).has_value());
    // A non-null status becomes an OrtError carrying the same code and message.
    const std::optional<OrtError> error = take_status(ort_api->CreateStatus(ORT_INVALID_ARGUMENT, "bad shape"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), ORT_INVALID_ARGUMENT);
    EXPECT_STREQ(error->what(), "bad shape");
    // ort_check turns a failure status into a thrown OrtError.
    EXPECT_THROW(ort_check(ort_api->CreateStatus(ORT_FAIL, "boom")), OrtError);
}

// The expected result of detect_model_kind for one path: the four kind flags, feature length and
// output counts.
struct KindCase {
    std::string path;
    uint8_t ultraface, yolo, dino2, clip14;
    uint64_t feature_length;
    int32_t outputs, output_rank;
};

TEST(Ort, DetectModelKindByPathAndFlags) {
    // yolov5s is detected but my_yolo is not, and a directory named yolo counts for nothing;
    // dinov2 s14 and b14 get lengths 384 and 768.
    const KindCase cases[] = {
        {"/m/version-RFB-320.onnx", 1, 0, 0, 0, 4410, 2, 3},
        {"/m/UndisclosedTLModel.onnx.d/face.onnx", 1, 0, 0, 0, 4410, 2, 3},  // the whole path counts
        {"/m/yolov5s.onnx", 0, 1, 0, 0, 2142000, 4, 3},
        {"/m/my_yolo.onnx", 0, 0, 0, 0, 576, 1, 2},
        {"/yolo/model.onnx", 0, 0, 0, 0, 576, 1, 2},  // only the file name counts
        {"/m/dinov2_vits14.onnx", 0, 0, 1, 0, 384, 1, 2},
        {"/m/dinov2_vitb14_reg.onnx", 0, 0, 1, 0, 768, 1, 2},
        {"/m/visual14.onnx", 0, 0, 0, 1, 576, 1, 2},
        {"/m/resnet50.onnx", 0, 0, 0, 0, 576, 1, 2},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.path);
        model_facts facts;
        // Starting at 576 shows that paths deriving no kind leave the length untouched.
        facts.feature_length = 576;
        detect_model_kind(safe_reconvert(c.path), facts);
        EXPECT_EQ(facts.is_ultraface_model, c.ultraface);
        EXPECT_EQ(facts.is_yolo_model, c.yolo);
        EXPECT_EQ(facts.is_dino2_model, c.dino2);
        EXPECT_EQ(facts.is_clip14_model, c.clip14);
        EXPECT_EQ(facts.feature_length, c.feature_length);
        EXPECT_EQ(facts.network_output_count, c.outputs);
        EXPECT_EQ(facts.network_output_dim_count, c.output_rank);
        // kind_flags_from_path is set exactly when the path itself produced a flag.
        EXPECT_EQ(facts.kind_flags_from_path != 0, c.ultraface + c.yolo + c.dino2 + c.clip14 != 0);
    }
}

TEST(Ort, KindFlagsGivenBySettingsSelectTheKind) {
    model_facts facts;
    facts.feature_length = 576;
    // A flag set before detection decides the kind even though the path names the face detector.
    facts.is_dino2_model = 1;  // wins over the face detector's name
    detect_model_kind(L"/m/version-RFB-320.onnx", facts);
    EXPECT_EQ(facts.is_ultraface_model, 0);
    EXPECT_EQ(facts.feature_length, 384u);
    EXPECT_EQ(facts.kind_flags_from_path, 0);  // the flag was given, not derived

    model_facts yolo;
    yolo.feature_length = 576;
    yolo.is_yolo_model = 1;
    detect_model_kind(L"/m/my_yolo.onnx", yolo);
    // A given YOLO flag brings YOLO's length and four outputs to a name that would not be detected
    // by itself.
    EXPECT_EQ(yolo.feature_length, 2142000u);
    EXPECT_EQ(yolo.network_output_count, 4);
}

struct OpenCase {
    std::string file;
    uint64_t feature_length;
    int32_t height, width;
    uint8_t nchw, bw;
    int32_t dims[4];
    int32_t output_count;
    int32_t output_dims[3];
    bool imagenet;
    int32_t batch_size;  // after the open, from 24 before
};

// Each test model gets its length, size and layout from its declared input, and a -1 batch
// dimension is kept as declared. BATCH_SIZE stays 24, and only the dinov2 models get the ImageNet
// constants here.
TEST(Ort, EachKindGetsItsLengthSizeAndLayout) {
    const OpenCase cases[] = {
        {"plain_nchw.onnx", 576, 256, 192, 1, 0, {-1, 3, 256, 192}, 1, {-1, 576, 0}, false, 24},
        {"gray_nchw.onnx", 576, 64, 64, 1, 1, {1, 1, 64, 64}, 1, {1, 576, 0}, false, 24},
        {"plain_nhwc.onnx", 576, 128, 96, 0, 0, {1, 128, 96, 3}, 1, {1, 576, 0}, false, 24},
        {"visual14.onnx", 576, 224, 224, 1, 0, {1, 3, 224, 224}, 1, {1, 576, 0}, false, 24},
        {"dinov2_vits14.onnx", 384, 224, 224, 1, 0, {-1, 3, 224, 224}, 1, {-1, 384, 0}, true, 24},
        {"dinov2_vitb14_reg.onnx", 768, 224, 224, 1, 0, {-1, 3, 224, 224}, 1, {-1, 768, 0}, true, 24},
        {"version-RFB-320.onnx", 4410, 240, 320, 1, 0, {1, 3, 240, 320}, 2, {1, 17640, 2}, false, 24},
        {"yolov5s.onnx", 2142000, 640, 640, 1, 0, {1, 3, 640, 640}, 4, {1, 25200, 85}, false, 24},
    };
    TempDir dir;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.file);
        // start_run resets settings, so no case sees the previous model's facts.
        start_run(dir);
        BATCH_SIZE = 24;
        ASSERT_EQ(open_model(test_model(c.file)), 0) << log_text(dir);
        EXPECT_EQ(FEATURE_LENGTH, c.feature_length);
        EXPECT_EQ(NETWORK_IMAGE_HEIGHT, c.height);
        EXPECT_EQ(NETWORK_IMAGE_WIDTH, c.width);
        EXPECT_EQ(is_nchw, c.nchw);
        EXPECT_EQ(is_bw, c.bw);
        EXPECT_EQ(is_builtin_model, 0);
        // For the NHWC model the dimensions stay in declared order: 1, 128, 96, 3.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(NETWORK_DIMENSIONS[i], c.dims[i]) << i;
        EXPECT_EQ(NETWORK_OUTPUT_COUNT, c.output_count);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(NETWORK_OUTPUT_DIMENSIONS[i], c.output_dims[i]) << i;
        EXPECT_EQ(BATCH_SIZE, c.batch_size);
        // Every open here sets the feature range to plus or minus 1e10.
        EXPECT_EQ(MAX_FEATURE_ALLOWED_VAL, 1e10f);
        EXPECT_EQ(MIN_FEATURE_ALLOWED_VAL, -1e10f);
        EXPECT_EQ(mean_r, c.imagenet ? 0.485f : 0.48145467f);
        EXPECT_EQ(stdv_b, c.imagenet ? 0.225f : 0.2757771f);
        // A zero vector of the model's length is prepared, one entry per feature.
        EXPECT_EQ(zero_feature_vector.size(), c.feature_length);
        EXPECT_FALSE(model_input_name.empty());
        EXPECT_FALSE(model_output_name.empty());
    }
}

TEST(Ort, BuiltinModelIsNhwc224WithBatchOneAndKeepsTheRange) {
    TempDir dir;
    // The built-in model and a file with the built-in model's name are handled the same way.
    for (const std::string& path : {builtin_model(), test_model("UndisclosedTarnlowModel.onnx")}) {
        SCOPED_TRACE(path);
        start_run(dir);
        BATCH_SIZE = 24;
        MIN_FEATURE_ALLOWED_VAL = -5;
        MAX_FEATURE_ALLOWED_VAL = 5;
        ASSERT_EQ(open_model(path), 0) << log_text(dir);
        EXPECT_EQ(is_builtin_model, 1);
        EXPECT_EQ(is_nchw, 0);
        EXPECT_EQ(is_bw, 0);
        // The built-in model forces a batch of one even though 24 was set before the open.
        EXPECT_EQ(BATCH_SIZE, 1);
        EXPECT_EQ(FEATURE_LENGTH, 576u);
        EXPECT_EQ(NETWORK_IMAGE_WIDTH, 224);
        EXPECT_EQ(NETWORK_IMAGE_HEIGHT, 224);
        const int32_t dims[4] = {1, 224, 224, 3};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(NETWORK_DIMENSIONS[i], dims[i]);
        // Unlike other models, the built-in one keeps the range set before the open.
        EXPECT_EQ(MIN_FEATURE_ALLOWED_VAL, -5);
        EXPECT_EQ(MAX_FEATURE_ALLOWED_VAL, 5);
        EXPECT_EQ(mean_g, 0.4578275f);
    }
}

TEST(Ort, ImageNetConstantsFollowTheFileNameOnly) {
    TempDir dir;
    std::filesystem::create_directories(dir / "resnet");
    const std::string plain = test_model("plain_nchw.onnx");
    const struct {
        std::string copy;
        bool imagenet;
    } cases[] = {{"resnet50.onnx", true}, {"efficientnet_b0.onnx", true}, {"resnet/features.onnx", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy);
        std::filesystem::copy_file(plain, dir / c.copy);
        start_run(dir);
        ASSERT_EQ(open_model(dir / c.copy), 0);
        EXPECT_EQ(mean_r, c.imagenet ? 0.485f : 0.48145467f);
        EXPECT_EQ(FEATURE_LENGTH, 576u);
    }
}

// The previous model's constants and kind must not carry into the next open,
// whether a run reset the settings in between or not; a flag that the
// settings give still selects the kind.
TEST(Ort, NextModelTakesItsOwnConstantsAndKind) {
    TempDir dir;
    std::filesystem::copy_file(test_model("plain_nchw.onnx"), dir / "resnet50.onnx");
    start_run(dir);
    ASSERT_EQ(open_model(dir / "resnet50.onnx"), 0);
    // start_run between opens resets the settings, and the next model still has to take its own
    // constants.
    ASSERT_EQ(mean_r, 0.485f);
    start_run(dir);
    ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0);
    EXPECT_EQ(mean_r, 0.48145467f);
    EXPECT_EQ(stdv_g, 0.26130259f);

    // Without a reset, as the search service opens models.
    ASSERT_EQ(open_model(test_model("dinov2_vits14.onnx")), 0);
    ASSERT_EQ(is_dino2_model, 1);
    FEATURE_LENGTH = 576;
    ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0);
    EXPECT_EQ(is_dino2_model, 0);
    EXPECT_EQ(FEATURE_LENGTH, 576u);
    EXPECT_EQ(mean_r, 0.48145467f);

    // Face detector output counts must not carry over: the plain model opens with one output.
    ASSERT_EQ(open_model(test_model("version-RFB-320.onnx")), 0);
    FEATURE_LENGTH = 576;
    ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0) << "face detector counts carried over";
    EXPECT_EQ(NETWORK_OUTPUT_COUNT, 1);
    EXPECT_EQ(is_ultraface_model, 0);

    is_dino2_model = 1;  // given by kelp_param
    ASSERT_EQ(open_model(test_model("dinov2_vits14.onnx")), 0);
    // A flag set before the open survives repeated opens of the same model.
    ASSERT_EQ(open_model(test_model("dinov2_vits14.onnx")), 0);
    EXPECT_EQ(is_dino2_model, 1);

    // The search service withdraws derived flags before applying its string.
    start_run(dir);
    ASSERT_EQ(open_model(test_model("dinov2_vits14.onnx")), 0);
    // forget_model_kind withdraws derived flags only, so the flag set next makes the plain model
    // take dino2's length 384 and ImageNet constants.
    forget_model_kind();
    is_dino2_model = 1;
    FEATURE_LENGTH = 576;
    ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0);
    EXPECT_EQ(is_dino2_model, 1);
    EXPECT_EQ(FEATURE_LENGTH, 384u);
    EXPECT_EQ(mean_r, 0.485f);
}

// A model file to refuse and every log text its refusal must produce.
struct RefusalCase {
    std::string file;
    std::vector<std::string> texts;
};

// Each refusal reports its text and leaves the open model and its facts as
// they were, still usable.
TEST(Ort, RefusedModelsKeepThePreviousSessionAndFacts) {
    // The two-output case logs two failed assertions, the count check and then the session's
    // input/output check.
    const RefusalCase cases[] = {
        {"missing.onnx",
         {"Error: Failed to find model path ", "missing.onnx. Please check your model_path argument and make sure it "
                                               "points to a valid onnx/ort file."}},
        {"not_a_model.onnx", {"Failed to initialize ort model ", "not_a_model.onnx with error "}},
        {"UndisclosedTarnlowModel_320.onnx",
         {"Error: Model input dimensions 1 320 320 3 does not match the expected dimensions 1 224 224 3"}},
        {"nhwc_2_channels.onnx",
         {"Error: Model input channel dimension 2 does not match the expected number of channels 1,3,4"}},
        {"rank3_input.onnx", {"Failed assertion dim_count == 4 3.0000 4.0000 "}},
        {"two_outputs.onnx",
         {"Failed assertion count == NETWORK_OUTPUT_COUNT 2.0000 1.0000 ",
          "Failed assertion psession.VerifyInputOutputCount() == 0 "}},
        {"output_rank3.onnx", {"Failed assertion out_dim_count == NETWORK_OUTPUT_DIM_COUNT 3.0000 2.0000 "}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        start_run(dir);
        BATCH_SIZE = 24;
        ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0);
        // The session pointer and the output for a flat all-100 image are recorded to compare
        // after the refused open.
        const OrtSession* before = psession.get();
        const std::vector<float> image(3 * 256 * 192, 100.0f);
        const std::vector<float> expected = run_model(image, {1, 3, 256, 192}, 576);

        // open_model returns 1 for each refusal.
        EXPECT_EQ(open_model(test_model(c.file)), 1);
        const std::string log = log_text(dir);
        for (const std::string& text : c.texts) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        EXPECT_EQ(psession.get(), before);
        EXPECT_EQ(FEATURE_LENGTH, 576u);
        EXPECT_EQ(NETWORK_IMAGE_HEIGHT, 256);
        EXPECT_EQ(NETWORK_IMAGE_WIDTH, 192);
        EXPECT_EQ(NETWORK_DIMENSIONS[3], 192);
        EXPECT_EQ(NETWORK_OUTPUT_COUNT, 1);
        EXPECT_EQ(is_nchw, 1);
        EXPECT_EQ(is_builtin_model, 0);
        EXPECT_EQ(BATCH_SIZE, 24);
        EXPECT_EQ(model_output_name, "output");
        EXPECT_EQ(zero_feature_vector.size(), 576u);
        // The kept session still gives the same output as before the refused open.
        EXPECT_EQ(run_model(image, {1, 3, 256, 192}, 576), expected);
    }
}

// Detectors read their outputs by the declared shapes: a model whose shapes
// do not fit is refused when it is opened, and the open one stays.
TEST(Ort, DetectorModelsWhoseShapesDoNotFitAreRefused) {
    TempDir dir;
    const std::string models = dir / "m";
    // Builds the detector test models under dir/m; an empty string means success.
    ASSERT_EQ(make_detector_models(models), "");
    const struct {
        const char* file;
        uint8_t face;
        const char* text;
    } cases[] = {
        {"face_priors_differ.onnx", 1,
         "Error: face detector outputs scores [1, 17640, 2] and boxes [1, 4420, 4] do not match the expected "
         "[1, P, 2] and [1, P, 4]"},
        {"face_three_scores.onnx", 1, "scores [1, 17640, 3]"},
        {"face_too_many_priors.onnx", 1, "Error: face detector has 20000 candidate boxes, at most 17640 are supported"},
        {"face_batch_of_two.onnx", 1, "Error: face detector input batch dimension 2 is not 1"},
        {"yolo_320_input.onnx", 0,
         "Error: YOLO model input [1, 3, 320, 320] does not match the expected [1, 3, 640, 640]"},
        {"yolo_no_classes.onnx", 0, "Error: YOLO model output [1, 25200, 5] does not match"},
        {"yolo_too_large.onnx", 0, "[1, 25200, 86] does not match the expected [1, R, 5 + classes] of at most 2142000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        start_run(dir);
        BATCH_SIZE = 24;
        ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0);
        const OrtSession* before = psession.get();
        // The flag is set before the open so the face cases go through the face detector's shape
        // checks.
        is_ultraface_model = c.face;
        EXPECT_EQ(open_model(models + "/" + c.file), 1);
        EXPECT_NE(log_text(dir).find(c.text), std::string::npos) << log_text(dir);
        EXPECT_EQ(psession.get(), before);
        EXPECT_EQ(FEATURE_LENGTH, 576u);
        EXPECT_EQ(BATCH_SIZE, 24);
        // A refused open leaves no YOLO flag behind.
        EXPECT_EQ(is_yolo_model, 0);
    }
    // A face detector with fewer priors (a 320 x 240 input) opens.
    start_run(dir);
    BATCH_SIZE = 24;
    is_ultraface_model = 1;
    // This face detector has 4420 candidate boxes, within the 17640 limit, so its open succeeds.
    ASSERT_EQ(open_model(models + "/face_320.onnx"), 0) << log_text(dir);
    EXPECT_EQ(NETWORK_OUTPUT_DIMENSIONS[1], 4420);
}

TEST(Ort, RunRefusesTensorsThatDoNotFitTheModel) {
    TempDir dir;
    start_run(dir);
    ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0);
    std::vector<float> small(3 * 10 * 10, 1.0f), out(576);
    // The input shape 3 x 10 x 10 does not match the model's 256 x 192 input.
    EXPECT_THROW(run_session(psession.get(), "input", tensor_ref{small.data(), {1, 3, 10, 10}}, {"output"},
                             {tensor_ref{out.data(), {1, 576}}}),
                 OrtError);
    // A -1 dimension is refused in a concrete input tensor.
    EXPECT_THROW(run_session(psession.get(), "input", tensor_ref{small.data(), {-1, 3, 10, 10}}, {"output"},
                             {tensor_ref{out.data(), {1, 576}}}),
                 OrtError);
    // Two output names with a single output buffer is refused.
    EXPECT_THROW(run_session(psession.get(), "input", tensor_ref{small.data(), {1, 3, 10, 10}}, {"output", "extra"},
                             {tensor_ref{out.data(), {1, 576}}}),
                 OrtError);
}

// One session run by four threads at once gives each thread the outputs
// of a run alone; rows of a batch do not depend on each other.
TEST(Ort, OneSessionRunsFromFourThreads) {
    TempDir dir;
    start_run(dir);
    ASSERT_EQ(open_model(test_model("plain_nchw.onnx")), 0);
    constexpr int kThreads = 4;
    constexpr size_t kImage = 3 * 256 * 192;
    std::vector<std::vector<float>> inputs(kThreads), expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        inputs[t].resize(2 * kImage);
        // Each thread gets its own repeatable input; for t = 0 and i = 1, the value is (1 * 3) %
        // 251 = 3.
        for (size_t i = 0; i < inputs[t].size(); ++i) inputs[t][i] = static_cast<float>((i * (t + 3)) % 251);
        // Expected outputs come from plain sequential runs before any thread starts.
        expected[t] = run_model(inputs[t], {2, 3, 256, 192}, 576);
    }
    const std::vector<float> first(inputs[0].begin(), inputs[0].begin() + kImage);
    const std::vector<float> alone = run_model(first, {1, 3, 256, 192}, 576);
    // The first image run alone matches row 0 of its batch of two within 1e-4.
    for (size_t i = 0; i < alone.size(); ++i) EXPECT_NEAR(alone[i], expected[0][i], 1e-4f);

    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Each thread counts only into its own slot, so the counters are not shared; any
                // difference from the sequential result in any of 50 rounds counts.
                if (run_model(inputs[t], {2, 3, 256, 192}, 576) != expected[t]) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tarnlow::testing
