// The report client: value objects, DSNs, time stamps, recording, sending
// to a loopback server, spooling while the server is away, and crash
// capture in child processes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "reporting/client/client.h"
#include "reporting/client/crash_handler.h"
#include "reporting/client/dsn.h"
#include "reporting/client/time_text.h"
#include "reporting/loopback_server.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using json = nlohmann::ordered_json;
using testing::LoopbackServer;
using testing::TempDir;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<std::string> spooled(const std::string& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
    return names;
}

std::unique_ptr<sentry_options> options_for(const std::string& folder, const std::string& dsn) {
    auto options = sentry_options_new();
    sentry_options_set_dsn(*options, dsn);
    sentry_options_set_database_path(*options, folder);
    sentry_options_set_release(*options, "tarnlow@1.125");
    return options;
}

std::string capture_message(const char* logger, const char* text, int level = SENTRY_LEVEL_ERROR) {
    return sentry_capture_event(sentry_value_new_message_event(level, logger, text));
}

TEST(ReportValue, JsonKeepsOrderAndTypesAndReplacesKeys) {
    sentry_value object = sentry_value_new_object();
    sentry_value_set_by_key(object, "b", sentry_value_new_int32(-7));
    sentry_value_set_by_key(object, "a", sentry_value_new_double(1.0));
    sentry_value_set_by_key(object, "t", sentry_value_new_double(static_cast<double>(0.85f)));
    sentry_value_set_by_key(object, "nan", sentry_value_new_double(std::nan("")));
    sentry_value_set_by_key(object, "yes", sentry_value_new_bool(true));
    sentry_value_set_by_key(object, "s", sentry_value_new_string("q\"b\\n\n\x01 \xC3\xA9 \xFF\xC3 end"));
    sentry_value_set_by_key(object, "b", sentry_value_new_string("replaced"));

    EXPECT_EQ(object.to_json().substr(0, 27), "{\"b\":\"replaced\",\"a\":1.0,\"t\"");
    const json parsed = json::parse(object.to_json());
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "t", "nan", "yes", "s"}));
    EXPECT_TRUE(parsed["a"].is_number_float());
    EXPECT_FLOAT_EQ(parsed["t"].get<float>(), 0.85f);
    EXPECT_TRUE(parsed["nan"].is_null());
    EXPECT_EQ(parsed["yes"], true);
    // Invalid UTF-8 bytes become U+FFFD; valid sequences and controls survive.
    EXPECT_EQ(parsed["s"], "q\"b\\n\n\x01 \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(ReportDsn, ParsesAddressesAndRefusesOthers) {
    const auto dsn = parse_dsn("https://abc123:secret@reports.example.org:8443/base/path/17");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->envelope_url(), "https://reports.example.org:8443/base/path/api/17/envelope/");
    EXPECT_NE(dsn->auth_header().find("sentry_key=abc123,"), std::string::npos);
    EXPECT_EQ(dsn->redacted(), "https://***@reports.example.org:8443/base/path/17");
    EXPECT_EQ(parse_dsn("http://k@127.0.0.1:9/42/")->envelope_url(), "http://127.0.0.1:9/api/42/envelope/");
    for (const char* bad : {"", "k@host/1", "ftp://k@host/1", "http://host/1", "http://@host/1", "http://k@host",
                            "http://k@host/abc", "http://k@/1", "http://k y@host/1", "http://k@host/1\r\nX: y/2"}) {
        EXPECT_FALSE(parse_dsn(bad)) << bad;
    }
}

TEST(ReportTime, Rfc3339Stamps) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"}, {951782400, "2000-02-29T00:00:00Z"}, {1700000000, "2023-11-14T22:13:20Z"},
        {4107542399, "2100-02-28T23:59:59Z"}};
    for (const auto& [seconds, text] : cases) {
        char buf[kRfc3339Bytes];
        format_rfc3339(seconds, buf);
        EXPECT_STREQ(buf, text);
    }
}

TEST(ReportClient, RecordsOnlyWhileStartedAndOnlyWhenAsked) {
    TempDir dir;
    const std::string db = dir / "db";
    EXPECT_EQ(capture_message("L", "before start"), "");

    // No DSN, no spool setting: nothing at all, not even the folder.
    ASSERT_EQ(sentry_init(options_for(db, "")), 0);
    EXPECT_EQ(capture_message("L", "not recorded"), "");
    EXPECT_FALSE(std::filesystem::exists(db));
    sentry_close();

    auto options = options_for(db, "");
    options->spool_without_dsn = true;
    ASSERT_EQ(sentry_init(std::move(options)), 0);
    sentry_set_tag("k", "v");
    const std::string id = capture_message("L", "kept");
    ASSERT_EQ(id.size(), 32u);
    sentry_close();
    EXPECT_EQ(capture_message("L", "after close"), "");

    const std::vector<std::string> files = spooled(db);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], db + "/" + id + ".json");
    EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    const json event = json::parse(testing::read_file(files[0]));
    EXPECT_EQ(event["message"]["formatted"], "kept");
    EXPECT_EQ(event["tags"]["k"], "v");
}

