#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <vector>
#include "platform/image_codecs.h"
#include "test_util.h"

using namespace tarnlow;

// Every codec function reaches OpenCV's own (loaded on first use) with the
// arguments it was given: a lossless round trip through each of them.
TEST(ImageCodecs, EachFunctionRoundTripsAnImage) {
    cv::Mat image(7, 5, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    const auto same = [&](const cv::Mat& m) {
        return m.size() == image.size() && cv::norm(m, image, cv::NORM_INF) == 0;
    };

    std::vector<uchar> png;
    ASSERT_TRUE(codecs::imencode(".png", image, png, {cv::IMWRITE_PNG_COMPRESSION, 9}));
    EXPECT_TRUE(same(codecs::imdecode(png, cv::IMREAD_UNCHANGED)));
    cv::Mat into(7, 5, CV_8UC3, cv::Scalar::all(0));
    const uchar* block = into.data;
    codecs::imdecode(png, cv::IMREAD_UNCHANGED, &into);
    EXPECT_TRUE(same(into));
    EXPECT_EQ(into.data, block);  // decoded into the block it was given

    tarnlow::testing::TempDir dir;
    const std::string file = dir.path() + "/a.png";
    ASSERT_TRUE(codecs::imwrite(file, image));
    EXPECT_TRUE(same(codecs::imread(file, cv::IMREAD_UNCHANGED)));
    EXPECT_TRUE(codecs::imread(dir.path() + "/missing.png").empty());
}
