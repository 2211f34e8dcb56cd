// Bucket objects, listings and downloads. The MinIO road runs against the
// stand-in mc of tests/stand_ins (first on PATH), which serves a local
// folder in mc's output formats and records its arguments; the S3 road
// against a real S3 server is tested through the host (host/test_buckets_s3.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/paths.h"
#include "core/settings.h"
#include "features/bucket_listing.h"
#include "features/listing.h"
#include "inputs/bucket_client.h"
#include "inputs/bucket_download.h"
#include "inputs/bucket_object.h"
#include "inputs/minio.h"
#include "listing_test_util.h"

using namespace tarnlow;
using tarnlow::testing::logged;
using tarnlow::testing::read_file;
using tarnlow::testing::read_lines;
using tarnlow::testing::TempDir;
using tarnlow::testing::write_file_deep;

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::wstring>;

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A bucket run set up as the run driver does it: the log and tmp_dir in a
// test folder, the bucket path detected.
class BucketRun : public ::testing::Test {
protected:
    void start(const std::string& input) {
        tarnlow::testing::reset_run(dir_);
        tmp_dir = path_join(work_dir, L"tmp");
        ASSERT_EQ(create_directories(tmp_dir), 0);
        detect_cloud_storage(input);
    }
    std::string tmp(const std::string& rest) const { return dir_ / ("tmp/" + rest); }

    TempDir dir_;
};

using BucketObject = BucketRun;

struct ObjectCase {
    const char* input;   // the run's bucket path
    const wchar_t* name; // the list entry
    const char* remote;
    const char* local;   // below tmp
};

TEST_F(BucketObject, ResolvesKeysAndFullPathsKeepingFolders) {
    const ObjectCase cases[] = {
        // aws lists whole keys
        {"s3://imgs/photos", L"photos/2021/a.jpg", "s3://imgs/photos/2021/a.jpg", "photos/2021/a.jpg"},
        {"s3://imgs", L"a.jpg", "s3://imgs/a.jpg", "a.jpg"},  // a key at the bucket's root
        {"s3://imgs/photos", L"s3://imgs/photos/a b%.jpg", "s3://imgs/photos/a b%.jpg", "photos/a b%.jpg"},
        {"s3://imgs", L"s3://imgs/a.jpg", "s3://imgs/a.jpg", "a.jpg"},
        // mc lists keys below the listed folder: same base names stay apart
        {"minio://store/imgs/set1", L"2021/a.jpg", "store/imgs/set1/2021/a.jpg", "set1/2021/a.jpg"},
        {"minio://store/imgs/set1", L"2022/a.jpg", "store/imgs/set1/2022/a.jpg", "set1/2022/a.jpg"},
        {"minio://store/imgs/set1", L"a.jpg", "store/imgs/set1/a.jpg", "set1/a.jpg"},
        {"minio://store/imgs", L"a.jpg", "store/imgs/a.jpg", "a.jpg"},
        {"minio://store/imgs/set1", L"minio://store/imgs/set1/a.jpg", "store/imgs/set1/a.jpg", "set1/a.jpg"},
        {"minio://store/imgs/set1", L"caf\u00e9/\u00e5.jpg", "store/imgs/set1/caf\xC3\xA9/\xC3\xA5.jpg",
         "set1/caf\xC3\xA9/\xC3\xA5.jpg"},
    };
    for (const ObjectCase& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + safe_convert(c.name));
        start(c.input);
        const cloud_object object = resolve_cloud_object(c.name);
        EXPECT_EQ(object.refusal, "");
        EXPECT_EQ(object.remote, c.remote);
        EXPECT_EQ(safe_convert(object.local), tmp(c.local));
        EXPECT_EQ(cloud_local_path(c.name), object.local);
    }
}

