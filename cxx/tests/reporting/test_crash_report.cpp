// Crash and usage reports of whole runs, sent to a loopback server: what a
// successful and a failing run send, switching reports off, the token file,
// and the usage values.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/paths.h"
#include "core/settings.h"
#include "core/system_facts.h"
#include "inference/model_fixtures.h"
#include "reporting/crash_report.h"
#include "reporting/loopback_server.h"
#include "reporting/token_file.h"
#include "reporting/usage_report.h"
#include "run/main_code.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using json = nlohmann::ordered_json;
using testing::LoopbackServer;
using testing::TempDir;

const std::string kToken = "3f2a9c1e-0b7d-4e55-9a61-2c8d7e4f1a90";  // 36 characters

std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// True once `folder` holds no file within `timeout`.
bool spool_drains(const std::string& folder, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        if (std::filesystem::is_empty(folder, ec) && !ec) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class CrashReport : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        saved_cache_dir = system_facts.cache_dir;
        system_facts.cache_dir = safe_reconvert(dir.path());
        token.clear();
        setenv(kReportDsnVariable, server.dsn().c_str(), 1);
        std::filesystem::create_directories(dir / "images");
        for (int i = 0; i < 4; i++) {
            cv::Mat image(120, 160, CV_8UC3, cv::Scalar(40 * i, 200 - 30 * i, 90));
            cv::circle(image, cv::Point(30 + 25 * i, 60), 20 + 5 * i, cv::Scalar(250, 20 * i, 10), cv::FILLED);
            ASSERT_TRUE(cv::imwrite(dir / ("images/scene" + std::to_string(i) + ".png"), image));
        }
    }
    void TearDown() override {
        sentry_close();
        for (const char* name : {kReportDsnVariable, kReportSpoolVariable, kReportIpAddressVariable, "SENTRY_OPT_OUT"}) {
            unsetenv(name);
        }
        system_facts.cache_dir = saved_cache_dir;
        token.clear();
        free_quad_array();
        set_defaults();
        BATCH_SIZE = 1;
        MIN_FEATURE_ALLOWED_VAL = -100000;
        MAX_FEATURE_ALLOWED_VAL = 100000;
    }

    // A mode-0 run over the generated images; with a missing test folder it
    // fails right after reporting started.
    int run(const std::string& kelp = "", bool failing = false) {
        main_args args;
        args.input_dir = safe_reconvert(dir / "images");
        args.work_dir = safe_reconvert(dir / "work");
        if (failing) args.test_dir = safe_reconvert(dir / "no_such_folder");
        args.model_path = safe_reconvert(testing::builtin_model());
        args.execution_provider = "cpu";
        args.num_threads = 2;
        args.kelp_param = kelp;
        args.nn_index_description = "Flat";
        args.nearest_neighbors_k = 3;
        return run_main(args);
    }
    std::string run_capturing_stdout(int& result, bool failing = false) {
        ::testing::internal::CaptureStdout();
        result = run("", failing);
        return ::testing::internal::GetCapturedStdout();
    }
    void write_token_file(const std::string& bytes) { testing::write_file(dir / ".token", bytes); }
    std::string database() const { return dir / "work/tmp/.__tarnlow-cache__"; }

    TempDir dir;
    LoopbackServer server;
    std::wstring saved_cache_dir;
};

