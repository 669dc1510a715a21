/*
 * Checks DaemonLock::acquire on temporary homes: who may hold the lock, what happens to the lock
 * file and its folder, and which error kind comes back. Contention is tried both from a forked
 * child, whose exit code carries the outcome to the parent, and by a second acquire in the same
 * process. Release is tested through scope, as the lock goes when its handle is destroyed at the
 * end of a block.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "home/home.h"
#include "startup/daemon_lock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// Exit codes of a child that tries the lock: 0 acquired, 1 already running, 2 other error,
// 3 wrong error text.
int try_in_child(const fs::path& home) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto lock = DaemonLock::acquire(home);
        // _exit skips destructors, so the child does not run its inherited copy of the caller's
        // TempDir.
        if (lock) ::_exit(0);
        if (lock.error().kind != LifecycleError::Kind::already_running) ::_exit(2);
        const std::string expected =
            "another kavrel-daemon instance already holds " + home::daemon_lock_path(home).string();
        ::_exit(lock.error().text() == expected ? 1 : 3);
    }
    // Waiting for the child also means that a lock it acquired has gone by the time this returns,
    // so the caller can take the lock next.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 is none of the child's own codes, so death by a signal cannot pass for a lock result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(DaemonLock, SecondProcessIsRefusedUntilTheFirstLetsGo) {
    TempDir dir;
    const fs::path home = dir / "home";
    {
        auto first = DaemonLock::acquire(home);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(first->path(), home::daemon_lock_path(home));
        EXPECT_EQ(try_in_child(home), 1);
        // Asked twice because a refused attempt must leave the holder's lock in force.
        EXPECT_EQ(try_in_child(home), 1);
        // Within this process too: the lock belongs to the handle, not to the process.
        auto again = DaemonLock::acquire(home);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, LifecycleError::Kind::already_running);
    }
    EXPECT_EQ(try_in_child(home), 0);
    auto after = DaemonLock::acquire(home);
    EXPECT_TRUE(after);
}

TEST(DaemonLock, LockFileIsPrivateKeptAndNeverWritten) {
    TempDir dir;
    const fs::path home = dir / "home";
    write_text(home::daemon_lock_path(home), "left by someone");
    ::chmod(home::daemon_lock_path(home).c_str(), 0666);
    ::chmod((home / "daemon").c_str(), 0755);
    {
        auto lock = DaemonLock::acquire(home);
        ASSERT_TRUE(lock);
        EXPECT_EQ(mode_of(home::daemon_lock_path(home)), 0600u);
        EXPECT_EQ(mode_of(home / "daemon"), 0700u);
    }
    // Release leaves the file in place, and its old text shows that acquire neither truncates it
    // nor writes into it.
    EXPECT_TRUE(fs::exists(home::daemon_lock_path(home)));
    EXPECT_EQ(read_text(home::daemon_lock_path(home)), "left by someone");
}

TEST(DaemonLock, UnusableHomeIsAnIoError) {
    TempDir dir;
    // With a plain file as home, no daemon folder can exist below it; this has to be told apart
    // from a held lock.
    write_text(dir / "home", "a file, not a folder");
    auto lock = DaemonLock::acquire(dir / "home");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LifecycleError::Kind::io);
}

}  // namespace
}  // namespace kavrel::daemon