TEST(ReportClient, SendsEnvelopesWithTheScope) {
    TempDir dir;
    LoopbackServer server;
    ASSERT_EQ(sentry_init(options_for(dir / "db", server.dsn())), 0);
    sentry_value user = sentry_value_new_object();
    user.set_by_key("id", sentry_value_new_string("user-1"));
    sentry_set_user(std::move(user));
    sentry_value first = sentry_value_new_object();
    first.set_by_key("n", sentry_value_new_int32(1));
    sentry_set_context("ctx", std::move(first));
    sentry_set_tag("one", "1");
    sentry_set_tag("two", "2");
    sentry_set_tag("one", "uno");  // replaces, keeps its place
    sentry_value second = sentry_value_new_object();
    second.set_by_key("n", sentry_value_new_int32(2));
    sentry_set_context("ctx", std::move(second));
    const std::string id = capture_message("Category", "text", SENTRY_LEVEL_ERROR);
    ASSERT_TRUE(server.wait_for(1));
    sentry_close();

    const std::vector<testing::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const testing::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/42/envelope/");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(r.headers.at("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, sentry_client=tarnlow/1.125");
    EXPECT_EQ(r.envelope_line(0)["event_id"], id);
    EXPECT_EQ(r.envelope_line(0)["dsn"], server.dsn());
    const json event = r.event();
    EXPECT_EQ(r.envelope_line(1)["length"], event.dump().size());
    EXPECT_EQ(event["event_id"], id);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "Category");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["release"], "tarnlow@1.125");
    EXPECT_EQ(event["user"]["id"], "user-1");
    EXPECT_EQ(event["contexts"]["ctx"]["n"], 2);
    EXPECT_EQ(event["tags"].dump(), "{\"one\":\"uno\",\"two\":\"2\"}");
    EXPECT_TRUE(spooled(dir / "db").empty()) << "a sent event is deleted";
}

TEST(ReportClient, ServerAwayKeepsEventsForTheNextStart) {
    TempDir dir;
    const std::string db = dir / "db";
    const int port = testing::closed_port();
    ASSERT_EQ(sentry_init(options_for(db, LoopbackServer::dsn_for_port(port))), 0);
    capture_message("A", "first");
    capture_message("B", "second");
    sentry_close();
    ASSERT_EQ(spooled(db).size(), 2u);

    LoopbackServer server(200, port);
    ASSERT_EQ(sentry_init(options_for(db, server.dsn())), 0);
    ASSERT_TRUE(server.wait_for(2));
    sentry_close();
    std::set<std::string> texts;
    for (const auto& r : server.requests()) texts.insert(r.event()["message"]["formatted"].get<std::string>());
    EXPECT_EQ(texts, (std::set<std::string>{"first", "second"}));
    EXPECT_TRUE(spooled(db).empty());
}

