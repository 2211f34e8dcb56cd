// The JPEG decoder against cv::imdecode: the same pixels for every kind of
// JPEG it takes, a refusal (so OpenCV decodes) for the others, and the same
// fully written pixels for a damaged file on every decoding.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/image_fixtures.h"
#include "image/jpeg_decoder.h"
#include "platform/process.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::noisy_bgr;
using testing::TempDir;
using testing::smooth_bgr;

// EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. A failed
// encode is recorded and the bytes come back empty.
std::vector<uchar> encode(const cv::Mat& image, const std::vector<int>& params) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(".jpg", image, bytes, params));
    return bytes;
}

// Reads the whole file as raw bytes; a missing file yields an empty vector.
std::vector<uchar> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Photo-like pixels: smooth gradients with some noise on top.
cv::Mat photo(int rows, int cols) {
    // The noise is divided by 8 before it is added. cv::Mat arithmetic saturates, so sums above
    // 255 clip instead of wrapping.
    cv::Mat image = smooth_bgr(rows, cols);
    cv::Mat noise = noisy_bgr(rows, cols) / 8;
    return image + noise;
}

// The decoder must accept the bytes, report them undamaged, and match OpenCV in type, size and
// every sample. NORM_INF of 0 means the largest difference between the two images is zero.
void expect_same_as_opencv(const std::vector<uchar>& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    const cv::Mat expected = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(expected.empty());
    cv::Mat decoded;
    // Starts true so that a decoder which never writes the flag fails EXPECT_FALSE.
    bool damaged = true;
    ASSERT_TRUE(decode_jpeg(bytes.data(), bytes.size(), decoded, damaged));
    EXPECT_FALSE(damaged);
    ASSERT_EQ(decoded.type(), expected.type());
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0);
}

TEST(JpegDecoder, SamePixelsAsOpenCvForEveryKindItTakes) {
    const cv::Mat color = photo(479, 641);  // odd sides: partial blocks and chroma samples
    cv::Mat gray;
    // Channel 1 taken alone gives a single-channel image for the gray cases.
    cv::extractChannel(color, gray, 1);
    const struct {
        const char* what;
        cv::Mat image;
        std::vector<int> params;
    } cases[] = {
        {"colour 4:2:0, quality 90", color, {cv::IMWRITE_JPEG_QUALITY, 90}},
        {"colour, quality 30", color, {cv::IMWRITE_JPEG_QUALITY, 30}},
        {"colour, quality 100", color, {cv::IMWRITE_JPEG_QUALITY, 100}},
        {"progressive", color, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"restart markers", color, {cv::IMWRITE_JPEG_RST_INTERVAL, 3}},
        {"optimised Huffman tables", color, {cv::IMWRITE_JPEG_OPTIMIZE, 1}},
        {"gray", gray, {cv::IMWRITE_JPEG_QUALITY, 90}},
        {"gray progressive", gray, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"one pixel", color(cv::Rect(0, 0, 1, 1)).clone(), {}},
        {"one row", color.row(7).clone(), {}},
    };
    for (const auto& c : cases) expect_same_as_opencv(encode(c.image, c.params), c.what);
}

// Pillow's subsampling values 0, 1 and 2 are 4:4:4, 4:2:2 and 4:2:0. The CMYK file must be refused
// by decode_jpeg, yet jpeg_layout must still report OpenCV's size and a 3-channel 8-bit type for
// it.
TEST(JpegDecoder, ChromaLayoutsFromPillow) {
    TempDir dir;
    const std::string png = dir.path() + "/photo.png";
    ASSERT_TRUE(cv::imwrite(png, photo(121, 163)));
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
        "for s in (0, 1, 2):\n    im.save(f'{sys.argv[2]}/sub{s}.jpg', quality=85, subsampling=s)\n"
        "im.convert('CMYK').save(f'{sys.argv[2]}/cmyk.jpg', quality=85)\n";
    // Needs python3 at /usr/bin with PIL installed; the script reads the PNG from argv[1] and
    // writes into argv[2].
    ASSERT_TRUE(run_process({"/usr/bin/python3", "-c", script, png, dir.path()}).ok());
    for (const char* name : {"sub0.jpg", "sub1.jpg", "sub2.jpg"}) {
        expect_same_as_opencv(file_bytes(dir.path() + "/" + name), name);
    }
    const std::vector<uchar> cmyk = file_bytes(dir.path() + "/cmyk.jpg");
    cv::Mat decoded;
    bool damaged = false;
    EXPECT_FALSE(decode_jpeg(cmyk.data(), cmyk.size(), decoded, damaged)) << "CMYK is left to OpenCV";
    int rows = 0, cols = 0, type = 0;
    ASSERT_TRUE(jpeg_layout(cmyk.data(), cmyk.size(), rows, cols, type));
    EXPECT_EQ(cv::Size(cols, rows), cv::imdecode(cmyk, cv::IMREAD_UNCHANGED).size());
    EXPECT_EQ(type, CV_8UC3);
}

