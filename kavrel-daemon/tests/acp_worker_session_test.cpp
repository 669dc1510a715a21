// A worker bound to a session: notifications routed by the worker's own session id, the
// session deletion request, and what the worker's exit does to the session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bus_events.h"
#include "engine/acp/acp_worker.h"
#include "runtime/task.h"
#include "session_bus/session_bus.h"
#include "support/hang_limit.h"
#include "transport/pushers.h"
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
            auto r = co_await worker->call("probe", json::Value());
            CO_ASSERT_OK(r);
        }
        const std::uint64_t after_unknown = co_await events_on(bus);
        EXPECT_GT(after_unknown, 0u);

        co_await worker->set_acp_session_id("agent-chosen");
        {
            auto r = co_await worker->call("probe", json::Value());
            CO_ASSERT_OK(r);
        }
        EXPECT_EQ(co_await events_on(bus), after_unknown);
        {
            auto r = co_await worker->call("probe", json::Value());
            CO_ASSERT_OK(r);
        }
        const std::uint64_t after_matching = co_await events_on(bus);
        EXPECT_GT(after_matching, after_unknown);
        {
            auto r = co_await worker->call("probe", json::Value());
            CO_ASSERT_OK(r);
        }
        EXPECT_GT(co_await events_on(bus), after_matching);

        {
            auto r = co_await worker->request_delete();
            CO_ASSERT_OK(r);
        }
        std::vector<std::string> log = f.log_of(co_await pid_of(*worker));
        CO_ASSERT_TRUE(!(log.empty()));
        EXPECT_EQ(
            log.back(),
            R"({"jsonrpc":"2.0","id":6,"method":"_tolv/session/delete","params":{"sessionId":"agent-chosen"}})");
    });
}

// A session's delete waits for the worker's answer 3 s at most; the worker is asked all the same.
TEST(AcpWorkerSession, DeleteGivesUpOnAWorkerThatNeverAnswers) {
    WorkerFixture f;
    WorkerCommand cmd =
        f.command({"expect initialize", "reply {}", "expect _tolv/session/delete", "hold"});
    f.run([&]() -> asio::awaitable<void> {
        auto worker = co_await bound(cmd, f.home(), new_bus(), true);
        co_await worker->delete_session();
        EXPECT_FALSE(worker->closed->load());
        std::vector<std::string> log = f.log_of(co_await pid_of(*worker));
        CO_ASSERT_TRUE(!log.empty());
        EXPECT_NE(log.back().find("\"method\":\"_tolv/session/delete\""), std::string::npos);
    });
}

std::string delta_for(const std::string& session_id_member, const std::string& text) {
    std::string line = chunk_for(session_id_member);
    return line.replace(line.find(R"("text":"hi")"), 11, R"("text":")" + text + "\"");
}

// A running turn's deltas are read straight from the worker's text; routing is the same as for
// any notification, and a session id with an escape in it names the same session.
TEST(AcpWorkerSession, ARunningTurnsDeltasFollowTheWorkersSessionId) {
    WorkerFixture f;
    WorkerCommand cmd =
        f.command({"expect initialize", "reply {}", "expect probe",
                   delta_for(R"("sessionId":"agent-chosen",)", "a"),
                   delta_for(R"("sessionId":"daemon-id",)", "dropped"),
                   delta_for(R"("sessionId":"agent\u002dchosen",)", "b"), delta_for("", "c"),
                   delta_for(R"("sessionId":7,)", "d"), "send {}", "send ",
                   delta_for(R"("sessionId":"agent-chosen",)", "e"), "reply 1"});
    f.run([&]() -> asio::awaitable<void> {
        auto bus = new_bus();
        EventReceiver events = (co_await bus->attach(std::nullopt, std::nullopt)).events;
        auto worker = co_await bound(cmd, f.home(), bus, false);
        co_await worker->set_acp_session_id("agent-chosen");
        worker->tables->turn_running = true;
        {
            // Its reply comes after the deltas before it are on the bus.
            auto r = co_await worker->call("probe", json::Value());
            CO_ASSERT_OK(r);
        }
        std::vector<std::shared_ptr<const PublishedEvent>> arrived;
        CO_ASSERT_TRUE(events.try_recv_many(arrived, 64) == 0);
        std::string deltas;
        for (const auto& event : arrived) {
            const wire::SessionEventKind got = testing::event_of(event);
            if (auto* delta = std::get_if<wire::event::TextDelta>(&got)) deltas += delta->delta;
        }
        EXPECT_EQ(deltas, "abcde");
    });
}

