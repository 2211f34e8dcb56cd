// Text recognition: the lines of paddleocr's output that become text lines,
// the language names passed to it and its argument vector. The runs of the
// tool itself (a stand-in first on PATH) are tested through the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "inference/model_fixtures.h"
#include "inference/text_recognition.h"

namespace tarnlow {
namespace {

using testing::log_text;
using testing::TempDir;

constexpr const char* kStamp = "[2024/01/01 10:00:00] ppocr ";
const std::string kBox = "[[[10.0, 20.0], [110.0, 20.0], [110.0, 50.0], [10.0, 50.0]], ";

std::string info(const std::string& text) { return std::string(kStamp) + "INFO: " + text + "\n"; }

class TextRecognition : public ::testing::Test {
protected:
    void SetUp() override { testing::start_run(dir); }
    void TearDown() override {
        ::unsetenv("TARNLOW_PADDLEOCR_PATH");
        set_defaults();
    }
    TempDir dir;
};

TEST_F(TextRecognition, ResultLinesGiveCornersTextAndConfidence) {
    struct Case {
        const char* name;
        std::string line;
        std::string label;
        float confidence;
    };
    const Case cases[] = {
        {"comma in the text", kBox + "('Hello, world', 0.98)]", "Hello, world", 0.98f},
        {"apostrophe: double quotes", kBox + "(\"it's\", 0.5)]", "it's", 0.5f},
        {"both quotes, brackets, star", kBox + "('say \"hi\" (it\\'s) [ok], *', 0.75)]", "say \"hi\" (it's) [ok], *",
         0.75f},
        {"escapes", kBox + "('a\\\\b\\tc\\x7f\\u00e9\\U0001f600\\q', 0.25)]", "a\\b\tc\x7f\xc3\xa9\xf0\x9f\x98\x80\\q",
         0.25f},
        {"UTF-8 as printed", kBox + "('Grüße 東京', 1.0)]", "Grüße 東京", 1.0f},
        {"lone surrogates", kBox + "('a\\ud800b\\udcff', 0.5)]", "a\xef\xbf\xbd" "b\xef\xbf\xbd", 0.5f},
        {"older list form, blanks", kBox + "[ 'ab' , 0.5 ] ]  \r", "ab", 0.5f},
        {"numpy scalar", kBox + "('ab', np.float32(0.625))]", "ab", 0.625f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<crop_box> boxes = parse_ocr_output(info(c.line));
        ASSERT_EQ(boxes.size(), 1u);
        const std::vector<int> corners(boxes[0].data, boxes[0].data + 8);
        EXPECT_EQ(corners, (std::vector<int>{10, 20, 110, 20, 110, 50, 10, 50}));
        EXPECT_EQ(boxes[0].label, c.label);
        EXPECT_FLOAT_EQ(boxes[0].confidence, c.confidence);
    }
    // Corners are truncated toward zero; integers are read too.
    const std::vector<crop_box> boxes =
        parse_ocr_output(info("[[[12.9, 60.2], [150, 60], [150.5, -0.5], [-3.7, 90.99]], ('ab', 0.5)]"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(std::vector<int>(boxes[0].data, boxes[0].data + 8), (std::vector<int>{12, 60, 150, 60, 150, 0, -3, 90}));
}

TEST_F(TextRecognition, OtherLinesAreIgnoredAndBrokenResultsDropped) {
    const std::string output = std::string(kStamp) + "DEBUG: Namespace(image_dir='a.jpg', lang='en')\n" +
                               info("**********/data/a.jpg**********") + info("Downloading model [1/2]") +
                               "download 100% [####]\n" + std::string(kStamp) + "DEBUG: dt_boxes num : 6\n" +
                               info(kBox + "('first', 0.9)]") +
                               info(kBox + "('no closing quote, 0.9)]") +
                               info("[[[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], ('three corners', 0.9)]") +
                               info("[[[40000.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]], ('too far', 0.9)]") +
                               info(kBox + "('nan', nan)]") + info(kBox + "('tail', 0.9)] more") +
                               info(kBox + "('x', 0.9)]") + info(kBox + "('last', 0.5)]");
    const std::vector<crop_box> boxes = parse_ocr_output(output);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].label, "first");
    EXPECT_EQ(boxes[1].label, "last");
    const std::string log = log_text(dir);
    EXPECT_NE(log.find("Failed to parse row " + kBox + "('no closing quote"), std::string::npos) << log;
    EXPECT_NE(log.find("('three corners'"), std::string::npos);
    EXPECT_NE(log.find("('too far'"), std::string::npos);
    EXPECT_NE(log.find("('tail', 0.9)] more"), std::string::npos);
    EXPECT_EQ(log.find("Downloading"), std::string::npos);

    // Texts shorter than tarnlow_ocr_min_label_len bytes are dropped (2 by default: "x" above).
    tarnlow_ocr_min_label_len = 6;
    EXPECT_EQ(parse_ocr_output(info(kBox + "('Grüß', 0.5)]")).size(), 1u);  // 6 bytes
    EXPECT_EQ(parse_ocr_output(info(kBox + "('Grus', 0.5)]")).size(), 0u);
    EXPECT_TRUE(parse_ocr_output("").empty());
}

TEST_F(TextRecognition, LanguageNamesAndTheArgumentVector) {
    for (const char* lang : {"en", "ch", "chinese_cht", "german", "japan2"}) EXPECT_TRUE(valid_ocr_lang(lang)) << lang;
    for (const char* lang : {"", "en;rm -rf x", "en --use_gpu", "../en", "é", "en\n", "e.n", "$(id)"}) {
        EXPECT_FALSE(valid_ocr_lang(lang)) << lang;
    }
    EXPECT_EQ(check_text_recognition_settings(), 0);  // empty: no --lang
    tarnlow_ocr_lang = "en'";
    EXPECT_EQ(check_text_recognition_settings(), 1);
    EXPECT_NE(log_text(dir).find("tarnlow_ocr_lang=en' is not a language name"), std::string::npos);

    const std::string image = "/in/$(touch x); 'a' \"b\".jpg";
    tarnlow_ocr_lang.clear();
    EXPECT_EQ(paddleocr_command(image), (std::vector<std::string>{"paddleocr", "--image_dir", image}));
    tarnlow_ocr_lang = "en";
    ::setenv("TARNLOW_PADDLEOCR_PATH", "/opt/ocr/bin/paddleocr", 1);
    EXPECT_EQ(paddleocr_command(image),
              (std::vector<std::string>{"/opt/ocr/bin/paddleocr", "--image_dir", image, "--lang=en"}));
}

}  // namespace
}  // namespace tarnlow
