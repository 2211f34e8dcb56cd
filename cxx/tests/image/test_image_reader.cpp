/*
 * Tests read_image and its helpers through a fixture that resets the settings and points work_dir
 * and tmp_dir at a fresh temporary folder. Each test writes its sources with cv::imwrite or raw
 * bytes, then reads them back. It checks the returned value, the code and size out-parameters, and
 * the stdout captured around the read. The tests cover depth and channel conversion, reuse of a
 * thread's decoded pixels, JPEG and HEIF decoding, rejections with their codes and log lines,
 * files that cannot be opened or are too large, and is_under_folder.
 */
#include <gtest/gtest.h>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "image/image_fixtures.h"
#include "image/image_reader.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::TempDir;

class ImageRead : public ::testing::Test {
protected:
    // Also called inside tests between cases to restore the defaults; work_dir and tmp_dir are set
    // after set_defaults, so every read uses this test's folder, with tmp_dir at its tmp
    // subfolder.
    void SetUp() override {
        set_defaults();
        work_dir = dir_.wpath();
        tmp_dir = work_dir + L"/tmp";
    }

    // Returns the path so a test can write and read in one expression; a failed imwrite fails the
    // test but the path is still returned.
    std::string write(const std::string& file, const cv::Mat& image) {
        const std::string path = dir_ / file;
        EXPECT_TRUE(cv::imwrite(path, image)) << path;
        return path;
    }

    // read_image with the callers' initial values (code 0, size 0).
    int read(const std::string& path, cv::Mat& image, int* code = nullptr, int64_t* size = nullptr,
             uint64_t offset = 10) {
        // These locals receive the code and size when the caller passes null, so read_image always
        // gets valid pointers.
        int local_code = 0;
        int64_t local_size = 0;
        std::wstring name;
        // offset defaults to 10; DiagnosticsOnlyForTheFirstImages passes 4 and 5 to find where the
        // timing log stops.
        return read_image(safe_reconvert(path), image, name, offset, size ? size : &local_size,
                          code ? code : &local_code);
    }

    // error.msg in the temporary folder, where FileNamesAreNeverFormats finds logged errors ending
    // in CRLF.
    std::string log_file() const { return testing::read_file(dir_ / "error.msg"); }

    // Owns the per-test folder whose wide path becomes work_dir.
    TempDir dir_;
};

