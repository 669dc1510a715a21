/*
 * Runs real child processes from Asio coroutines and checks two levels: awaiting the exit of a
 * Child that is already spawned, and whole runs that spawn, collect output and report a status.
 * Each test has its own TestRuntime and gets its results through rt.run or through futures. Where
 * shells and test must keep step, they do so through files in a TempDir, such as a start marker or
 * the pid of a grandchild. Tests that check own_children at the end require that no child is left,
 * not even a zombie.
 */
#include "platform/process_async.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "platform/process.h"
#include "support/coroutines.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavrel::testing::TestRuntime;

// Spawned and awaited on the pool's threads, many at once.
asio::awaitable<int> exit_code_of(int n) {
    auto spawned = spawn(Command("/bin/sh").args({"-c", "exit " + std::to_string(n)}));
    // Failures use negative values, which no exit code can have: -1 when the start failed, -2 when
    // the wait failed or the child ended without an exit code.
    if (!spawned) co_return -1;
    Child child = std::move(*spawned);
    auto status = co_await wait_for_exit(child);
    if (!status || !status->code()) co_return -2;
    co_return *status->code();
}

TEST(ProcessAsync, WaitsForManyChildrenOnAFourThreadRuntime) {
    TestRuntime rt(4);
    std::vector<std::future<int>> codes;
    for (int i = 0; i < 48; ++i) {
        // The codes run 0, 5, 10 up to 235, different for each child, so a status handed to the
        // wrong waiter shows up.
        codes.push_back(asio::co_spawn(rt.executor(), exit_code_of(i * 5 % 256), asio::use_future));
    }
    for (int i = 0; i < 48; ++i) {
        // Checked before get(), which would otherwise block without limit if a wait never ended.
        ASSERT_EQ(codes[i].wait_for(60s), std::future_status::ready) << i;
        EXPECT_EQ(codes[i].get(), i * 5 % 256) << i;
    }
    EXPECT_TRUE(kavrel::testing::own_children().empty());
}

TEST(ProcessAsync, AnExitBeforeTheWaitIsSeen) {
    TestRuntime rt(4);
    auto body = []() -> asio::awaitable<std::string> {
        Child child = std::move(*spawn(Command("/bin/true")));
        // With WNOWAIT, waitid blocks until the child has ended but does not reap it. The wait
        // below thus starts on a child that is already dead and whose status can still be
        // collected.
        siginfo_t info;
        ::waitid(P_PID, child.pid(), &info, WEXITED | WNOWAIT);
        auto status = co_await wait_for_exit(child);
        co_return status ? status->describe() : status.error().message();
    };
    EXPECT_EQ(rt.run(body()), "exit code 0");
}

TEST(ProcessAsync, ACancelledWaitLeavesTheChildRunning) {
    using namespace asio::experimental::awaitable_operators;
    TestRuntime rt(4);
    auto body = []() -> asio::awaitable<std::string> {
        // Cat reads from a pipe whose other end stays open here, so it does not end by itself and
        // the timer should win.
        Child cat = std::move(*spawn(Command("cat").standard_input(Stdio::pipe)));
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The operator cancels the side that loses. Index 1 is the timer, so the wait for the
        // child was cut off.
        auto first = co_await (wait_for_exit(cat) || timer.async_wait(asio::use_awaitable));
        if (first.index() != 1) co_return std::string("the wait ended first");
        // Two levels again: the result can be an error, and the value inside it is empty while the
        // child still runs.
        auto running = cat.try_wait();
        if (!running || *running) co_return std::string("child gone after the cancel");
        (void)cat.kill();
        // A second wait on the same child must work after the cancelled one and report the kill.
        auto status = co_await wait_for_exit(cat);
        co_return status ? status->describe() : status.error().message();
    };
    EXPECT_EQ(rt.run(body()), "signal 9");
}

TEST(ProcessAsync, AnEndingInputEndsTheWait) {
    TestRuntime rt(2);
    auto body = []() -> asio::awaitable<std::string> {
        Child cat = std::move(*spawn(Command("cat").standard_input(Stdio::pipe)));
        auto in = std::make_shared<Descriptor>(cat.take_stdin());
        // The descriptor is reset explicitly because the coroutine holds the pointer too. Merely
        // dropping the lambda's share would leave the pipe open during the wait, and cat would not
        // see the end of its input.
        auto close_input = [in] { in->reset(); };
        auto executor = co_await asio::this_coro::executor;
        // Posted to a runtime of two threads, so the close may come before the wait has begun or
        // while it is under way. Both orders must give exit code 0.
        asio::post(executor, close_input);
        auto status = co_await wait_for_exit(cat);
        co_return status ? status->describe() : status.error().message();
    };
    EXPECT_EQ(rt.run(body()), "exit code 0");
}

Command shell(const std::string& script) {
    Command c("/bin/sh");
    c.args({"-c", script});
    return c;
}

// The command is taken by value so that the coroutine's frame owns it once the caller's argument
// is gone. The optional is always filled here, which is why callers unwrap it with "*".
asio::awaitable<std::optional<Result<CommandOutput, ProcessError>>> run_once(
    Command command, std::chrono::milliseconds limit, RunningChildren* set = nullptr) {
    co_return co_await async_run_with_timeout(std::move(command), limit, set);
}