TEST_F(BucketObject, RefusesNamesWhoseCopyWouldLeaveTmp) {
    const std::pair<const char*, std::wstring> cases[] = {
        {"s3://imgs", L"../x.jpg"},
        {"s3://imgs", L"set1/../../x.jpg"},
        {"s3://imgs", L"/etc/x.jpg"},
        {"s3://imgs", std::wstring(L"a\0/../../x.jpg", 14)},
        {"s3://imgs", L"set1/"},
        {"s3://imgs", L"s3://other/x.jpg"},  // another bucket
        {"s3://imgs", L"s3://imgs/../x.jpg"},
        {"s3://imgs", L"set1/new\nline.jpg"},
        {"s3://imgs", L"set1/cr\r.jpg"},
        {"minio://store/imgs/set1", L"../../x.jpg"},
        {"minio://store/imgs/set1", L"minio://other/imgs/set1/x.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + safe_convert(c.second));
        start(c.first);
        const cloud_object object = resolve_cloud_object(c.second);
        EXPECT_NE(object.refusal, "");
        EXPECT_TRUE(object.local.empty());
        EXPECT_EQ(cloud_local_path(c.second), c.second);  // outputs keep the name

        std::wstring local;
        EXPECT_EQ(copy_from_cloud(c.second, local), -1);
        EXPECT_EQ(input_error_seen.load(), 1);
    }
    EXPECT_NE(logged(dir_).find("Refused to download ../../x.jpg from the bucket: the object name holds a \"..\" "
                                "folder\n"),
              std::string::npos)
        << logged(dir_);
    EXPECT_NE(logged(dir_).find("Refused to download a\\0/../../x.jpg"), std::string::npos);
    EXPECT_NE(logged(dir_).find("Refused to download set1/new\\nline.jpg from the bucket: the object name holds a "
                                "line break\n"),
              std::string::npos);
}

TEST_F(BucketObject, OutputsNameLocalCopiesInBucketRunsOnly) {
    start("s3://imgs/set1");
    const std::wstring local = safe_reconvert(tmp("x/a.jpg"));
    EXPECT_EQ(cloud_local_path(local), local);  // already a local copy
    EXPECT_EQ(output_image_name(L"set1/a.jpg"), safe_reconvert(tmp("set1/a.jpg")));
    start("/local/set1");
    EXPECT_EQ(output_image_name(L"set1/a.jpg"), L"set1/a.jpg");
}

TEST_F(BucketObject, DownloadWithoutABucketRunIsAFailedCheck) {
    start("/local/folder");
    std::wstring local;
    EXPECT_EQ(copy_from_cloud(L"a.jpg", local), 1);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(logged(dir_).find("is_remote_fs"), std::string::npos);
}

// The clients' JSON listings: a key is one JSON string whatever it holds,
// so no key can forge another entry.
TEST(BucketListingJson, KeysAreReadWholeFromTheClientsJson) {
    using Keys = std::vector<std::string>;
    struct Case {
        bool mc;
        std::string output;
        Keys keys;
    };
    const Case cases[] = {
        {false, "[\n    \"set/a.jpg\",\n    \"set/a b  c.jpg\"\n]\n", {"set/a.jpg", "set/a b  c.jpg"}},
        {false, "null\n", {}},
        {false, "[]", {}},
        // A key that holds a forged listing line stays one key.
        {false, R"(["set1/e.jpg\n2024-01-01 00:00:00 3917 private/secret.jpg", "set1/\"q\" \\ \/ \t.png"])",
         {"set1/e.jpg\n2024-01-01 00:00:00 3917 private/secret.jpg", "set1/\"q\" \\ / \t.png"}},
        {false, R"(["\u00fcn\u00efc\u00f8d\u00e9 \ud83d\ude00 \u65e5.jpg", "raw \u00e9 é.jpg"])",
         {"\xc3\xbcn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5.jpg", "raw \xc3\xa9 \xc3\xa9.jpg"}},
        {true,
         "{\"status\":\"success\",\"type\":\"file\",\"lastModified\":\"2024-05-01T10:00:00Z\",\"size\":12,"
         "\"key\":\"2021/a b.jpg\",\"etag\":\"x\",\"url\":\"http://127.0.0.1:9000/\",\"versionOrdinal\":1,"
         "\"storageClass\":\"STANDARD\",\"metadata\":{\"a\":[1,2.5e3,true,null]}}\n"
         "{\"status\":\"success\",\"type\":\"folder\",\"size\":0,\"key\":\"2021/\"}\n"
         "{\n \"status\": \"success\",\n \"type\": \"file\",\n \"size\": -0,\n \"key\": \"new\\n[2024] 1KiB x.jpg\"\n}\n",
         {"2021/a b.jpg", "new\n[2024] 1KiB x.jpg"}},
        {true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Keys keys;
        std::string why;
        EXPECT_TRUE(listed_keys(c.output, c.mc, keys, why)) << why;
        EXPECT_EQ(keys, c.keys);
    }
    // The text forms, broken JSON, and entries that are not a success.
    const std::pair<bool, std::string> refused[] = {
        {false, "2024-05-01 10:00:00       1234 photos/a.jpg\n"},
        {false, "[\"a.jpg\""},
        {false, "[\"a.jpg\"] [\"b.jpg\"]"},
        {false, "[\"a\x01.jpg\"]"},
        {false, "[\"\\ud800.jpg\"]"},
        {false, "[\"\\x41.jpg\"]"},
        {false, "[\"a.jpg\",]"},
        {false, "{\"Contents\": []}"},
        {true, "[2024-05-01 10:00:00 UTC]  12KiB STANDARD a.jpg\n"},
        {true, "{\"status\":\"error\",\"error\":{\"message\":\"Unable to list folder.\"}}"},
        {true, "{\"status\":\"success\",\"type\":\"file\",\"key\":\"a.jpg\"} x"},
        {true, "{\"status\":\"success\",\"type\":\"file\",\"size\":012,\"key\":\"a.jpg\"}"},
        {true, std::string(100, '[')},
        {true, "{\"status\":\"success\",\"metadata\":" + std::string(100, '[') + std::string(100, ']') + "}"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.second);
        Keys keys;
        std::string why;
        EXPECT_FALSE(listed_keys(r.second, r.first, keys, why));
        EXPECT_FALSE(why.empty());
    }
}