TEST_F(ImageRead, EightBitSourcesKeepDepthAndChannels) {
    const cv::Mat bgr = testing::noisy_bgr(40, 60);
    cv::Mat gray;
    cv::cvtColor(testing::smooth_bgr(40, 60), gray, cv::COLOR_BGR2GRAY);
    cv::Mat bgra = testing::noisy_bgr(40, 60, 4);
    // A signed 8-bit single-channel image is kept as CV_8SC1, as ConversionTableOnMatrices also
    // checks.
    cv::Mat s8(40, 60, CV_8SC1);
    cv::randu(s8, -100, 100);

    struct Case {
        const char* file;
        cv::Mat source;
        int type;
        bool lossless;
    };
    const Case cases[] = {
        {"bgr.png", bgr, CV_8UC3, true},  {"gray.jpg", gray, CV_8UC1, false}, {"bgra.png", bgra, CV_8UC4, true},
        {"s8.tiff", s8, CV_8SC1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        cv::Mat image;
        ASSERT_EQ(read(write(c.file, c.source), image), 0);
        EXPECT_EQ(image.type(), c.type);
        // Only the JPEG case is lossy, so it is held to a mean difference below 2 instead of an
        // exact match.
        if (c.lossless) {
            EXPECT_EQ(testing::max_abs_diff(image, c.source), 0.0);
        } else {
            EXPECT_LT(testing::mean_abs_diff(image, c.source), 2.0);
        }
    }
}

// A thread decodes into the pixels of its previous image only when nobody
// holds that image any more: an image handed out stays as it was, and a file
// that cannot be decoded never yields the previous image's pixels.
TEST_F(ImageRead, DecodedImagesAreNeverOverwrittenByTheNext) {
    const cv::Mat first_source = testing::noisy_bgr(40, 60);
    const cv::Mat second_source = testing::smooth_bgr(40, 60);
    const std::string first_file = write("first.png", first_source);
    const std::string second_file = write("second.png", second_source);

    cv::Mat first, second;
    ASSERT_EQ(read(first_file, first), 0);
    ASSERT_EQ(read(second_file, second), 0);
    // Both images are held at once, so the second read cannot decode into the first's pixels.
    EXPECT_NE(first.data, second.data);
    EXPECT_EQ(testing::max_abs_diff(first, first_source), 0.0);
    EXPECT_EQ(testing::max_abs_diff(second, second_source), 0.0);

    // Released, or read into again: the same pixels serve the next image.
    const uchar* pixels = second.data;
    // Once both are released, the pixels last decoded (second's) are free, and the next read of a
    // 40 x 60 image lands in them.
    first.release();
    second.release();
    ASSERT_EQ(read(first_file, first), 0);
    EXPECT_EQ(first.data, pixels);
    // first holds those pixels here, and the read still reuses them because the target Mat is
    // their only holder.
    ASSERT_EQ(read(second_file, first), 0);
    EXPECT_EQ(first.data, pixels);
    EXPECT_EQ(testing::max_abs_diff(first, second_source), 0.0);

    // Unknown bytes, a broken header, a truncated body: each after an image
    // of the same size whose pixels are free again.
    std::vector<uchar> png;
    cv::imencode(".png", first_source, png);
    const std::string unknown = dir_ / "unknown.jpg";
    testing::write_file(unknown, std::string(500, '\x07'));
    const std::string broken_header = dir_ / "header.png";
    // 20 bytes: the 8-byte PNG signature, the IHDR length and type, and only the width.
    testing::write_file(broken_header, std::string(png.begin(), png.begin() + 20));
    const std::string truncated = dir_ / "truncated.png";
    // Half the file: the header is whole but the compressed pixel data is cut.
    testing::write_file(truncated, std::string(png.begin(), png.begin() + png.size() / 2));
    for (const std::string& bad : {unknown, broken_header, truncated}) {
        SCOPED_TRACE(bad);
        first.release();
        // This leaves a free buffer of the same 40 x 60 size, the case in which a failed decode
        // could expose stale pixels.
        ASSERT_EQ(read(second_file, first), 0);
        first.release();
        CaptureStdout();
        int code = 0;
        EXPECT_EQ(read(bad, first, &code), -1);
        GetCapturedStdout();
        EXPECT_EQ(code, ERROR_CORRUPT_IMAGE);
        // On failure the target is left empty rather than showing the previous pixels.
        EXPECT_TRUE(first.empty());
    }
}

// JPEGs go through libjpeg straight into BGR, so every file reads as
// cv::imdecode reads its bytes, whatever the thread's previous image held;
// a truncated one reads whole, its missing rows mid-gray, where cv::imdecode
// leaves them unwritten.
TEST_F(ImageRead, JpegsReadAsOpenCvReadsThem) {
    const cv::Mat source = testing::smooth_bgr(90, 120) + testing::noisy_bgr(90, 120) / 8;
    std::vector<uchar> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", source, jpeg));
    std::string damaged(jpeg.begin(), jpeg.end());
    // Flips bits in every 11th byte of the second half; the bound i + 2 < size keeps the last two
    // bytes, the end-of-image marker, intact.
    for (size_t i = damaged.size() / 2; i + 2 < damaged.size(); i += 11) damaged[i] ^= 0x21;
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"whole.jpg", std::string(jpeg.begin(), jpeg.end())},
        {"damaged.jpg", damaged},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir_ / f.name;
        testing::write_file(path, f.bytes);
        const cv::Mat expected =
            cv::imdecode(std::vector<uchar>(f.bytes.begin(), f.bytes.end()), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(expected.empty());
        cv::Mat image;
        // A different image is decoded first and released, so its pixels sit in the thread's
        // buffer; matching imdecode proves every JPEG pixel is overwritten.
        ASSERT_EQ(read(write("previous.png", testing::noisy_bgr(90, 120, 3, 11)), image), 0);
        image.release();
        ASSERT_EQ(read(path, image), 0);
        EXPECT_EQ(testing::max_abs_diff(image, expected), 0.0);
    }
    const std::string truncated = dir_ / "truncated.jpg";
    // One third of the file: the top rows are present and the rest are missing.
    testing::write_file(truncated, std::string(jpeg.begin(), jpeg.begin() + jpeg.size() / 3));
    cv::Mat first, second;
    for (cv::Mat* image : {&first, &second}) {
        // Seeds 11 and 12 give different previous pixels, so if missing rows were left unwritten,
        // first and second would differ below.
        ASSERT_EQ(read(write("previous.png", testing::noisy_bgr(90, 120, 3, image == &first ? 11 : 12)), *image), 0);
        image->release();
        ASSERT_EQ(read(truncated, *image), 0);
        ASSERT_EQ(image->size(), source.size());
    }
    EXPECT_EQ(testing::max_abs_diff(first, second), 0.0);
    const cv::Mat opencv = cv::imread(truncated, cv::IMREAD_UNCHANGED);
    // The first 8 rows are compared against OpenCV because they lie within the part of the file
    // that was kept.
    EXPECT_EQ(testing::max_abs_diff(first.rowRange(0, 8), opencv.rowRange(0, 8)), 0.0) << "the rows in the file";
    // The bottom-right pixel lies past the cut, so it holds the mid-gray fill of 128 on each
    // channel.
    EXPECT_EQ(first.at<cv::Vec3b>(89, 119), cv::Vec3b(128, 128, 128));
}

