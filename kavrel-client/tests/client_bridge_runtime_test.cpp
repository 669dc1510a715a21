// The bridge runtime: built once, two named workers, and a connection opened and used on it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/bridge_runtime.h"
#include "client/daemon_client.h"
#include "client_daemon_side.h"
#include "support/hang_limit.h"

namespace kavrel::client {
namespace {

// Linux keeps one folder per thread here, its comm file holding at most 15 characters of name;
// "kavrel-wuvm-ipc" is exactly 15, and a longer name would never match.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    return count;
}

// Takes the endpoint by value: the caller's temporary is gone before the coroutine finishes.
asio::awaitable<std::string> open_and_ask(std::string endpoint) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = platform::PipeListener::create(executor, endpoint);
    if (!listener) co_return "listen: " + listener.error().message();
    // Runs beside the open, which needs its handshake answered before it can finish.
    auto serving = runtime::spawn_task(
        executor, testing::accept_and_answer(*listener, std::string(testing::kHandshakeAccepted)));
    auto opened = co_await DaemonClient::open(testing::options_for(endpoint));
    auto accepted = co_await serving.join();
    if (!opened) co_return "open: " + opened.error().message();
    if (!accepted) co_return "accept: " + accepted.error().message;
    auto client = std::move(opened).value();
    // Spawned, not awaited: this same coroutine sends the reply further down.
    auto asking = runtime::spawn_task(executor, client->request("test/ping", json::Value()));
    std::optional<json::Value> request = co_await accepted->daemon->next_message();
    if (!request) co_return "no request";
    co_await accepted->daemon->send_line(testing::reply_line(testing::id_of(*request), "\"pong\""));
    auto reply = co_await asking.join();
    // The outer check is the task's result, the inner one the request's.
    if (!reply || !*reply) co_return "no reply";
    std::string text = json::to_text(**reply);
    client.reset();
    if (!co_await accepted->daemon->sees_end()) co_return "the pipe stayed open";
    co_return text;
}

TEST(BridgeRuntime, IsBuiltOnceWithTwoNamedWorkersAndCarriesAConnection) {
    BridgeRuntime& runtime = bridge_runtime();
    EXPECT_EQ(&runtime, &bridge_runtime());
    EXPECT_EQ(threads_named("kavrel-wuvm-ipc"), 2);

    auto done = asio::co_spawn(runtime.executor(), open_and_ask(testing::unique_endpoint()),
                               asio::use_future);
    // Bounds the wait first, since get() alone would block for as long as the coroutine hangs.
    ASSERT_EQ(done.wait_for(kavrel::testing::kHangLimit), std::future_status::ready);
    // The JSON text keeps its quotes; a failed step shows its own message here instead.
    EXPECT_EQ(done.get(), "\"pong\"");
    // Opening and using a connection must add no further worker.
    EXPECT_EQ(threads_named("kavrel-wuvm-ipc"), 2);
}

}  // namespace
}  // namespace kavrel::client