// A worker that answers "probe" with `deltas` running-turn deltas of `text`, then its reply.
WorkerCommand delta_flood(WorkerFixture& f, long deltas, const std::string& text = "x") {
    return f.command({"expect initialize", "reply {}", "expect probe",
                      "send_many " + std::to_string(deltas) + " " +
                          delta_for("", text).substr(std::string("send ").size()),
                      "reply 1"});
}

// A receiver that never reads falls behind by more than the bus holds; the worker's stream
// slows for it but goes on, and every delta is published.
TEST(AcpWorkerSession, AReceiverThatStopsReadingDoesNotStopARunningTurnsDeltas) {
    constexpr int kDeltas = 20000;
    WorkerFixture f;
    WorkerCommand cmd = delta_flood(f, kDeltas);
    f.run([&]() -> asio::awaitable<void> {
        auto bus = new_bus();
        EventReceiver stalled = (co_await bus->attach(std::nullopt, std::nullopt)).events;
        auto worker = co_await bound(cmd, f.home(), bus, true);
        worker->tables->turn_running = true;
        const std::uint64_t before = co_await events_on(bus);
        {
            auto r = co_await worker->call("probe", json::Value());
            CO_ASSERT_OK(r);
        }
        EXPECT_EQ(co_await events_on(bus), before + kDeltas);
        EXPECT_EQ(bus->unread(), SessionBus::kBroadcastCapacity);
    });
}

// A receiver on a thread of its own, which stands still while the io_context runs on, once it
// is far behind; then it reads on, taking `per_event` over each event.
struct ReceiverPace {
    const char* why;
    std::chrono::milliseconds pause;
    std::chrono::microseconds per_event;
    bool loses;  // it falls behind by more than the bus holds, and the stream goes on
};

// What a receiver far behind costs a running turn's stream: one that stands still, as a loaded
// machine's threads do, and then reads on is waited for and loses nothing; one that reads
// slower than the worker writes is waited for a while, then left behind as the bus leaves any
// slow receiver, rather than pacing the whole session to it.
TEST(AcpWorkerSession, AReceiverFarBehindIsWaitedForWhileItCatchesUp) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const ReceiverPace cases[] = {
        {"stands still for 50 ms, then reads at full speed", milliseconds(50), microseconds(0),
         false},
        {"reads one event a millisecond, far slower than the worker writes", milliseconds(0),
         microseconds(1000), true},
    };
    constexpr long kDeltas = 20000;
    for (const ReceiverPace& c : cases) {
        SCOPED_TRACE(c.why);
        WorkerFixture f;
        WorkerCommand cmd = delta_flood(f, kDeltas);
        long seen = 0;
        long lost = 0;
        std::uint64_t published_events = 0;
        f.run([&]() -> asio::awaitable<void> {
            auto bus = new_bus();
            EventReceiver events = (co_await bus->attach(std::nullopt, std::nullopt)).events;
            auto worker = co_await bound(cmd, f.home(), bus, true);
            worker->tables->turn_running = true;
            const std::uint64_t before = co_await events_on(bus);
            std::atomic<bool> published = false;
            std::thread receiver([&] {
                while (bus->unread() <= SessionBus::kBroadcastCapacity / 2 && !published) {
                    std::this_thread::sleep_for(microseconds(100));
                }
                std::this_thread::sleep_for(c.pause);
                const std::size_t batch = c.per_event.count() > 0 ? 1 : 256;
                std::vector<SharedEvent> arrived;
                while (seen + lost < kDeltas) {
                    arrived.clear();
                    lost += static_cast<long>(events.try_recv_many(arrived, batch));
                    for (const SharedEvent& event : arrived) {
                        if (std::holds_alternative<wire::event::TextDelta>(event_of(event))) ++seen;
                        std::this_thread::sleep_for(c.per_event);
                    }
                    // A slow one has shown what it costs once the stream is through.
                    if (published && (arrived.empty() || c.per_event.count() > 0)) break;
                    if (arrived.empty()) std::this_thread::sleep_for(microseconds(100));
                }
            });
            auto r = co_await worker->call("probe", json::Value());
            published = true;
            receiver.join();
            CO_ASSERT_OK(r);
            published_events = co_await events_on(bus) - before;
        });
        EXPECT_EQ(published_events, kDeltas);
        if (c.loses) {
            EXPECT_GT(lost, 0);
        } else {
            EXPECT_EQ(lost, 0);
            EXPECT_EQ(seen, kDeltas);
        }
    }
}

// The seqs of the "kavrel/daemon/event" lines in a connection's queued texts, in order.
void seqs_of(const std::vector<runtime::OutgoingItem>& texts, std::vector<std::uint64_t>& out) {
    constexpr std::string_view kSeq = "\"seq\":";
    for (const runtime::OutgoingItem& text : texts) {
        std::string_view rest = text.text();
        for (std::size_t at = rest.find(kSeq); at != std::string_view::npos; at = rest.find(kSeq)) {
            rest.remove_prefix(at + kSeq.size());
            std::uint64_t seq = 0;
            const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), seq);
            if (error == std::errc()) out.push_back(seq);
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        }
    }
}