TEST_F(ImageRead, DeepAndSignedSourcesBecomeEightBit) {
    cv::Mat u16(20, 30, CV_16UC1);
    // Values run from 1000 to 30950 (1000 + 599 * 50). The output spans exactly 0 to 255, so
    // 16-bit samples are stretched from their own minimum and maximum: dividing by 257 would give
    // only 4 to 120.
    for (int i = 0; i < 600; ++i) u16.at<uint16_t>(i / 30, i % 30) = static_cast<uint16_t>(1000 + i * 50);
    cv::Mat image;
    ASSERT_EQ(read(write("u16.png", u16), image), 0);
    EXPECT_EQ(image.type(), CV_8UC3);
    double lo, hi;
    cv::minMaxLoc(image.reshape(1), &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 255.0);

    cv::Mat s16(20, 30, CV_16SC1, cv::Scalar(0));
    s16.at<int16_t>(0, 0) = -100;
    s16.at<int16_t>(1, 1) = 100;
    // LOG_DEBUG so that the signed-conversion message is printed.
    global_log_error_level = LOG_DEBUG;
    CaptureStdout();
    ASSERT_EQ(read(write("s16.tiff", s16), image), 0);
    EXPECT_NE(GetCapturedStdout().find("Converted signed 16 bit image\n"), std::string::npos);
    ASSERT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec3b>(1, 1), cv::Vec3b(255, 255, 255));
    // The stretch over -100..100 maps 0 to 100 / 200 * 255 = 127.5, which rounds to 128.
    EXPECT_EQ(image.at<cv::Vec3b>(2, 2)[0], 128);  // 0 is the middle of -100..100

    // Float samples run from black at 0 to white at 1; beyond, clamped.
    cv::Mat f64(20, 30, CV_64FC1, cv::Scalar(0.5));
    f64.at<double>(0, 0) = -3.7;
    f64.at<double>(0, 1) = 300.0;
    // Clamping gives -3.7 to 0 and 300 to 255; 0.5 * 255 = 127.5 becomes 128.
    ASSERT_EQ(read(write("f64.tiff", f64), image), 0);
    ASSERT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 2), cv::Vec3b(128, 128, 128));

    // A float image keeps its channels, as an 8-bit one does.
    cv::Mat f32(40, 60, CV_32FC4);
    // Samples outside 0..1 test the clamp; the expected image comes from convertTo with saturation
    // at the same 255 scale.
    cv::randu(f32, -0.5f, 1.5f);
    ASSERT_EQ(read(write("f32.tiff", f32), image), 0);
    ASSERT_EQ(image.type(), CV_8UC4);
    cv::Mat expected;
    f32.convertTo(expected, CV_8U, 255.0);
    EXPECT_EQ(testing::max_abs_diff(image, expected), 0.0);
}