TEST(JpegDecoder, RefusesWhatItDoesNotTake) {
    const std::vector<uchar> good = encode(photo(64, 80), {});
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", photo(8, 8), png));
    std::vector<uchar> corrupt = good;
    // Every seventh byte from the middle onward is flipped, stopping two bytes short of the end so
    // the closing marker survives. Unlike the cut files in the next test, this input must be
    // refused outright.
    for (size_t i = corrupt.size() / 2; i < corrupt.size() - 2; i += 7) corrupt[i] ^= 0x55;
    const struct {
        const char* what;
        std::vector<uchar> bytes;
    } cases[] = {
        {"empty", {}},
        {"start of image only", {0xFF, 0xD8, 0xFF}},
        {"PNG", png},
        {"header only", std::vector<uchar>(good.begin(), good.begin() + 20)},
        {"damaged entropy data", corrupt},
    };
    for (const auto& c : cases) {
        cv::Mat decoded;
        bool damaged = false;
        EXPECT_FALSE(decode_jpeg(c.bytes.data(), c.bytes.size(), decoded, damaged)) << c.what;
    }
}

// Rows past the end of a truncated file once kept whatever the reused block
// held: the image changed from run to run.
TEST(JpegDecoder, DamagedFilesDecodeWholeAndAlwaysAlike) {
    const cv::Mat image = photo(600, 800);
    const std::vector<uchar> good = encode(image, {cv::IMWRITE_JPEG_QUALITY, 90});
    const std::vector<uchar> progressive = encode(image, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const struct {
        const char* what;
        std::vector<uchar> bytes;
    } cases[] = {
        {"cut to 3,000 bytes", std::vector<uchar>(good.begin(), good.begin() + 3000)},
        {"cut in half", std::vector<uchar>(good.begin(), good.begin() + good.size() / 2)},
        {"progressive cut in half", std::vector<uchar>(progressive.begin(), progressive.begin() + progressive.size() / 2)},
    };
    // Each damaged file is decoded once into an empty Mat, then into blocks of the same size and
    // CV_8UC3 type prefilled with 0 and with 255. Each block must be reused in place and match the
    // fresh result exactly. That holds only if rows past the damage are written with a fixed value
    // instead of being left as they were.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat fresh;
        bool damaged = false;
        ASSERT_TRUE(decode_jpeg(c.bytes.data(), c.bytes.size(), fresh, damaged));
        EXPECT_TRUE(damaged);
        ASSERT_EQ(fresh.size(), image.size());
        for (const int fill : {0, 255}) {
            cv::Mat reused(image.size(), CV_8UC3, cv::Scalar::all(fill));
            const uchar* block = reused.data;
            ASSERT_TRUE(decode_jpeg(c.bytes.data(), c.bytes.size(), reused, damaged));
            EXPECT_EQ(reused.data, block);
            EXPECT_EQ(cv::norm(reused, fresh, cv::NORM_INF), 0) << "a row kept the block's old value " << fill;
        }
    }
    // The rows past the end of the 3,000 bytes are mid-gray.
    cv::Mat cut;
    bool damaged = false;
    ASSERT_TRUE(decode_jpeg(good.data(), 3000, cut, damaged));
    // This is the last pixel of the 600 by 800 picture, well past the first 3,000 bytes.
    EXPECT_EQ(cut.at<cv::Vec3b>(599, 799), cv::Vec3b(128, 128, 128));
}