TEST_F(CrashReport, SuccessfulRunSendsItsContextsTagsAndOneSuccessEvent) {
    write_token_file(kToken + "\n");
    int result = -1;
    const std::string out = run_capturing_stdout(result);
    ASSERT_EQ(result, 0) << out;
    EXPECT_NE(out.find("token is " + kToken + "\n"), std::string::npos);
    EXPECT_EQ(out.find("fppath is"), std::string::npos);

    // The run closed the client, which flushed: everything has arrived.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json event = requests[0].event();
    EXPECT_EQ(event["level"], "info");
    EXPECT_EQ(event["logger"], "Success");
    EXPECT_EQ(event["message"]["formatted"], "All good!");
    EXPECT_EQ(event["release"], "tarnlow@1.125");
    EXPECT_EQ(event["user"], json::parse("{\"id\":\"" + kToken + "\"}"));  // no address unless asked for

    const json& contexts = event["contexts"];
    EXPECT_EQ(keys_of(contexts), (std::vector<std::string>{"config", "performance", "data"}));
    // i: int32, f: double, s: string, b: bool
    const std::vector<std::pair<std::string, char>> config_keys = {
        {"run_mode", 'i'},  {"d", 'i'},          {"k", 'i'},          {"num_clusters", 'i'}, {"num_em_iter", 'i'},
        {"num_threads", 'i'}, {"threshold", 'f'}, {"ccthreshold", 'f'}, {"lower_threshold", 'f'},
        {"kelp_param", 's'}, {"nnf_param", 's'}, {"model_path", 's'}, {"input_dir", 's'},    {"work_dir", 's'},
        {"install_path", 's'}, {"verbose", 'b'},
    };
    const auto type_code = [](const json& v) {
        return v.is_number_integer() ? 'i' : v.is_number_float() ? 'f' : v.is_string() ? 's' : v.is_boolean() ? 'b' : '?';
    };
    const json& config = contexts["config"];
    ASSERT_EQ(config.size(), config_keys.size());
    size_t i = 0;
    for (const auto& item : config.items()) {
        EXPECT_EQ(item.key(), config_keys[i].first);
        EXPECT_EQ(type_code(item.value()), config_keys[i].second) << item.key();
        i++;
    }
    EXPECT_EQ(config["d"], 576);
    EXPECT_EQ(config["k"], 3);
    EXPECT_EQ(config["num_threads"], 2);
    EXPECT_EQ(config["work_dir"], dir / "work");
    EXPECT_FLOAT_EQ(config["threshold"].get<float>(), 0.85f);

    EXPECT_EQ(contexts["data"].dump(),
              "{\"num_images\":4,\"num_images_test\":0,\"is_minio\":false,\"is_s3\":false,\"found_video\":false,"
              "\"found_tar\":false,\"found_zip\":false}");
    const json& perf = contexts["performance"];
    EXPECT_EQ(keys_of(perf), (std::vector<std::string>{"runtime_sec", "system_mem_mb", "cores", "disk_space",
                                                      "has_cuda", "is_jupyter", "is_colab", "is_ec2", "is_arm",
                                                      "is_docker", "is_google", "is_databricks", "is_sagemaker",
                                                      "is_wsl"}));
    EXPECT_GT(perf["system_mem_mb"].get<int>(), 0);
    EXPECT_GT(perf["cores"].get<int>(), 0);
    EXPECT_NE(perf["disk_space"].get<std::string>().find("Total free bytes"), std::string::npos);

    const json& tags = event["tags"];
    EXPECT_EQ(keys_of(tags), (std::vector<std::string>{"is_ec2", "is_google", "is_jupyter", "is_colab",
                                                      "is_databricks", "is_docker", "is_wsl", "is_arm", "is_cuda",
                                                      "server_name", "unit_test", "is_sagemaker", "over_million",
                                                      "token", "runtime", "device"}));
    EXPECT_EQ(tags["over_million"], "no");
    EXPECT_EQ(tags["token"], kToken);
    EXPECT_EQ(tags["device"], system_facts.device);
    EXPECT_TRUE(std::filesystem::is_empty(database())) << "sent events are deleted";
}

TEST_F(CrashReport, FailingRunSendsAnErrorEventWithCategoryAndText) {
    ASSERT_EQ(run("", true), 1);
    sentry_close();  // a failed run leaves the client running, as the host's exit would find it
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json event = requests[0].event();
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "Filesystem Error");
    EXPECT_EQ(event["message"]["formatted"],
              "Test directory " + dir / "no_such_folder" + " not found or not a directory, and not a regular file\n");
    EXPECT_TRUE(event["contexts"].contains("data"));
}

// The receiving service stores the sender's address only when asked to.
TEST_F(CrashReport, TheAddressIsAskedForOnlyWithItsSetting) {
    write_token_file(kToken + "\n");
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        if (asked) setenv(kReportIpAddressVariable, "1", 1);
        ASSERT_EQ(run("", true), 1);
        sentry_close();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), asked ? 2u : 1u);
        const json user = requests.back().event()["user"];
        EXPECT_EQ(user["id"], kToken);
        EXPECT_EQ(user.contains("ip_address"), asked);
        if (asked) {
            EXPECT_EQ(user["ip_address"], "{{auto}}");
        }
    }
}