TEST(ImageDepth, ConversionTableOnMatrices) {
    set_defaults();
    struct Case {
        int type;
        double value;  // every sample
        int result_type;
    };
    // Channel counts after conversion vary: CV_32SC1 becomes three channels while CV_32FC1 stays
    // one, and CV_64FC4 loses alpha while CV_16UC4 keeps it.
    const Case cases[] = {
        {CV_16UC4, 300, CV_8UC4},  // a 16-bit image keeps its alpha
        {CV_16UC3, 300, CV_8UC3}, {CV_16SC3, -5, CV_8UC3}, {CV_32SC1, -70000, CV_8UC3},
        {CV_32SC3, 17, CV_8UC3},  {CV_64FC4, 2.5, CV_8UC3},  // the only branch that drops alpha
        {CV_8UC1, 9, CV_8UC1},    {CV_32FC3, 1e6, CV_8UC3}, {CV_32FC1, 0.5, CV_8UC1}, {CV_8SC1, -3, CV_8SC1},
        {CV_16UC2, 9, CV_16UC2},  // two channels are refused later, not converted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        cv::Mat m(4, 5, c.type, cv::Scalar::all(c.value));
        convert_image_depth(m);
        EXPECT_EQ(m.type(), c.result_type);
    }

    // Every sample is -7, so minimum equals maximum; the test expects all zeros rather than a
    // division by a zero range.
    cv::Mat flat(4, 5, CV_16SC1, cv::Scalar(-7));
    convert_image_depth(flat);  // no range: black, not a division by zero
    EXPECT_EQ(cv::countNonZero(flat.reshape(1)), 0);

    // Minimum and maximum are taken over all channels of a signed image.
    cv::Mat s16(1, 2, CV_16SC3, cv::Scalar(-100, 0, 100));
    convert_image_depth(s16);
    // The range -100..100 spans all channels, so the channels map to 0, 127.5 (rounded to 128) and
    // 255, not each to its own range.
    EXPECT_EQ(s16.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 128, 255));

    cv::Mat f64(1, 2, CV_64FC4, cv::Scalar(-3.7, 300, 0.2, 99));
    convert_image_depth(f64);
    // The samples become 0 (clamped), 255 (clamped), 0.2 * 255 = 51, and 99, which is dropped with
    // the alpha channel.
    EXPECT_EQ(f64.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 51));
}

