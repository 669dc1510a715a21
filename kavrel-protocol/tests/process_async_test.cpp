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
#include "support/processes.h"

namespace kavrel::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavrel::testing::TestRuntime;

// Spawned and awaited on the pool's threads, many at once.
asio::awaitable<int> exit_code_of(int n) {
    auto spawned = spawn(Command("/bin/sh").args({"-c", "exit " + std::to_string(n)}));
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
        codes.push_back(asio::co_spawn(rt.executor(), exit_code_of(i * 5 % 256), asio::use_future));
    }
    for (int i = 0; i < 48; ++i) {
        ASSERT_EQ(codes[i].wait_for(60s), std::future_status::ready) << i;
        EXPECT_EQ(codes[i].get(), i * 5 % 256) << i;
    }
    EXPECT_TRUE(kavrel::testing::own_children().empty());
}

TEST(ProcessAsync, AnExitBeforeTheWaitIsSeen) {
    TestRuntime rt(4);
    auto body = []() -> asio::awaitable<std::string> {
        Child child = std::move(*spawn(Command("/bin/true")));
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
        Child cat = std::move(*spawn(Command("cat").standard_input(Stdio::pipe)));
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto first = co_await (wait_for_exit(cat) || timer.async_wait(asio::use_awaitable));
        if (first.index() != 1) co_return std::string("the wait ended first");
        auto running = cat.try_wait();
        if (!running || *running) co_return std::string("child gone after the cancel");
        (void)cat.kill();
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
        auto close_input = [in] { in->reset(); };
        auto executor = co_await asio::this_coro::executor;
        asio::post(executor, close_input);
        auto status = co_await wait_for_exit(cat);
        co_return status ? status->describe() : status.error().message();
    };
    EXPECT_EQ(rt.run(body()), "exit code 0");
}

}  // namespace
}  // namespace kavrel::platform
