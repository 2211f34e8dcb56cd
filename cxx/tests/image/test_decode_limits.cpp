#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "core/settings.h"
#include "image/decode_budget.h"
#include "image/image_fixtures.h"
#include "image/image_header.h"
#include "image/image_reader.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::vector<uint8_t> encode(const cv::Mat& image, const std::string& ext) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
    return bytes;
}

// The header of a PNG that declares width x height 8-bit RGB pixels.
std::string png_header(uint32_t width, uint32_t height) {
    std::string h("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xFF);
    }
    return h + std::string("\x08\x02\0\0\0", 5);
}

TEST(ImageHeader, DeclaredSizesOfEveryReadFormat) {
    const cv::Mat bgr = testing::noisy_bgr(37, 53);
    cv::Mat deep;
    bgr.convertTo(deep, CV_16UC3, 200.0);
    cv::Mat gray;
    cv::extractChannel(bgr, gray, 0);
    struct Case {
        std::string ext;
        cv::Mat image;
        int bytes_per_sample;
    };
    const Case cases[] = {
        {".png", bgr, 1}, {".png", deep, 2}, {".jpg", bgr, 1},  {".bmp", bgr, 1},  {".webp", bgr, 1},
        {".tiff", bgr, 1}, {".tiff", deep, 2}, {".ppm", bgr, 1}, {".pgm", gray, 1}, {".pbm", gray, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext + " " + std::to_string(c.bytes_per_sample));
        const std::vector<uint8_t> bytes = encode(c.image, c.ext);
        declared_size size;
        ASSERT_TRUE(read_declared_size(bytes.data(), bytes.size(), size));
        EXPECT_EQ(size.width, 53u);
        EXPECT_EQ(size.height, 37u);
        EXPECT_EQ(size.bytes_per_sample, c.bytes_per_sample);
        // Every cut of the header is refused or read within the bytes given.
        for (size_t cut = 0; cut < std::min<size_t>(bytes.size(), 64); cut++) {
            declared_size partial;
            if (read_declared_size(bytes.data(), cut, partial)) {
                EXPECT_GT(partial.width * partial.height, 0u);
            }
        }
    }
    const std::string bomb = png_header(16000, 16000);
    declared_size size;
    ASSERT_TRUE(read_declared_size(reinterpret_cast<const uint8_t*>(bomb.data()), bomb.size(), size));
    EXPECT_EQ(size.width * size.height, 256000000u);
    const std::string text = "not an image at all";
    EXPECT_FALSE(read_declared_size(reinterpret_cast<const uint8_t*>(text.data()), text.size(), size));
}

// Threads taking random shares never hold more than the budget together; a
// share larger than the whole budget is refused at once.
TEST(DecodeBudget, SharesNeverExceedTheBudget) {
    set_defaults();
    max_decode_memory_mb = 8;
    const uint64_t budget = uint64_t{8} << 20;
    EXPECT_FALSE(hold_decode_memory(budget + 1, [] {}));
    EXPECT_EQ(decode_memory_held(), 0u);

    std::atomic<uint64_t> peak{0};
    std::atomic<int> waits{0};
    // This thread holds the whole budget until a worker has had to wait, so
    // waiting is tested whatever the scheduler does.
    ASSERT_TRUE(hold_decode_memory(budget, [] {}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                const uint64_t want = (uint64_t{1} << 20) * (1 + (i * 7 + t * 3) % 5);
                ASSERT_TRUE(hold_decode_memory(want, [&] { waits++; }));
                const uint64_t now = decode_memory_held();
                uint64_t seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (i % 3 == 0) release_decode_memory();
            }
            release_decode_memory();
        });
    }
    while (waits.load() == 0) std::this_thread::yield();
    release_decode_memory();
    for (std::thread& t : threads) t.join();
    EXPECT_LE(peak.load(), budget);
    EXPECT_GT(waits.load(), 0);
    EXPECT_EQ(decode_memory_held(), 0u);
    set_defaults();
}