TEST(JpegDecoder, NeverWritesIntoAnImageHeldElsewhere) {
    const std::vector<uchar> first = encode(photo(48, 64), {});
    const std::vector<uchar> second = encode(noisy_bgr(48, 64), {});
    cv::Mat pixels;
    bool damaged = false;
    ASSERT_TRUE(decode_jpeg(first.data(), first.size(), pixels, damaged));
    // Copying a cv::Mat shares its pixel buffer, so held and pixels point at the same block. The
    // second decode must allocate a new block and leave held's pixels as copy recorded them.
    const cv::Mat held = pixels;
    const cv::Mat copy = held.clone();
    ASSERT_TRUE(decode_jpeg(second.data(), second.size(), pixels, damaged));
    EXPECT_EQ(cv::norm(held, copy, cv::NORM_INF), 0);
    EXPECT_NE(pixels.data, held.data);
    // Alone again, the block is decoded into in place.
    const uchar* block = pixels.data;
    ASSERT_TRUE(decode_jpeg(first.data(), first.size(), pixels, damaged));
    EXPECT_EQ(pixels.data, block);
}

// Scans are the start-of-scan markers up to the end of the image, as
// libjpeg reads them: not the bytes FF DA inside a marker segment, nor
// anything after the end; counting stops past the limit asked.
TEST(JpegScans, CountedAsLibjpegReadsThem) {
    const cv::Mat image = photo(48, 64);
    cv::Mat gray;
    cv::extractChannel(image, gray, 0);
    const std::vector<uchar> baseline = encode(image, {});
    const std::vector<uchar> progressive = encode(image, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::vector<uchar> progressive_gray = encode(gray, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    // The bytes become the first two bytes of the file, then a comment segment of length 8 whose
    // six payload bytes are three FF DA pairs, then the rest of the file. The count must still be
    // 10, the same as plain progressive.
    std::vector<uchar> commented(progressive.begin(), progressive.begin() + 2);
    const uchar comment[] = {0xFF, 0xFE, 0x00, 0x08, 0xFF, 0xDA, 0xFF, 0xDA, 0xFF, 0xDA};
    commented.insert(commented.end(), std::begin(comment), std::end(comment));
    commented.insert(commented.end(), progressive.begin() + 2, progressive.end());
    std::vector<uchar> trailing = progressive;
    // Three start-of-scan segments are appended after the end of the image; they must not be
    // counted.
    for (int i = 0; i < 3; i++) trailing.insert(trailing.end(), {0xFF, 0xDA, 0x00, 0x02});
    const std::vector<uchar> cut(progressive.begin(), progressive.begin() + static_cast<long>(progressive.size() / 2));
    const std::vector<uchar> bomb = testing::progressive_scan_bomb(image, 2000);
    const std::string text = "not a JPEG";
    struct Case {
        const char* what;
        std::vector<uchar> bytes;
        int stop_after;
        int scans;
    };
    // A negative scans value means the test checks only a range, because where the cut falls
    // decides how many scans survive.
    const Case cases[] = {
        {"baseline", baseline, 500, 1},
        {"progressive", progressive, 500, 10},
        {"progressive gray", progressive_gray, 500, 6},
        {"FF DA in a comment", commented, 500, 10},
        {"scans after the end", trailing, 500, 10},
        {"cut short", cut, 500, -1},
        {"2,010 scans", bomb, 5000, 2010},
        {"2,010 scans, counted to 501", bomb, 500, 501},
        {"not a JPEG", std::vector<uchar>(text.begin(), text.end()), 500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int scans = count_jpeg_scans(c.bytes.data(), c.bytes.size(), c.stop_after);
        if (c.scans < 0) {
            EXPECT_GT(scans, 0);
            EXPECT_LT(scans, 10);
        } else {
            EXPECT_EQ(scans, c.scans);
        }
    }
    // libjpeg decodes the bomb, every scan of it.
    cv::Mat decoded;
    bool damaged = false;
    // The bomb decodes, but decode_jpeg reports it as damaged.
    ASSERT_TRUE(decode_jpeg(bomb.data(), bomb.size(), decoded, damaged));
    EXPECT_TRUE(damaged);
}

}  // namespace
}  // namespace tarnlow