// Keeps `last` at the seq of the newest event the bus has published, reading as fast as it can.
asio::awaitable<void> follow_seqs(EventReceiver events, std::atomic<std::uint64_t>& last) {
    std::vector<SharedEvent> arrived;
    for (;;) {
        auto next = co_await events.recv();
        if (!next) {
            if (next.error().kind == runtime::RecvError::Kind::Lagged) continue;
            co_return;
        }
        arrived.clear();
        arrived.push_back(std::move(*next));
        (void)events.try_recv_many(arrived, SessionBus::kBroadcastCapacity);
        last = arrived.back()->seq;
    }
}

// App clients read a session's events as the fan-out's batches, through their connection's
// queue. One that stands still there, as a loaded machine's client does, until the stream
// stands still for it too, and then reads on, is waited for as a receiver of the bus is, and
// loses nothing of the stream.
TEST(AcpWorkerSession, AnAppClientFarBehindOnTheFanoutIsWaitedForWhileItCatchesUp) {
    constexpr long kDeltas = 12000;
    constexpr std::size_t kText = 4096;
    // Further behind than the fan-out and the client's queue can hold for it.
    constexpr std::uint64_t kBeyondTheHold = 3 * SessionBus::kBroadcastBytes / kText;
    WorkerFixture f;
    WorkerCommand cmd = delta_flood(f, kDeltas, std::string(kText, 'x'));
    std::vector<std::uint64_t> seqs;
    std::uint64_t first = 0;
    std::uint64_t published = 0;
    f.run(
        [&]() -> asio::awaitable<void> {
            auto bus = new_bus();
            auto worker = co_await bound(cmd, f.home(), bus, true);
            worker->tables->turn_running = true;
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            std::atomic<std::uint64_t> newest = 0;
            runtime::TaskHandle<void> follower = runtime::spawn_task(
                executor,
                follow_seqs((co_await bus->attach(std::nullopt, std::nullopt)).events, newest));
            BusAttachment attached = co_await bus->attach(std::nullopt, std::nullopt);
            first = attached.response.snapshot_seq.value_or(0) + 1;
            auto [sender, queue] = OutgoingQueue::make();
            runtime::TaskHandle<void> pusher = runtime::spawn_task(
                executor,
                run_event_pusher(std::move(attached.events), first - 1, sender, attached.fanout));
            std::atomic<bool> caught_up = false;
            std::thread client([&, &queue = queue] {
                using namespace std::chrono;
                const auto deadline = steady_clock::now() + kavrel::testing::kHangLimit;
                std::vector<runtime::OutgoingItem> texts;
                bool stood_still = false;
                while (seqs.empty() || seqs.back() < first + kDeltas - 1) {
                    if (steady_clock::now() > deadline) break;
                    texts.clear();
                    if (!queue.try_recv_all(texts)) {
                        std::this_thread::sleep_for(microseconds(100));
                        continue;
                    }
                    seqs_of(texts, seqs);
                    if (stood_still || seqs.empty()) continue;
                    stood_still = true;
                    std::uint64_t seen = newest;
                    auto since = steady_clock::now();
                    while (newest - seqs.back() < kBeyondTheHold &&
                           steady_clock::now() - since < milliseconds(20)) {
                        std::this_thread::sleep_for(milliseconds(1));
                        if (newest != seen) {
                            seen = newest;
                            since = steady_clock::now();
                        }
                    }
                }
                caught_up = true;
            });
            auto r = co_await worker->call("probe", json::Value());
            asio::steady_timer timer(executor);
            while (!caught_up) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
            client.join();
            pusher.abort();
            follower.abort();
            CO_ASSERT_OK(r);
            published = newest - (first - 1);
        },
        2);
    EXPECT_EQ(published, static_cast<std::uint64_t>(kDeltas));
    ASSERT_FALSE(seqs.empty());
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < seqs.size(); ++i) gaps += seqs[i] != seqs[i - 1] + 1;
    EXPECT_EQ(seqs.front(), first);
    EXPECT_EQ(gaps, 0u) << seqs.size() << " events of " << kDeltas;
    EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kDeltas));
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
        {
            auto r = co_await worker->notify("die", json::Value());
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
        auto prompt = co_await worker->call("session/prompt", json::Value());
        CO_ASSERT_TRUE(!(prompt.ok()));
        EXPECT_EQ(prompt.error(), AcpError::closed());
        EXPECT_TRUE(worker->closed->load());
        EXPECT_EQ(co_await events_on(bus), before);  // no turn_finished of the reader's own
    });
}