class DecodeLimits : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir_.wpath();
    }
    void TearDown() override { set_defaults(); }

    int read(const std::string& path, int& code, std::string& out) {
        cv::Mat image;
        std::wstring name;
        int64_t size = 0;
        code = 0;
        CaptureStdout();
        const int rc = read_image(safe_reconvert(path), image, name, 10, &size, &code);
        out = GetCapturedStdout();
        image.release();
        release_decoded_image();
        return rc;
    }

    testing::TempDir dir_;
};

// Images beyond the pixel limit or the decoding budget are refused with
// their own code; the ones whose header is read are refused before any
// pixel is decoded (a 2 KB PNG declaring 16000 x 16000 would take 768 MB).
TEST_F(DecodeLimits, TooLargeImagesAreRefusedWithTheirCode) {
    const std::string bomb = dir_ / "bomb.png";
    testing::write_file(bomb, png_header(16000, 16000) + std::string(2048, '\0'));
    const std::string photo = dir_ / "photo.jpg";
    ASSERT_TRUE(cv::imwrite(photo, testing::smooth_bgr(400, 600)));
    const std::string wrapping = dir_ / "wrap.ppm";  // 2^32 x 2^32: the product wraps to 0 in 64 bits
    testing::write_file(wrapping, "P6\n4294967296 4294967296\n255\n" + std::string(64, '\0'));
    const std::string raster = dir_ / "photo.ras";  // a format whose header is not read: measured decoded
    ASSERT_TRUE(cv::imwrite(raster, testing::smooth_bgr(400, 600)));
    // A small image in a 2 MiB file: its bytes count in the budget too.
    const std::string padded = dir_ / "padded.png";
    const std::vector<uint8_t> small = encode(testing::noisy_bgr(20, 20), ".png");
    testing::write_file(padded, std::string(small.begin(), small.end()) + std::string(size_t{2} << 20, '\0'));
    // 64 MiB that no disk holds (sparse): refused before a byte is read.
    const std::string sparse = dir_ / "sparse.jpg";
    testing::write_file(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{64} << 20), 0);

    struct Case {
        std::string path;
        int pixels;
        int budget_mb;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {bomb, 178956970, 4096, ERROR_IMAGE_TOO_LARGE, "declares 16000 x 16000 pixels, more than max_image_pixels"},
        {bomb, 300000000, 512, ERROR_IMAGE_TOO_LARGE, "needs 1709 MiB to decode, more than max_decode_memory_mb=512"},
        {wrapping, 178956970, 4096, ERROR_IMAGE_TOO_LARGE, "declares 4294967296 x 4294967296 pixels"},
        {photo, 200000, 4096, ERROR_IMAGE_TOO_LARGE, "declares 600 x 400 pixels, more than max_image_pixels=200000"},
        {photo, 240000, 1, ERROR_IMAGE_TOO_LARGE, "needs 2 MiB to decode, more than max_decode_memory_mb=1"},
        {photo, 240000, 2, SUCCESS, ""},
        {raster, 200000, 4096, ERROR_IMAGE_TOO_LARGE, "declares 600 x 400 pixels, more than max_image_pixels=200000"},
        {raster, 240000, 4096, SUCCESS, ""},
        {padded, 178956970, 1, ERROR_IMAGE_TOO_LARGE, "needs 3 MiB to decode, more than max_decode_memory_mb=1"},
        {padded, 178956970, 3, SUCCESS, ""},
        {sparse, 1000, 4096, ERROR_IMAGE_TOO_LARGE,
         "is 67108864 bytes, more than an image of max_image_pixels=1000 can need (16785216)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.message);
        max_image_pixels = c.pixels;
        max_decode_memory_mb = c.budget_mb;
        int code = 0;
        std::string out;
        EXPECT_EQ(read(c.path, code, out), c.code == SUCCESS ? 0 : -1) << out;
        EXPECT_EQ(code, c.code);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(decode_memory_held(), 0u);
    }
    EXPECT_STREQ(error_code_name(ERROR_IMAGE_TOO_LARGE), "ERROR_IMAGE_TOO_LARGE");
}

}  // namespace
}  // namespace tarnlow
