/*
 * Checks that a file lock excludes other handles and processes, and that it ends with unlock() or
 * with the death of its holder. Holder forks a process that keeps the lock, while try_lock_code()
 * probes it from this process or, through run_in_child(), from another. Pipes set the order of
 * events, so no test relies on sleeping.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_lock.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::run_in_child;
using kavrel::testing::TempDir;

// 0 when the lock was free and taken, 1 when another handle held it, 2 on other errors.
int try_lock_code(const std::filesystem::path& path) {
    // The handle is local, so a lock taken by the probe is released on return and does not disturb
    // the next probe.
    auto lock = FileLock::open(path);
    if (!lock) return 2;
    auto r = lock->try_lock();
    if (r) return 0;
    return r.error().held_elsewhere ? 1 : 2;
}

// A child that takes the lock, reports through a pipe and holds it until told to stop or
// killed.
struct Holder {
    pid_t pid = -1;
    int to_child = -1;

    // Returns only after the child has answered, so the lock is already held when the test goes
    // on. An 'n', or no answer at all, is recorded as a failure. End each Holder with either
    // release() or kill(), which reap the child and close the pipe.
    static Holder start(const std::filesystem::path& path) {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            auto lock = FileLock::open(path);
            const char ok = lock && lock->try_lock() ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
            char c;
            (void)::read(stop[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        char ok = 0;
        if (::read(ready[0], &ok, 1) != 1 || ok != 'y') ADD_FAILURE() << "holder did not lock";
        ::close(ready[0]);
        return {pid, stop[1]};
    }
    void release() {
        const char c = 'x';
        (void)::write(to_child, &c, 1);
        ::close(to_child);
        ::waitpid(pid, nullptr, 0);
    }
    // SIGKILL gives the child no chance to unlock, so only the system can release the lock.
    // Waiting for its end makes sure that this has happened before the next probe.
    void kill() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(to_child);
    }
};

TEST(FileLock, AnotherProcessCannotTakeTheLockUntilItIsReleased) {
    TempDir dir;
    const auto path = dir / "daemon.lock";
    Holder holder = Holder::start(path);
    EXPECT_EQ(try_lock_code(path), 1);
    EXPECT_EQ(run_in_child([&] { return try_lock_code(path); }), 1);
    holder.release();
    EXPECT_EQ(try_lock_code(path), 0);
}

TEST(FileLock, DeathOfTheHolderReleasesTheLock) {
    TempDir dir;
    const auto path = dir / "daemon.lock";
    Holder holder = Holder::start(path);
    EXPECT_EQ(try_lock_code(path), 1);
    holder.kill();
    EXPECT_EQ(try_lock_code(path), 0);
}

TEST(FileLock, ClosingAnotherHandleOfTheFileKeepsTheLock) {
    TempDir dir;
    const auto path = dir / "daemon.lock";
    auto held = FileLock::open(path).value();
    ASSERT_TRUE(held.try_lock());
    {
        // Opening and closing a second handle in the same process drops classic record
        // locks; this one must survive it.
        auto other = FileLock::open(path).value();
        // The refused attempt matters as well: neither it nor the close that follows may disturb
        // the lock held by the first handle.
        EXPECT_FALSE(other.try_lock());
    }
    EXPECT_EQ(run_in_child([&] { return try_lock_code(path); }), 1);
    held.unlock();
    EXPECT_EQ(run_in_child([&] { return try_lock_code(path); }), 0);
}

TEST(FileLock, OpenCreatesOwnerOnlyFileAndNeverTruncates) {
    TempDir dir;
    const auto path = dir / "daemon.lock";
    {
        auto lock = FileLock::open(path).value();
        ASSERT_TRUE(lock.try_lock());
    }
    EXPECT_EQ(mode_of(path), 0600u);
    // Written after the lock file exists, so opening and locking it once more must leave the text
    // alone.
    kavrel::testing::write_text(path, "keep");
    {
        auto lock = FileLock::open(path).value();
        ASSERT_TRUE(lock.try_lock());
    }
    EXPECT_EQ(read_text(path), "keep");
    // Only the file itself is created, not the folders above it.
    EXPECT_FALSE(FileLock::open(dir / "no" / "such" / "folder").ok());
}

TEST(FileLock, WaitingLockIsGrantedOnceTheHolderLetsGo) {
    TempDir dir;
    const auto path = dir / "local.env.lock";
    Holder holder = Holder::start(path);
    // The child waits in lock(); it can only finish after the holder is released.
    int waiter_ready[2];
    ASSERT_EQ(::pipe(waiter_ready), 0);
    const pid_t waiter = ::fork();
    if (waiter == 0) {
        auto lock = FileLock::open(path);
        if (!lock) ::_exit(2);
        const char c = 'w';
        (void)::write(waiter_ready[1], &c, 1);
        ::_exit(lock->lock() ? 0 : 1);
    }
    char c;
    // The byte is sent just before lock() is called, so the release below may come before or after
    // the waiter really blocks; it must get the lock in both cases.
    ASSERT_EQ(::read(waiter_ready[0], &c, 1), 1);
    holder.release();
    int status = 0;
    ::waitpid(waiter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kavrel::platform