TEST_F(CrashReport, SwitchedOffRunsRecordAndSendNothing) {
    setenv(kReportSpoolVariable, "1", 1);
    struct sigaction host_action {};
    sigaction(SIGSEGV, nullptr, &host_action);
    // An earlier failing run leaves its client running ...
    ASSERT_EQ(run("", true), 1);
    ASSERT_TRUE(server.wait_for(1));
    // ... whose sender deletes the event once it has read the answer: the
    // folder goes only after that.
    ASSERT_TRUE(spool_drains(database()));
    std::filesystem::remove_all(dir / "work");

    // ... a run with reports off must not report through it, nor let it
    // catch a crash.
    const std::pair<const char*, const char*> cases[] = {{"1", ""}, {nullptr, "run_sentry=0"}};
    for (const auto& [opt_out, kelp] : cases) {
        SCOPED_TRACE(kelp);
        if (opt_out) setenv("SENTRY_OPT_OUT", opt_out, 1);
        EXPECT_EQ(run(kelp, true), 1);
        EXPECT_EQ(run(kelp), 0);
        unsetenv("SENTRY_OPT_OUT");
        sentry_close();
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(database()));
        struct sigaction action {};
        sigaction(SIGSEGV, nullptr, &action);
        EXPECT_EQ(action.sa_handler, host_action.sa_handler) << "the crash handler is gone";
    }
}

TEST_F(CrashReport, TokenFileIsReadAsPlainTextAndNeverFailsARun) {
    struct Case {
        std::string bytes;      // "<none>": no file; "<fifo>": a named pipe
        std::string expected;   // the token sent
        bool prints_token;
        std::string fppath;     // "" when not printed
    };
    const std::string second = "/home/user/fingerprint.txt";
    const Case cases[] = {
        {kToken + "\n", kToken, true, ""},
        {kToken + "\r\n" + second + "\r\n", kToken, true, second},
        {kToken + "\n" + second + "\n" + "third line\n", kToken, true, ""},
        {"abcd\n", "abcd", true, ""},      // a short line is a token like any other
        {"", "abcd", false, ""},           // empty: the earlier token stays
        {"<none>", "abcd", false, ""},     // missing: the same
        {"\n\n", "abcd", false, ""},
        {"<fifo>", "abcd", false, ""},     // never opened for reading: it would block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::filesystem::remove(dir / ".token");
        if (c.bytes == "<fifo>") {
            ASSERT_EQ(mkfifo((dir / ".token").c_str(), 0600), 0);
        } else if (c.bytes != "<none>") {
            write_token_file(c.bytes);
        }
        const size_t before = server.requests().size();
        int result = -1;
        const std::string out = run_capturing_stdout(result);
        EXPECT_EQ(result, 0) << out;
        EXPECT_EQ(out.find("token is ") != std::string::npos, c.prints_token);
        if (c.prints_token) {
            EXPECT_NE(out.find("token is " + c.expected + "\n"), std::string::npos);
        }
        EXPECT_EQ(out.find("fppath is " + c.fppath + "\n") != std::string::npos, !c.fppath.empty());
        ASSERT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(server.requests().back().event()["user"]["id"], c.expected);
    }
}

TEST_F(CrashReport, CrashHandlerPathIsLookedForButNeverStarted) {
    std::filesystem::create_directories(dir / "install");
    testing::write_file(dir / "install/crashpad_handler", "not a program");
    setenv("TARNLOW_LOCAL_DIR", (dir / "install").c_str(), 1);
    verbose = 1;
    const std::pair<const char*, std::string> cases[] = {
        {"/no/such/handler", "Missing file crashpad handler\n"},  // no fall-back to the install folder
        {nullptr, "Using crashpad handler from tarnlow local dir: " + dir / "install/crashpad_handler" + "\n"},
    };
    for (const auto& [crashpad, said] : cases) {
        if (crashpad) setenv("SENTRY_CRASHPAD", crashpad, 1);
        ::testing::internal::CaptureStdout();
        init_sentry(safe_reconvert(dir.path()));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), said);
        unsetenv("SENTRY_CRASHPAD");
    }
    unsetenv("TARNLOW_LOCAL_DIR");
}

TEST_F(CrashReport, UsageCountsAndRuntime) {
    const int64_t now = clock_ticks();
    const std::pair<uint64_t, const char*> counts[] = {{1000000, "yes"}, {999999, "no"}};
    for (const auto& [images, over] : counts) {
        num_images = images;
        std::string tag;
        for (const auto& [key, value] : build_usage_tags(now)) {
            if (key == "over_million") tag = value;
        }
        EXPECT_EQ(tag, over) << images;
        EXPECT_EQ(build_data_context().get_by_key("num_images")->as_int32(), static_cast<int32_t>(images));
    }
    run_start_ticks = now - 1257000000;  // 125.7 s earlier
    EXPECT_EQ(build_performance_context(now).get_by_key("runtime_sec")->as_int32(), 125);
    const auto tags = build_usage_tags(now);
    EXPECT_EQ(tags[14], (std::pair<std::string, std::string>{"runtime", "125.000000"}));
    EXPECT_EQ(tags[9].second.find('\n'), std::string::npos) << "server_name without its line end";
}

}  // namespace
}  // namespace tarnlow