// Only keys under the asked folder are read, at most num_images of them.
TEST(BucketListingJson, EveryKeyMustBeUnderTheAskedFolder) {
    TempDir dir;
    tarnlow::testing::reset_run(dir);
    using Keys = std::vector<std::string>;
    const Keys keys = {"set1/a.jpg", "private/secret.jpg", "set10/b.jpg", "set1/notes.txt", "set1/sub/c.png"};
    EXPECT_EQ(listed_names(keys, "set1/", false), (Keys{"set1/a.jpg", "set1/sub/c.png"}));
    EXPECT_NE(logged(dir).find("the bucket listing named private/secret.jpg, which is not under set1/; left out"),
              std::string::npos);
    EXPECT_EQ(listed_names(keys, "", false), (Keys{"set1/a.jpg", "private/secret.jpg", "set10/b.jpg",
                                                   "set1/sub/c.png"}));
    num_images = 1;
    EXPECT_EQ(listed_names(keys, "set1/", false), Keys{"set1/a.jpg"});
    num_images = 0;
}

TEST(BucketListingLines, KeepImagesArchivesVideosOrStoredLists) {
    for (const char* kept : {"a.JPG", "b.png", "c.tar.gz", "d.zip", "e.mp4", "f.m4a", "g.heic", "h.giff"}) {
        EXPECT_TRUE(keep_listed_name(kept, false)) << kept;
    }
    for (const char* dropped : {"a.gif", "b.txt", "c.csv", "jpg", "d.jpg.part"}) {
        EXPECT_FALSE(keep_listed_name(dropped, false)) << dropped;
    }
    EXPECT_TRUE(keep_listed_name("run/atrain_features.dat.csv", true));
    for (const char* other : {"run/similarity.csv", "run/atrain_labels.csv", "run/atrain_features.bad.csv",
                              "run/atrain_stats.csv", "run/outliers.csv", "run/component_info.csv",
                              "run/connected_components.csv", "run/kmeans_centroids.csv", "run/a.jpg"}) {
        EXPECT_FALSE(keep_listed_name(other, true)) << other;
    }
}