TEST_F(ImageRead, RejectionsCarryTheirCodeAndMessage) {
    const std::string small = write("small.png", testing::noisy_bgr(9, 500));
    const std::string two_channels = dir_ / "two.pam";
    // DEPTH 2 gives a two-channel image, which the conversion leaves as it is and the reader then
    // refuses.
    testing::write_file(two_channels, "P7\nWIDTH 30\nHEIGHT 20\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
                                          std::string(30 * 20 * 2, '\x40'));
    const std::string corrupt = dir_ / "corrupt.jpg";
    testing::write_file(corrupt, std::string(500, '\x07'));
    const std::string empty = dir_ / "empty.jpg";
    testing::write_file(empty, "");
    const std::string missing = dir_ / "missing.jpg";
    const std::string short_file = dir_ / "short.png";
    // 999 bytes, one short of the min_file_size of 1000 used in its case.
    testing::write_file(short_file, std::string(999, 'x'));

    struct Case {
        std::string path;
        int run_stats_value;
        int min_size;
        int code;
        const char* message;
    };
    // With run_stats 1 the file is checked before decoding and messages start with "- "; with 0
    // the decoder reports "Failed to read image". So an empty file gets ERROR_ZERO_SIZE_FILE only
    // when it is checked first.
    const Case cases[] = {
        {small, 0, 0, ERROR_IMAGE_TOO_SMALL, "is too small, image size is 9 x 500, min_input_image_width=10"},
        {two_channels, 0, 0, ERROR_IMAGE_WRONG_CHANNELS, "has wrong number of channels"},
        {corrupt, 0, 0, ERROR_CORRUPT_IMAGE, "Failed to read image"},
        {missing, 0, 0, ERROR_MISSING_FILE, "Failed to read image"},
        {missing, 1, 0, ERROR_MISSING_FILE, "- file does not exist"},
        {empty, 1, 0, ERROR_ZERO_SIZE_FILE, "- zero size encountered"},
        {empty, 0, 0, ERROR_UNKNOWN_ERROR, "Failed to read image"},  // the decoder refuses an empty buffer
        {short_file, 1, 1000, ERROR_IMAGE_SIZE_LOWER_THEN_MIN_THRESHOLD, "which is too small 999 instead of at least 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.message);
        // Restores the defaults before each case, which is why input_error_seen is expected to be
        // exactly 1 every time.
        SetUp();
        run_stats = c.run_stats_value;
        min_file_size = c.min_size;
        CaptureStdout();
        cv::Mat image;
        int code = 0;
        // size starts at -5 so the check below proves read_image writes it: the file's length on
        // disk, or -1 when the file is missing.
        int64_t size = -5;
        EXPECT_EQ(read(c.path, image, &code, &size), -1);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(code, c.code);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_TRUE(!out.empty() && out.back() == '\n') << "a log line without its line break: " << out;
        EXPECT_NE(out.find(basename(c.path)), std::string::npos) << out;
        EXPECT_EQ(input_error_seen.load(), 1);
        EXPECT_EQ(run_error_flag.load(), 0);
        // The size of the bad-file row, with or without the size checks.
        std::error_code ec;
        const auto on_disk = std::filesystem::file_size(c.path, ec);
        EXPECT_EQ(size, ec ? -1 : static_cast<int64_t>(on_disk));
    }
    // Two failed reads of the too-small image count as two in image_error_count.
    SetUp();
    cv::Mat image;
    read(small, image);
    read(small, image);
    EXPECT_EQ(image_error_count.load(), 2);
}

TEST_F(ImageRead, FileNamesAreNeverFormats) {
    const std::string missing = dir_ / "100%s%n%d.jpg";
    run_stats = 0;  // the decoder's open reports it under "Image Limits"
    cv::Mat image;
    int code = 0;
    CaptureStdout();
    EXPECT_EQ(read(missing, image, &code), -1);
    GetCapturedStdout();
    EXPECT_EQ(code, ERROR_MISSING_FILE);
    // The name reaches the log as plain text followed by the system's error text, so its % signs
    // are never treated as a format.
    EXPECT_NE(log_file().find("Failed to read image " + missing + ": No such file or directory\r\n"), std::string::npos) << log_file();
}

// A FIFO (which would block open() and read() forever), a folder and a file
// the process may not read are refused at once, with the reason and the
// missing-file code. Each runs in a child that an alarm ends should it block;
// the unreadable file is read as another user, since root reads any file.
TEST_F(ImageRead, UnopenableFilesSayWhyAndNeverBlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fifo = dir_ / "pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir_ / "folder.png";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string locked = write("locked.png", testing::noisy_bgr(40, 60));
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    // Mode 0711 lets another user pass through the folder without listing it, so the locked file
    // fails on its own permissions.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);

    struct Case {
        std::string path;
        int run_stats_value;
        bool other_user;
        std::string message;
    };
    const Case cases[] = {
        {fifo, 0, false, "Failed to read image " + fifo + ": not a regular file"},
        {fifo, 1, false, "Failed to read file " + fifo + " - not a regular file"},
        {folder, 0, false, ": Is a directory"},
        {folder, 1, false, "- Is a directory"},
        {locked, 0, true, ": Permission denied"},
        {locked, 1, true, "- Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The child re-runs the test with a folder of its own, which it
        // removes itself: it ends with _Exit, past the fixture's destructor.
        EXPECT_EXIT(
            {
                ::alarm(20);
                const bool as_other = c.other_user && ::geteuid() == 0;
                if (as_other && ::seteuid(65534) != 0) std::_Exit(3);
                run_stats = c.run_stats_value;
                CaptureStdout();
                cv::Mat image;
                int code = 0;
                const int rc = read(c.path, image, &code);
                const std::string out = GetCapturedStdout();
                std::fputs(out.c_str(), stderr);
                if (as_other && ::seteuid(0) != 0) std::_Exit(4);
                std::error_code ec;
                std::filesystem::remove_all(dir_.path(), ec);
                std::_Exit(rc == -1 && code == ERROR_MISSING_FILE && out.find(c.message) != std::string::npos ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(ImageRead, SizesBeyondFourGibibytesKeepTheirLength) {
    const std::string big = dir_ / "big.jpg";
    const int64_t length = (int64_t{1} << 32) + 10;  // sparse: takes no disk space
    testing::write_file(big, "x");
    ASSERT_EQ(::truncate(big.c_str(), length), 0);

    run_stats = 1;
    int64_t size = 0;
    int code = 0;
    // The check alone accepts the file and reports all 2^32 + 10 bytes; a 32-bit size would show
    // only 10.
    EXPECT_EQ(check_image_file(safe_reconvert(big), &size, &code, false), 0);
    EXPECT_EQ(size, length);
    EXPECT_EQ(code, 0);

    cv::Mat image;
    size = 0;
    CaptureStdout();
    EXPECT_EQ(read(big, image, &code, &size), -1);  // larger than any image within the limit; never loaded
    GetCapturedStdout();
    EXPECT_EQ(code, ERROR_IMAGE_TOO_LARGE);
    EXPECT_EQ(size, length);
}

TEST_F(ImageRead, HeicMatchesItsSourceWithinEncoderLoss) {
    const cv::Mat source = testing::smooth_bgr(64, 96);
    const std::string png = write("src.png", source);
    const std::string heic = dir_ / "photo.HEIC";  // the suffix is matched without regard to case
    ASSERT_TRUE(testing::heif_encode(png, heic));
    cv::Mat image;
    ASSERT_EQ(read(heic, image), 0);
    ASSERT_EQ(image.type(), CV_8UC3);
    ASSERT_EQ(image.size(), source.size());
    // A mean difference below 2.5 allows for HEIF's lossy encoding.
    EXPECT_LT(testing::mean_abs_diff(image, source), 2.5);
}

TEST_F(ImageRead, DeepHeicPlanesAreReadAtTheirDepth) {
    cv::Mat source16(64, 96, CV_16UC3);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 96; ++x) {
            // Each channel stays within 16 bits: the maxima are 95 * 600 = 57000, 63 * 900 = 56700
            // and 20000 + 158 * 100 = 35800.
            source16.at<cv::Vec3w>(y, x) = cv::Vec3w(static_cast<uint16_t>(x * 600), static_cast<uint16_t>(y * 900),
                                                     static_cast<uint16_t>(20000 + (x + y) * 100));
        }
    }
    const std::string png = write("src16.png", source16);
    for (const char* bits : {"10", "12"}) {
        SCOPED_TRACE(bits);
        const std::string heic = dir_ / (std::string("deep") + bits + ".heic");
        ASSERT_TRUE(testing::heif_encode(png, heic, bits));
        cv::Mat image;
        ASSERT_EQ(read(heic, image), 0);
        ASSERT_EQ(image.type(), CV_8UC3);
        cv::Mat expected;
        // The expected image is the source scaled by 1/257 (65535 maps to 255), not stretched to
        // its own range as the 16-bit PNG in DeepAndSignedSourcesBecomeEightBit is.
        source16.convertTo(expected, CV_8U, 1.0 / 257.0);
        EXPECT_LT(testing::mean_abs_diff(image, expected), 2.5);
    }
}

TEST_F(ImageRead, MonochromeHeicReadsAsGrayInThreeChannels) {
    cv::Mat gray;
    cv::cvtColor(testing::smooth_bgr(64, 96), gray, cv::COLOR_BGR2GRAY);
    const std::string png = write("gray.png", gray);
    const std::string heic = dir_ / "gray.heif";
    ASSERT_TRUE(testing::heif_encode(png, heic));
    cv::Mat image;
    ASSERT_EQ(read(heic, image), 0);
    ASSERT_EQ(image.type(), CV_8UC3);
    cv::Mat expected;
    // A gray plane is expected copied into all three BGR channels.
    cv::cvtColor(gray, expected, cv::COLOR_GRAY2BGR);
    EXPECT_LT(testing::mean_abs_diff(image, expected), 2.5);
}

TEST_F(ImageRead, BrokenHeicIsALoadingError) {
    const std::string png = write("src.png", testing::smooth_bgr(64, 96));
    const std::string heic = dir_ / "whole.heic";
    ASSERT_TRUE(testing::heif_encode(png, heic));
    const std::string bytes = testing::read_file(heic);
    const std::string cut = dir_ / "cut.heic";
    testing::write_file(cut, bytes.substr(0, bytes.size() / 2));
    const std::string junk = dir_ / "junk.heic";
    testing::write_file(junk, std::string(300, 'j'));
    // A valid 8 x 40 HEIC that decodes, so its refusal carries the size code rather than
    // ERROR_LOADING_HEIC_IMAGE.
    const std::string small_png = write("small.png", testing::smooth_bgr(8, 40));
    const std::string small = dir_ / "small.heic";
    ASSERT_TRUE(testing::heif_encode(small_png, small));

    for (const auto& [path, expected] : {std::pair<std::string, int>{cut, ERROR_LOADING_HEIC_IMAGE},
                                         {junk, ERROR_LOADING_HEIC_IMAGE}, {small, ERROR_IMAGE_TOO_SMALL}}) {
        SCOPED_TRACE(path);
        cv::Mat image;
        int code = 0;
        CaptureStdout();
        EXPECT_EQ(read(path, image, &code), -1);
        GetCapturedStdout();
        EXPECT_EQ(code, expected);
    }
}

TEST_F(ImageRead, DiagnosticsOnlyForTheFirstImages) {
    const std::string png = write("a.png", testing::noisy_bgr(20, 20));
    global_log_error_level = LOG_DEBUG;
    cv::Mat image;
    CaptureStdout();
    // With offset 4 the load-and-resize timing is logged, and with 5 it is not.
    ASSERT_EQ(read(png, image, nullptr, nullptr, 4), 0);
    EXPECT_NE(GetCapturedStdout().find("Image load and resize took "), std::string::npos);
    CaptureStdout();
    ASSERT_EQ(read(png, image, nullptr, nullptr, 5), 0);
    EXPECT_EQ(GetCapturedStdout().find("Image load and resize took "), std::string::npos);
}

TEST_F(ImageRead, BucketRunsReadFilesUnderTheTemporaryFolderDirectly) {
    ASSERT_EQ(::mkdir((dir_ / "tmp").c_str(), 0777), 0);
    const std::string local = write("tmp/a.png", testing::noisy_bgr(20, 20));
    // Marks a bucket run; a file under tmp_dir is read from disk as it stands.
    minio.is_s3 = 1;
    cv::Mat image;
    EXPECT_EQ(read(local, image), 0);

    // Anything else is downloaded, which needs a bucket run (a failed check).
    ASSERT_EQ(::mkdir((dir_ / "tmp2").c_str(), 0777), 0);
    const std::string outside = write("tmp2/a.png", testing::noisy_bgr(20, 20));
    int code = 0;
    CaptureStdout();
    // tmp2 begins with the text of tmp but is another folder, so it is not under tmp_dir; its
    // download fails with the cloud code and raises run_error_flag.
    EXPECT_NE(read(outside, image, &code), 0);
    GetCapturedStdout();
    EXPECT_EQ(code, ERROR_BAD_CLOUD_DOWNLOAD);
    EXPECT_EQ(run_error_flag.load(), 1);
}

TEST(ImagePaths, UnderFolderComparesWholeComponents) {
    struct Case {
        const wchar_t* path;
        const wchar_t* folder;
        bool under;
    };
    // Components are compared whole and with case: a shared prefix (tmp2, tmpx), the folder
    // itself, a different case, and an empty folder are all not under it, while a trailing slash
    // on the folder is accepted.
    const Case cases[] = {
        {L"/w/tmp/x.jpg", L"/w/tmp", true},   {L"/w/tmp/a/b.jpg", L"/w/tmp", true},
        {L"/w/tmp2/x.jpg", L"/w/tmp", false}, {L"/w/tmpx.jpg", L"/w/tmp", false},
        {L"/w/tmp", L"/w/tmp", false},        {L"/w/tmp/x.jpg", L"/w/tmp/", true},
        {L"/w/TMP/x.jpg", L"/w/tmp", false},  {L"x.jpg", L"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_under_folder(c.path, c.folder), c.under) << safe_convert(c.path) << " " << safe_convert(c.folder);
    }
}

}  // namespace
}  // namespace tarnlow
