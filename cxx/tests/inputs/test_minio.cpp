/*
 * Checks how a bucket path is recognised and split into the global minio settings.
 * detect_cloud_storage fills minio.is_minio, minio.is_s3, provider, bucket and dir and sets
 * is_remote_fs. reset_run restores the defaults and points work_dir at a temporary folder before
 * each case, so errors written to error.msg can be read back with logged.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "inputs/minio.h"
#include "listing_test_util.h"

using namespace tarnlow;
using tarnlow::testing::logged;
using tarnlow::testing::TempDir;

namespace {

TEST(Minio, CloudPathPrefixes) {
    EXPECT_TRUE(is_cloud_path("s3://imgs/set1"));
    EXPECT_TRUE(is_cloud_path("minio://store/imgs"));
    EXPECT_FALSE(is_cloud_path("s3://a/s3://b"));  // the prefix occurs twice
    EXPECT_FALSE(is_cloud_path("/data/s3://x"));
    EXPECT_FALSE(is_cloud_path("S3://imgs"));
    EXPECT_FALSE(is_cloud_path("s3:/imgs"));
    EXPECT_FALSE(is_cloud_path(""));
}

struct PathCase {
    const char* path;
    uint8_t is_minio, is_s3;
    const char* provider;
    const char* bucket;
    const char* dir;
};

TEST(Minio, DetectAndParse) {
    TempDir folder;
    const PathCase cases[] = {
        {"minio://store/imgs/set1/", 1, 0, "store", "imgs", "set1"},
        {"minio://store/imgs/a/b", 1, 0, "store", "imgs", "a/b"},
        {"minio://store/imgs", 1, 0, "store", "imgs", ""},
        {"minio://store/", 1, 0, "store", "", ""},
        {"s3://imgs", 0, 1, "", "imgs", ""},
        {"s3://imgs/photos/2021", 0, 1, "", "imgs", "photos/2021"},
        // Credentials in the path are dropped: no client takes them from there.
        {"s3://USER:SECRET@imgs/photos", 0, 1, "", "imgs", "photos"},
        {"minio://USER:SE@CRET@store/imgs/set1", 1, 0, "store", "imgs", "set1"},
        {"/local/folder", 0, 0, "", "", ""},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        tarnlow::testing::reset_run(folder);
        detect_cloud_storage(c.path);
        EXPECT_EQ(minio.is_minio, c.is_minio);
        EXPECT_EQ(minio.is_s3, c.is_s3);
        EXPECT_EQ(is_remote_fs, c.is_minio | c.is_s3);
        EXPECT_EQ(minio.provider, c.provider);
        EXPECT_EQ(minio.bucket, c.bucket);
        EXPECT_EQ(minio.dir, c.dir);
    }

    // The dropped credentials must not reach error.msg either, while an @ after the bucket, or in
    // a local path, stays in place.
    EXPECT_EQ(logged(folder).find("SECRET"), std::string::npos);
    EXPECT_EQ(bucket_path_without_credentials("s3://imgs/a@b.jpg"), "s3://imgs/a@b.jpg");
    EXPECT_EQ(bucket_path_without_credentials("/data/u:p@x/a.jpg"), "/data/u:p@x/a.jpg");

    // An alias without a bucket is reported and changes no string.
    tarnlow::testing::reset_run(folder);
    // The preset bucket shows that a failed parse leaves bucket unwritten, while provider stays at
    // its reset value.
    minio.bucket = "kept";
    detect_cloud_storage("minio://store");
    EXPECT_EQ(minio.bucket, "kept");
    EXPECT_EQ(minio.provider, "");
    EXPECT_NE(logged(folder).find("[ERROR] Failed to parse minio path store\n"), std::string::npos) << logged(folder);
}

TEST(Minio, VerbosePrintsTheConfig) {
    TempDir folder;
    tarnlow::testing::reset_run(folder);
    // With verbose set, each call prints to stdout either the parsed config or a note that no
    // cloud storage was found.
    verbose = 1;
    ::testing::internal::CaptureStdout();
    detect_cloud_storage("minio://store/imgs/set1");
    detect_cloud_storage("/local");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Minio config\nProvider:store\nBucket:imgs\nDir:set1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("No cloud storage detected /local\n"), std::string::npos);
}

}  // namespace