// The types of the events the receiver holds, through the first turn_finished.
asio::awaitable<std::vector<std::string>> types_through_turn_end(EventReceiver& events) {
    std::vector<std::string> types;
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return types;
        const wire::SessionEventKind got = testing::event_of(*event);
        types.emplace_back(wire::event_type(got));
        if (std::holds_alternative<wire::event::TurnFinished>(got)) co_return types;
    }
}

// A worker that ends its prompt while its permission question is still open: the question ends
// with the turn, as every client sees and as the worker is told, instead of staying pending
// (which status shows and which keeps the daemon from idling out) for ever.
TEST(AcpWorkerSession, AnApprovalStillPendingWhenItsTurnEndsIsCancelledAndAnswered) {
    WorkerFixture f;
    WorkerCommand cmd = f.command(
        {"expect initialize", "reply {}", "expect session/prompt",
         R"(send {"jsonrpc":"2.0","id":"q","method":"session/request_permission","params":{"toolCall":{"title":"rm"},"options":[{"optionId":"yes","kind":"allow_once"}]}})",
         R"(reply {"stopReason":"end_turn"})"});
    f.run([&]() -> asio::awaitable<void> {
        auto bus = new_bus();
        EventReceiver events = (co_await bus->attach(std::nullopt, std::nullopt)).events;
        auto worker = co_await bound(cmd, f.home(), bus, true);
        std::vector<wire::PromptAttachment> none;
        auto stop = co_await worker->prompt("go", std::move(none), std::nullopt);
        CO_ASSERT_OK(stop);
        EXPECT_EQ(*stop, "end_turn");
        EXPECT_EQ(co_await bus->pending_approval_count(), 0u);
        const std::vector<std::string> expected = {"session_status_changed", "message_committed",
                                                   "approval_requested", "approval_resolved",
                                                   "turn_finished"};
        EXPECT_EQ(co_await types_through_turn_end(events), expected);
        // The answer goes out from the question's own task, after the turn has ended.
        const std::string answer =
            R"({"jsonrpc":"2.0","id":"q","result":{"outcome":{"outcome":"cancelled"}}})";
        const int pid = co_await pid_of(*worker);
        bool answered = false;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 200 && !answered; ++i) {
            std::vector<std::string> log = f.log_of(pid);
            answered = std::find(log.begin(), log.end(), answer) != log.end();
            pause.expires_after(std::chrono::milliseconds(25));
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(answered);
    });
}

// A cancel with no turn running changes nothing of the session: before, it left the session
// aborting for ever, an active turn that kept the daemon from idling out and refused an
// unforced drain. A cancel during a turn shows aborting until that turn ends.
TEST(AcpWorkerSession, CancelWithoutATurnChangesNothingAndAbortingEndsWithItsTurn) {
    WorkerFixture f;
    WorkerCommand cmd =
        f.command({"expect initialize", "reply {}", "note session/cancel", "expect session/prompt",
                   "note session/cancel", R"(reply {"stopReason":"cancelled"})"});
    f.run([&]() -> asio::awaitable<void> {
        auto bus = new_bus();
        auto worker = co_await bound(cmd, f.home(), bus, true);
        const std::uint64_t before = co_await events_on(bus);
        auto idle_cancel = co_await worker->cancel();
        CO_ASSERT_OK(idle_cancel);
        EXPECT_EQ(co_await events_on(bus), before);
        EXPECT_FALSE(co_await bus->is_busy());

        EventReceiver events = (co_await bus->attach(std::nullopt, std::nullopt)).events;
        auto [sender, receiver] = runtime::OneShot<bool>::make();
        std::vector<wire::PromptAttachment> none;
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto turn = runtime::spawn_task(
            executor, worker->prompt("go", std::move(none), std::move(sender)), "turn");
        (void)co_await receiver.recv();
        // Past the start, the cancel either keeps the request from going out or follows it.
        auto turn_cancel = co_await worker->cancel();
        CO_ASSERT_OK(turn_cancel);
        std::vector<std::string> types = co_await types_through_turn_end(events);
        EXPECT_NE(std::find(types.begin(), types.end(), "session_status_changed"), types.end());
        EXPECT_EQ(types.back(), "turn_finished");
        EXPECT_FALSE(co_await bus->is_busy());
        auto stop = co_await turn.join();
        CO_ASSERT_TRUE(stop.ok() && stop->ok());
        EXPECT_EQ(**stop, "cancelled");
    });
}

}  // namespace
}  // namespace kavrel::daemon::testing
