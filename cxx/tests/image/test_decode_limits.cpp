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

// A JPEG 2000 codestream's start: SOC, then SIZ of a grid of width x height
// from (left, top), one tile, `components` 8-bit components.
std::string j2k_header(uint32_t width, uint32_t height, uint32_t left, uint32_t top, int components) {
    std::string h("\xff\x4f\xff\x51", 4);
    auto be = [&h](uint64_t v, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xFF);
    };
    be(38 + 3 * components, 2);
    be(0, 2);
    for (uint32_t v : {width, height, left, top, width, height, 0u, 0u}) be(v, 4);
    be(components, 2);
    for (int c = 0; c < components; c++) h += std::string("\x07\x01\x01", 3);
    return h;
}

// A jp2 file: signature, a header box whose image header claims width x
// height, then the codestream's box.
std::string jp2_file(uint32_t width, uint32_t height, const std::string& codestream) {
    auto box = [](const std::string& type, const std::string& body) {
        const uint32_t n = static_cast<uint32_t>(8 + body.size());
        std::string b;
        for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((n >> shift) & 0xFF);
        return b + type + body;
    };
    std::string ihdr;
    for (uint32_t v : {height, width}) {
        for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xFF);
    }
    ihdr += std::string("\0\x03\x07\x07\0\0", 6);
    return std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + box("ftyp", std::string("jp2 \0\0\0\0jp2 ", 12)) +
           box("jp2h", box("ihdr", ihdr)) + box("jp2c", codestream);
}

// A little-endian BigTIFF directory entry of one value.
std::string tiff8_entry(uint16_t tag, uint16_t type, uint64_t value) {
    std::string e;
    auto le = [&e](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++) e += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le(tag, 2);
    le(type, 2);
    le(1, 8);
    le(value, 8);
    return e;
}

TEST(ImageHeader, DeclaredSizesOfEveryReadFormat) {
    const cv::Mat bgr = testing::noisy_bgr(37, 53);
    cv::Mat deep;
    bgr.convertTo(deep, CV_16UC3, 200.0);
    cv::Mat gray;
    cv::extractChannel(bgr, gray, 0);
    cv::Mat floats;
    bgr.convertTo(floats, CV_32FC3, 1.0 / 255.0);
    struct Case {
        std::string ext;
        cv::Mat image;
        int bytes_per_sample;
        std::vector<int> params = {};
    };
    // What each decoder holds a sample in: 2 bytes for 16-bit samples and
    // for the coefficients of a progressive JPEG, 4 for floats and for
    // OpenJPEG's integers.
    const Case cases[] = {
        {".png", bgr, 1},   {".png", deep, 2},  {".jpg", bgr, 1},   {".jpg", bgr, 2, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {".bmp", bgr, 1},   {".webp", bgr, 1},  {".tiff", bgr, 1},  {".tiff", deep, 2},
        {".tiff", floats, 4},  // LogLuv: 16 bits on disk
        {".tiff", floats, 4, {cv::IMWRITE_TIFF_COMPRESSION, 1}},
        {".ppm", bgr, 1}, {".ppm", deep, 2},  {".pgm", gray, 1},
        {".pbm", gray, 1},  {".pam", bgr, 1},   {".pfm", floats, 4}, {".ras", bgr, 1},
        {".jp2", bgr, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext + " " + std::to_string(c.bytes_per_sample));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(c.ext, c.image, bytes, c.params));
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
    // Headers written by hand: a bare JPEG 2000 codestream (its reference
    // grid less its offset), a jp2 file whose header box claims less than
    // its codestream, a BigTIFF, and a PAM and a JPEG of many samples a
    // pixel, which count beyond the usual four.
    const std::string codestream = j2k_header(20000, 20000, 100, 50, 3);
    const std::string jp2 = jp2_file(64, 64, codestream);
    const std::string big_tiff = std::string("II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0", 16) +
                                 std::string("\x02\0\0\0\0\0\0\0", 8) + tiff8_entry(256, 4, 70000) +
                                 tiff8_entry(257, 16, 90000);
    const std::string pam =
        "P7\nWIDTH 30\nHEIGHT 20\nDEPTH 600\nMAXVAL 65535\nTUPLTYPE SOMETHING_VERY_LONG_INDEED\nENDHDR\n";
    const std::string many = std::string("\xff\xd8\xff\xc0\0\x0b\x08\0\x14\0\x1e\x09", 12);
    struct Written {
        const char* what;
        std::string bytes;
        uint64_t width, height;
        int bytes_per_sample, samples;
    };
    const Written written[] = {
        {"j2k", codestream, 19900, 19950, 4, 4}, {"jp2", jp2, 19900, 19950, 4, 4},
        {"BigTIFF", big_tiff, 70000, 90000, 1, 4}, {"PAM", pam, 30, 20, 2, 600}, {"JPEG", many, 30, 20, 1, 9},
    };
    for (const Written& w : written) {
        SCOPED_TRACE(w.what);
        declared_size size;
        ASSERT_TRUE(read_declared_size(reinterpret_cast<const uint8_t*>(w.bytes.data()), w.bytes.size(), size));
        EXPECT_EQ(size.width, w.width);
        EXPECT_EQ(size.height, w.height);
        EXPECT_EQ(size.bytes_per_sample, w.bytes_per_sample);
        EXPECT_EQ(size.samples, w.samples);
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

    // Reads `path`: `code` its result, `message` in what it logs, and no
    // decoder memory held after it.
    void expect_read(const std::string& path, int code, const std::string& message) {
        int got = 0;
        std::string out;
        EXPECT_EQ(read(path, got, out), code == SUCCESS ? 0 : -1) << out;
        EXPECT_EQ(got, code);
        EXPECT_NE(out.find(message), std::string::npos) << out;
        EXPECT_EQ(decode_memory_held(), 0u);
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
    const std::string raster = dir_ / "photo.ras";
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
        expect_read(c.path, c.code, c.message);
    }
    EXPECT_STREQ(error_code_name(ERROR_IMAGE_TOO_LARGE), "ERROR_IMAGE_TOO_LARGE");
}

// A JPEG of more scans than max_jpeg_scans is refused before either decoder
// goes over them; within the limit it decodes. A file of another format
// whose size no header tells (Radiance HDR) is not decoded at all.
TEST_F(DecodeLimits, ScansAndUnmeasuredFormatsAreRefusedUndecoded) {
    const std::string bomb = dir_ / "scans.jpg";
    const std::vector<uchar> bytes = testing::progressive_scan_bomb(testing::smooth_bgr(48, 64), 600);
    testing::write_file(bomb, std::string(bytes.begin(), bytes.end()));
    const std::string radiance = dir_ / "radiance.png";
    testing::write_file(radiance, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2000 +X 2000\n" + std::string(64, '\0'));
    struct Case {
        std::string path;
        int scans;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {bomb, 500, ERROR_IMAGE_TOO_LARGE, "scans.jpg is a JPEG of more than max_jpeg_scans=500 scans"},
        {bomb, 610, SUCCESS, ""},
        {radiance, 500, ERROR_CORRUPT_IMAGE,
         "radiance.png has no header whose size can be read before decoding; it is not decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.scans));
        max_jpeg_scans = c.scans;
        expect_read(c.path, c.code, c.message);
    }
}

}  // namespace
}  // namespace tarnlow
