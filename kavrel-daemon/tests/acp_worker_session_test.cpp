// A worker bound to a session: notifications routed by the worker's own session id, the
// session deletion request, and what the worker's exit does to the session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_events.h"
#include "engine/acp/acp_worker.h"
#include "session_bus/session_bus.h"
#include "worker_harness.h"

namespace kavrel::daemon::testing {
namespace {

std::shared_ptr<SessionBus> new_bus() {
    wire::SessionMeta meta;
    meta.session_id = "daemon-id";
    meta.engine = "python";
    return SessionBus::create("epoch", std::move(meta), 2048, 8 << 20);
}

asio::awaitable<std::shared_ptr<AcpWorker>> bound(WorkerCommand cmd, std::filesystem::path home,
                                                  std::shared_ptr<SessionBus> bus, bool known_id) {
    auto spawned = co_await AcpWorker::spawn(std::move(cmd), std::move(home), false);
    if (!spawned) throw std::runtime_error("spawn failed: " + spawned.error().display());
    co_return co_await AcpWorker::bind(std::move(*spawned), "daemon-id", std::move(bus), known_id);
}

std::string chunk_for(const std::string& session_id_member) {
    return R"(send {"jsonrpc":"2.0","method":"session/update","params":{)" + session_id_member +
           R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})";
}

wire::SessionEventKind busy() {
    return wire::event::SessionStatusChanged{wire::SessionStatus::busy};
}

asio::awaitable<std::uint64_t> events_on(std::shared_ptr<SessionBus> bus) {
    co_return (co_await bus->snapshot()).snapshot_seq;
}

TEST(AcpWorkerSession, NotificationsFollowTheWorkersSessionId) {
    WorkerFixture f;
    WorkerCommand cmd = f.command(
        {"expect initialize", "reply {}",
         // The id is not known yet: everything goes to the bus.
         "expect probe", chunk_for(R"("sessionId":"anything",)"), "reply 1",
         // Known as "agent-chosen": other ids are dropped, a missing or odd one is kept.
         "expect probe", chunk_for(R"("sessionId":"daemon-id",)"), "reply 2", "expect probe",
         chunk_for(R"("sessionId":"agent-chosen",)"), "reply 3", "expect probe", chunk_for(""),
         chunk_for(R"("sessionId":7,)"), "reply 4", "expect _tolv/session/delete", "reply {}"});
    f.run([&]() -> asio::awaitable<void> {
        auto bus = new_bus();
        auto worker = co_await bound(cmd, f.home(), bus, false);
        // Each reply follows the notifications before it, which are translated first.
        {
            auto r = co_await AcpWorker::call(*worker, "probe", json::Value());
            CO_ASSERT_OK(r);
        }
        const std::uint64_t after_unknown = co_await events_on(bus);
        EXPECT_GT(after_unknown, 0u);

        co_await AcpWorker::set_acp_session_id(worker, "agent-chosen");
        {
            auto r = co_await AcpWorker::call(*worker, "probe", json::Value());
            CO_ASSERT_OK(r);
        }
        EXPECT_EQ(co_await events_on(bus), after_unknown);
        {
            auto r = co_await AcpWorker::call(*worker, "probe", json::Value());
            CO_ASSERT_OK(r);
        }
        const std::uint64_t after_matching = co_await events_on(bus);
        EXPECT_GT(after_matching, after_unknown);
        {
            auto r = co_await AcpWorker::call(*worker, "probe", json::Value());
            CO_ASSERT_OK(r);
        }
        EXPECT_GT(co_await events_on(bus), after_matching);

        {
            auto r = co_await AcpWorker::delete_session(worker);
            CO_ASSERT_OK(r);
        }
        std::vector<std::string> log = f.log_of(co_await pid_of(*worker));
        CO_ASSERT_TRUE(!(log.empty()));
        EXPECT_EQ(
            log.back(),
            R"({"jsonrpc":"2.0","id":6,"method":"_tolv/session/delete","params":{"sessionId":"agent-chosen"}})");
    });
}

TEST(AcpWorkerSession, ExitOfABusyWorkerWithNothingPendingFinishesTheTurnWithError) {
    WorkerFixture f;
    // The worker dies only once the test says so, by sending "die".
    WorkerCommand cmd = f.command({"expect initialize", "reply {}", "expect die", "exit 0"});
    f.run([&]() -> asio::awaitable<void> {
        auto bus = new_bus();
        co_await bus->publish(busy());
        EventReceiver events = (co_await bus->attach(std::nullopt, std::nullopt)).events;
        auto worker = co_await bound(cmd, f.home(), bus, true);
        json::Object die;
        die.append_new("jsonrpc", "2.0");
        die.append_new("method", "die");
        {
            auto r = co_await AcpWorker::write_message(*worker, json::Value(std::move(die)));
            CO_ASSERT_OK(r);
        }
        for (;;) {
            auto event = co_await events.recv();
            CO_ASSERT_TRUE(event.ok());
            const wire::SessionEventKind got = testing::event_of(*event);
            if (auto* finished = std::get_if<wire::event::TurnFinished>(&got)) {
                EXPECT_EQ(finished->stop_reason, "error");
                break;
            }
        }
        EXPECT_FALSE(co_await bus->is_busy());
    });
}

TEST(AcpWorkerSession, ExitWhileARequestIsPendingLeavesTheTurnToThatRequest) {
    WorkerFixture f;
    WorkerCommand cmd =
        f.command({"expect initialize", "reply {}", "expect session/prompt", "exit 0"});
    f.run([&]() -> asio::awaitable<void> {
        auto bus = new_bus();
        co_await bus->publish(busy());
        auto worker = co_await bound(cmd, f.home(), bus, true);
        const std::uint64_t before = co_await events_on(bus);
        auto prompt = co_await AcpWorker::call(*worker, "session/prompt", json::Value());
        CO_ASSERT_TRUE(!(prompt.ok()));
        EXPECT_EQ(prompt.error(), AcpError::closed());
        EXPECT_TRUE(worker->closed->load());
        EXPECT_EQ(co_await events_on(bus), before);  // no turn_finished of the reader's own
    });
}

}  // namespace
}  // namespace kavrel::daemon::testing