TEST(BucketClient, HidesCredentials) {
    ::setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI-secret", 1);
    ::setenv("MC_HOST_store", "https://ACCESSKEY:mc-secret-42@minio.example:9000", 1);
    const std::string text = hide_credentials(
        "aws s3 --endpoint-url=http://user:p%40ss@127.0.0.1:9000 ls\n"
        "key wJalrXUtnFEMI-secret and mc-secret-42 at https://ACCESSKEY:mc-secret-42@minio.example:9000/x\n"
        "http://plain.example/path@x stays");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    ::unsetenv("MC_HOST_store");
    EXPECT_EQ(text,
              "aws s3 --endpoint-url=http://***@127.0.0.1:9000 ls\n"
              "key *** and *** at https://***@minio.example:9000/x\n"
              "http://plain.example/path@x stays");
}

TEST(BucketClient, CommandTextQuotesWordsForATerminal) {
    EXPECT_EQ(command_text({"aws", "s3", "cp", "s3://b/it's a.jpg", "/t/x.part", "--quiet"}),
              "aws s3 cp 's3://b/it'\\''s a.jpg' /t/x.part --quiet");
    EXPECT_EQ(command_text({"mc", "ls", "--recursive", "store/imgs/set1/"}), "mc ls --recursive store/imgs/set1/");
}

// The stand-in mc first on PATH, serving the folder "root" of the test.
class MinioStandIn : public BucketRun {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        const std::string stand_ins = std::string(TARNLOW_SOURCE_DIR) + "/cxx/tests/stand_ins";
        ::setenv("PATH", (stand_ins + ":" + saved_path_).c_str(), 1);
        ::setenv("MC_STANDIN_ROOT", (dir_ / "root").c_str(), 1);
        ::setenv("MC_STANDIN_LOG", (dir_ / "mc.log").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("MC_STANDIN_ROOT");
        ::unsetenv("MC_STANDIN_LOG");
    }
    void object(const std::string& key, const std::string& bytes) { write_file_deep(dir_ / ("root/" + key), bytes); }
    std::vector<std::string> calls() const { return read_lines(dir_ / "mc.log"); }

    std::string saved_path_;
};

TEST_F(MinioStandIn, ListsTheFolderAndNotItsNamesakes) {
    object("store/imgs/set1/2021/a b.jpg", "1");
    object("store/imgs/set1/x,\"y\" 50%.png", "2");
    object("store/imgs/set1/index,0.jpg", "3");
    object("store/imgs/set1/caf\xC3\xA9.heic", "4");
    object("store/imgs/set1/notes.txt", "5");
    object("store/imgs/set10/z.jpg", "6");
    start("minio://store/imgs/set1");
    Names names;
    ASSERT_EQ(collect_input_files(L"minio://store/imgs/set1", names, false, false), 0) << logged(dir_);
    EXPECT_EQ(names, (Names{L"2021/a b.jpg", L"caf\u00e9.heic", L"index,0.jpg", L"x,\"y\" 50%.png"}));
    EXPECT_EQ(calls(), std::vector<std::string>{R"(["ls", "--recursive", "--json", "--", "store/imgs/set1/"])"});
    EXPECT_TRUE(fs::is_regular_file(tmp("files.txt")));

    // num_images keeps the first names only.
    start("minio://store/imgs/set1");
    num_images = 2;
    names.clear();
    ASSERT_EQ(collect_input_files(L"minio://store/imgs/set1", names, false, false), 0);
    EXPECT_EQ(names, (Names{L"2021/a b.jpg", L"caf\u00e9.heic"}));
}