// Only the client's own regular files in a private folder are read, sent and
// deleted: a link in the folder is never followed, and a folder that is a
// link, or that others may enter, is not used at all.
TEST(ReportClient, SpoolTakesOnlyItsOwnFilesInAPrivateFolder) {
    TempDir dir;
    const std::string secret = dir / "secret.txt";
    testing::write_file(secret, "SECRET");
    const std::string outside = dir / "outside";
    std::filesystem::create_directory(outside);
    testing::write_file(outside + "/a.json", "{\"message\":\"not ours\"}");
    std::filesystem::create_directory_symlink(outside, dir / "linked_db");
    std::filesystem::create_directory(dir / "open_db");
    std::filesystem::permissions(dir / "open_db", std::filesystem::perms::all);
    testing::write_file(dir / "open_db/b.json", "{\"message\":\"not ours\"}");
    LoopbackServer server;
    for (const std::string& db : {dir / "linked_db", dir / "open_db"}) {
        SCOPED_TRACE(db);
        ASSERT_EQ(sentry_init(options_for(db, server.dsn())), 0);
        EXPECT_EQ(capture_message("L", "not recorded"), "");
        sentry_close();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(spooled(outside).size(), 1u);
    EXPECT_EQ(spooled(dir / "open_db").size(), 1u);

    const std::string db = dir / "db";
    ASSERT_EQ(::mkdir(db.c_str(), 0700), 0);
    std::filesystem::create_symlink(secret, db + "/x.json");
    ASSERT_EQ(sentry_init(options_for(db, server.dsn())), 0);
    capture_message("L", "real");
    ASSERT_TRUE(server.wait_for(1));
    sentry_close();
    for (const auto& r : server.requests()) EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
    EXPECT_EQ(server.requests().back().event()["message"]["formatted"], "real");
    EXPECT_EQ(testing::read_file(secret), "SECRET");
}

TEST(ReportClient, RefusedEventsAreDroppedAndFailingServersKeepThem) {
    const std::pair<int, size_t> cases[] = {{400, 0}, {500, 2}, {429, 2}};
    for (const auto& [status, left] : cases) {
        SCOPED_TRACE(status);
        TempDir dir;
        LoopbackServer server(status);
        ASSERT_EQ(sentry_init(options_for(dir / "db", server.dsn())), 0);
        capture_message("A", "one");
        ASSERT_TRUE(server.wait_for(1));
        capture_message("B", "two");
        sentry_close();
        EXPECT_EQ(spooled(dir / "db").size(), left);
        // After a failing answer nothing more is tried in that session.
        EXPECT_EQ(server.requests().size(), left == 0 ? 2u : 1u);
    }
}

TEST(ReportClient, ManyThreadsReportAtOnce) {
    TempDir dir;
    LoopbackServer server;
    ASSERT_EQ(sentry_init(options_for(dir / "db", server.dsn())), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; i++) {
                sentry_set_tag("thread", std::to_string(t).c_str());
                sentry_value context = sentry_value_new_object();
                context.set_by_key("i", sentry_value_new_int32(i));
                sentry_set_context("worker", std::move(context));
                capture_message("Worker", "failure");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(server.wait_for(40));
    sentry_close();
    EXPECT_EQ(server.requests().size(), 40u);
}

// The host's own handler: the crash must still reach it.
void host_handler(int) { _exit(42); }

// Starts the client in a child that then crashes; returns the wait status.
int crash_in_child(const std::string& db, bool host_has_handler, bool abort_instead) {
    const pid_t child = fork();
    if (child == 0) {
        if (host_has_handler) std::signal(abort_instead ? SIGABRT : SIGSEGV, host_handler);
        // Nobody listens: the event can only stay in the folder.
        sentry_init(options_for(db, LoopbackServer::dsn_for_port(testing::closed_port())));
        sentry_value context = sentry_value_new_object();
        context.set_by_key("step", sentry_value_new_string("before the crash"));
        sentry_set_context("run", std::move(context));
        if (abort_instead) std::abort();
        crash_for_test();
        _exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(ReportCrash, CrashEventIsWrittenHandedOnAndSentAtTheNextStart) {
    TempDir dir;
    const std::string db = dir / "db";
    const int status = crash_in_child(db, true, false);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the host's handler ran";
    ASSERT_EQ(spooled(db).size(), 1u);

    LoopbackServer server;
    ASSERT_EQ(sentry_init(options_for(db, server.dsn())), 0);
    ASSERT_TRUE(server.wait_for(1));
    sentry_close();
    const json event = server.requests()[0].event();
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "tarnlow@1.125");
    EXPECT_EQ(event["contexts"]["run"]["step"], "before the crash");
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
    EXPECT_GT(exception["stacktrace"]["frames"].size(), 2u);
    EXPECT_TRUE(spooled(db).empty());
}

TEST(ReportCrash, WithoutHostHandlerTheSignalStillEndsTheProcess) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's own handler ends the process instead";
    for (const bool abort_instead : {false, true}) {
        TempDir dir;
        const int status = crash_in_child(dir / "db", false, abort_instead);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), abort_instead ? SIGABRT : SIGSEGV);
        ASSERT_EQ(spooled(dir / "db").size(), 1u);
        const json event = json::parse(testing::read_file(spooled(dir / "db")[0]));
        EXPECT_EQ(event["exception"]["values"][0]["type"], abort_instead ? "SIGABRT" : "SIGSEGV");
    }
}

TEST(ReportCrash, CloseGivesTheHostsHandlersBack) {
    TempDir dir;
    std::signal(SIGSEGV, host_handler);
    ASSERT_EQ(sentry_init(options_for(dir / "db", LoopbackServer::dsn_for_port(testing::closed_port()))), 0);
    struct sigaction during {};
    sigaction(SIGSEGV, nullptr, &during);
    EXPECT_NE(during.sa_handler, host_handler);
    sentry_close();
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, host_handler);
    std::signal(SIGSEGV, SIG_DFL);
}

}  // namespace
}  // namespace tarnlow