TEST(ProcessAsync, RunsHoldNoThreadWhileTheirChildrenRun) {
    // Six children at once on a runtime of one thread: each starts only when the one before
    // has let the thread go, and each waits until all six have started.
    TestRuntime rt(1);
    kavrel::testing::TempDir dir;
    const std::string release = (dir / "release").string();
    std::vector<std::future<std::optional<Result<CommandOutput, ProcessError>>>> runs;
    for (int i = 0; i < 6; ++i) {
        const std::string started = (dir / ("started-" + std::to_string(i))).string();
        // The loop gives up after 600 sleeps of 0.05 s, about 30 s and so within the 60 s limit of
        // the run. Without the release file nothing is printed, and the output check fails.
        Command c = shell("touch '" + started + "'; i=0; while [ ! -e '" + release +
                          "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                          "[ -e '" +
                          release + "' ] && echo released");
        runs.push_back(
            asio::co_spawn(rt.executor(), run_once(std::move(c), 60s), asio::use_future));
    }
    for (int i = 0; i < 6; ++i) {
        // This waits on the test's own thread, outside the runtime. If a run kept the single
        // runtime thread, the marker of the next one would not appear.
        EXPECT_TRUE(kavrel::testing::wait_for_file(dir / ("started-" + std::to_string(i)))) << i;
    }
    kavrel::testing::write_text(dir / "release", "");
    for (auto& run : runs) {
        ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
        auto r = *run.get();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->out, "released\n");
    }
}

TEST(ProcessAsync, RunsOneAfterAnotherEachWaitForTheirOwnChildsExit) {
    // Each run closes its descriptors while the reactor may still hold their readiness, and
    // the next run's descriptors take their places.
    TestRuntime rt(1);
    auto body = []() -> asio::awaitable<std::string> {
        std::string seen;
        for (int i = 0; i < 20; ++i) {
            auto r = co_await async_run_with_timeout(shell("sleep 0.02; echo ok"), 60s);
            // The output already ends with the "\n" from echo, so only the error text gets one
            // added. A good run gives "exit code 0 ok\n".
            seen += r ? r->status.describe() + " " + r->out : r.error().message() + "\n";
        }
        co_return seen;
    };
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "exit code 0 ok\n";
    EXPECT_EQ(rt.run(body()), expected);
}

TEST(ProcessAsync, EndingTheSetEndsItsRunsWithTheirGroupsAndRefusesNewOnes) {
    TestRuntime rt(2);
    kavrel::testing::TempDir dir;
    RunningChildren set;
    const struct {
        const char* why;
        std::string trap;
        int signal;  // what ended the shell
    } cases[] = {
        {"asked to end before anything is killed", "", SIGTERM},
        // The background sleep inherits the ignored signal.
        {"killed once the grace has passed", "trap '' TERM; ", SIGKILL},
    };
    using Run = std::future<std::optional<Result<CommandOutput, ProcessError>>>;
    std::vector<Run> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto pid_file = dir / ("grandchild-" + std::to_string(i));
        // The shell sets its trap first, then starts a background sleep, writes that sleep's pid
        // and waits. The sleep is thus a grandchild of the test.
        Command hung =
            shell(cases[i].trap + "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait");
        runs.push_back(
            asio::co_spawn(rt.executor(), run_once(std::move(hung), 60s, &set), asio::use_future));
        // The file proves that the trap is in place and the sleep has started. Ending the set
        // earlier could strike the shell before it ignores SIGTERM.
        ASSERT_TRUE(kavrel::testing::wait_for_file(pid_file)) << cases[i].why;
    }
    set.end_all();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(runs[i].wait_for(60s), std::future_status::ready) << cases[i].why;
        auto r = *runs[i].get();
        ASSERT_TRUE(r) << r.error().message();
        // The signal tells which step ended the shell: SIGTERM in the first case, SIGKILL in the
        // second, where SIGTERM is ignored.
        EXPECT_EQ(r->status.signal(), cases[i].signal) << cases[i].why;
        const auto pid_file = dir / ("grandchild-" + std::to_string(i));
        // The grandchild is not ours to reap, so its end is watched by pid. It shows that the
        // whole group was hit and not just the shell.
        EXPECT_TRUE(
            kavrel::testing::wait_until_ended(std::stoi(kavrel::testing::read_text(pid_file))))
            << cases[i].why;
    }

    const auto never = dir / "never";
    // The set has been ended, so the run must be refused before it starts a shell. The file that
    // the script would create proves this.
    auto later = rt.run(run_once(shell("touch '" + never.string() + "'"), 60s, &set));
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error().code, std::errc::operation_canceled);
    EXPECT_FALSE(std::filesystem::exists(never)) << "started after the end";
    EXPECT_TRUE(kavrel::testing::own_children().empty());
}

TEST(ProcessAsync, AnAbandonedRunKillsTheGroup) {
    using namespace asio::experimental::awaitable_operators;
    TestRuntime rt(2);
    kavrel::testing::TempDir dir;
    const auto pid_file = dir / "grandchild";
    auto body = [&]() -> asio::awaitable<bool> {
        Command hung = shell("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait");
        auto run = async_run_with_timeout(std::move(hung), 60s);
        asio::steady_timer poll(co_await asio::this_coro::executor);
        // Kept as a named lambda because its coroutine reaches poll and pid_file through the
        // closure, which must live until the coroutine is done.
        auto wait_for_grandchild = [&]() -> asio::awaitable<void> {
            while (!std::filesystem::exists(pid_file)) {
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        };
        auto waited = wait_for_grandchild();
        // The run starts only when awaited here. Once the pid file exists the other side wins, and
        // the run is cancelled while its shell still waits.
        auto first = co_await (std::move(run) || std::move(waited));
        co_return first.index() == 1;
    };
    EXPECT_TRUE(rt.run(body())) << "the run ended first";
    // Killing the shell alone would leave the sleep running for 1000 s, so its end shows that the
    // group was killed.
    EXPECT_TRUE(kavrel::testing::wait_until_ended(std::stoi(kavrel::testing::read_text(pid_file))));
    EXPECT_TRUE(kavrel::testing::own_children().empty());
}

}  // namespace
}  // namespace kavrel::platform
