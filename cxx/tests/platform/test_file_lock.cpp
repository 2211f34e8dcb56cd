#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/file_lock.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::TempDir;

// Waits (up to 60 s) until `done` holds; false when it never did.
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(SetLock, ReadersShareAndAWriterWaitsForThemWhileNewReadersWaitForIt) {
    TempDir dir;
    const std::string path = dir / "set.lock";
    SetLock first, second;
    ASSERT_EQ(first.lock_shared(path, 0), 0);
    ASSERT_EQ(second.lock_shared(path, 0), 0);
    EXPECT_TRUE(first.held() && second.held());

    SetLock writer;
    EXPECT_EQ(writer.lock_exclusive(path, false), EWOULDBLOCK);
    auto wrote = std::async(std::launch::async, [&] { return writer.lock_exclusive(path); });
    // The waiting writer holds the gate: a reader that comes now waits for
    // it, although readers hold the set.
    SetLock late;
    ASSERT_TRUE(eventually([&] { return late.lock_shared(path, 0) == EWOULDBLOCK; }));
    EXPECT_FALSE(late.held());
    EXPECT_EQ(wrote.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    first.unlock();
    second.unlock();
    ASSERT_EQ(wrote.get(), 0);
    EXPECT_EQ(late.lock_shared(path, 20), EWOULDBLOCK);  // waited 20 ms for the writer
    writer.unlock();
    EXPECT_EQ(late.lock_shared(path, 0), 0);
}

// A reader that never leaves (a stopped process) keeps a writer out for the
// writer's wait only; a writer that gave up keeps no reader waiting.
TEST(SetLock, AWriterGivesUpOnReadersThatStayPastItsWait) {
    TempDir dir;
    const std::string path = dir / "set.lock";
    SetLock reader, writer;
    ASSERT_EQ(reader.lock_shared(path, 0), 0);
    EXPECT_EQ(writer.lock_exclusive_within(path, 50), EWOULDBLOCK);
    EXPECT_FALSE(writer.held());
    SetLock late;
    EXPECT_EQ(late.lock_shared(path, 0), 0);
    reader.unlock();
    late.unlock();
    EXPECT_EQ(writer.lock_exclusive_within(path, 50), 0);
    EXPECT_TRUE(writer.held());
    EXPECT_EQ(late.lock_shared(path, 0), EWOULDBLOCK);
}

TEST(SetLock, AReaderWaitsForTheWritersCommit) {
    TempDir dir;
    const std::string path = dir / "set.lock";
    SetLock writer, reader;
    ASSERT_EQ(writer.lock_exclusive(path), 0);
    auto read = std::async(std::launch::async, [&] { return reader.lock_shared(path, 60000); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    writer.unlock();
    EXPECT_EQ(read.get(), 0);
    EXPECT_TRUE(reader.held());
}

// The kernel drops a killed holder's lock: nothing stale stays behind.
TEST(SetLock, AKilledWritersLockIsGone) {
    TempDir dir;
    const std::string path = dir / "set.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetLock writer;
        const char taken = writer.lock_exclusive(path) == 0 ? 'y' : 'n';
        if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    struct Reaped {
        pid_t pid;
        ~Reaped() { kill_and_reap(); }
        void kill_and_reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = 0;
        }
    } holder{child};
    ::close(ready[1]);
    char taken = 0;
    const ssize_t got = ::read(ready[0], &taken, 1);
    ::close(ready[0]);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(taken, 'y');
    SetLock reader;
    EXPECT_EQ(reader.lock_shared(path, 20), EWOULDBLOCK);
    holder.kill_and_reap();
    EXPECT_EQ(reader.lock_shared(path, 0), 0);
}

TEST(SetLock, OnlyARegularFileOfTheFolderIsLocked) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    for (const char* name : {"fifo", "folder", "link"}) {
        SetLock reader, writer;
        EXPECT_NE(reader.lock_shared(dir / name, 0), 0) << name;
        EXPECT_NE(writer.lock_exclusive(dir / name), 0) << name;
        EXPECT_FALSE(reader.held() || writer.held()) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// A reader that may only read the folder: it holds the set without the gate
// where a writer made the file, and nothing where none did.
TEST(SetLock, AReaderOfAFolderItMayNotWrite) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
    TempDir dir;
    const std::string made = dir / "made.lock", missing = dir / "missing.lock";
    SetLock writer;
    ASSERT_EQ(writer.lock_exclusive(made), 0);
    writer.unlock();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    ASSERT_EQ(::chmod(made.c_str(), 0444), 0);
    SetLock reader, none;
    EXPECT_EQ(reader.lock_shared(made, 0), 0);
    EXPECT_TRUE(reader.held());
    EXPECT_EQ(writer.lock_exclusive(made, false), EACCES);
    EXPECT_EQ(none.lock_shared(missing, 0), 0);
    EXPECT_FALSE(none.held());
    ::chmod(dir.path().c_str(), 0755);
}

}  // namespace
}  // namespace tarnlow