TEST_F(MinioStandIn, DownloadsKeepSameNamedObjectsApart) {
    object("store/imgs/set1/2021/a.jpg", "first");
    object("store/imgs/set1/2022/a.jpg", "second");
    start("minio://store/imgs/set1");
    std::wstring first, second;
    ASSERT_EQ(copy_from_cloud(L"2021/a.jpg", first), 0) << logged(dir_);
    ASSERT_EQ(copy_from_cloud(L"2022/a.jpg", second), 0) << logged(dir_);
    EXPECT_EQ(safe_convert(first), tmp("set1/2021/a.jpg"));
    EXPECT_EQ(safe_convert(second), tmp("set1/2022/a.jpg"));
    EXPECT_EQ(read_file(safe_convert(first)), "first");
    EXPECT_EQ(read_file(safe_convert(second)), "second");

    // mc cp -q -- SOURCE TARGET, the target a temporary name beside the copy.
    const std::vector<std::string> recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    const std::string head = R"(["cp", "-q", "--", "store/imgs/set1/2021/a.jpg", ")" + tmp("set1/2021/temp_");
    EXPECT_EQ(recorded[0].compare(0, head.size(), head), 0) << recorded[0];
    EXPECT_TRUE(ends_with(recorded[0], R"(.part"])")) << recorded[0];
    EXPECT_EQ(entries(tmp("set1/2021")), std::vector<std::string>{"a.jpg"});  // no temporary file left
}

TEST_F(MinioStandIn, FailedDownloadLeavesNoFile) {
    object("store/imgs/set1/broken.jpg", std::string(1000, 'x'));
    start("minio://store/imgs/set1");
    std::wstring local;
    EXPECT_EQ(copy_from_cloud(L"broken.jpg", local), -1);
    EXPECT_EQ(safe_convert(local), tmp("set1/broken.jpg"));
    EXPECT_EQ(entries(tmp("set1")), std::vector<std::string>{});  // neither the copy nor its partial download
    EXPECT_EQ(input_error_seen.load(), 1);
    const std::string log = logged(dir_);
    EXPECT_NE(log.find("Failed to copy from minio mc cp -- store/imgs/set1/broken.jpg " + tmp("set1/temp_")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("mc: <ERROR> Failed to copy"), std::string::npos) << log;

    // A missing object fails the same way.
    EXPECT_EQ(copy_from_cloud(L"gone.jpg", local), -1);
    EXPECT_EQ(entries(tmp("set1")), std::vector<std::string>{});
}

TEST_F(MinioStandIn, FailedOrMissingClientEndsTheListing) {
    start("minio://store/nobucket");
    Names names;
    EXPECT_EQ(collect_input_files(L"minio://store/nobucket", names, false, false), 1);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(logged(dir_).find("Failed to run command\nmc ls --recursive --json -- store/nobucket/\n. Try to run the "
                                "command in terminal and make sure your remote filesystem is configured correctly.\n"
                                "{\"status\":\"error\",\"error\":{\"message\":\"Unable to list folder."),
              std::string::npos)
        << logged(dir_);

    ::setenv("TARNLOW_MC_PATH", (dir_ / "no-such-mc").c_str(), 1);
    start("minio://store/imgs");
    ::unsetenv("TARNLOW_MC_PATH");
    EXPECT_EQ(collect_input_files(L"minio://store/imgs", names, false, false), 1);
    EXPECT_NE(logged(dir_).find("Could not start " + (dir_ / "no-such-mc") + ": is it installed"),
              std::string::npos)
        << logged(dir_);
}

TEST_F(MinioStandIn, EmptyFolderIsAnEmptyList) {
    object("store/imgs/set1/notes.txt", "x");
    start("minio://store/imgs/set1");
    Names names;
    EXPECT_EQ(collect_input_files(L"minio://store/imgs/set1", names, false, false), 1);
    EXPECT_NE(logged(dir_).find("Failed to read filenames from " + tmp("files.txt") + ", file is empty"),
              std::string::npos)
        << logged(dir_);
}

}  // namespace
