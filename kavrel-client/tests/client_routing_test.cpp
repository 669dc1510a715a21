// The daemon's notifications on a real pipe: events to their session's stream, session-list
// changes to every subscriber, and what the end of the pipe does to both and to requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "client_daemon_side.h"
#include "json/record.h"
#include "support/coroutines.h"

namespace kavrel::client {
namespace {

using namespace testing;
using kavrel::testing::run_bounded;
using Kind = ClientError::Kind;
using Reply = Result<json::Value, ClientError>;

platform::PipeListener listen_on(const asio::any_io_executor& executor) {
    auto listener = platform::PipeListener::create(executor, unique_endpoint());
    EXPECT_TRUE(listener) << listener.error().message();
    return std::move(listener).value();
}

asio::awaitable<Reply> ask(std::shared_ptr<DaemonClient> client, std::string method) {
    co_return co_await client->request(std::move(method), json::Value());
}

std::string event_line(const std::string& session, std::uint64_t seq, const std::string& delta) {
    return R"({"jsonrpc":"2.0","method":"kavrel/daemon/event","params":{"session_id":")" + session +
           R"(","daemon_epoch":"epoch-1","seq":)" + std::to_string(seq) +
           R"(,"timestamp_ms":1700000000000,"event":{"type":"text_delta","delta":")" + delta +
           R"("}}})";
}

std::string sessions_changed_line(const std::string& session, const std::string& change) {
    return R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":{"session_id":")" +
           session + R"(","change":")" + change + R"("}})";
}

std::vector<std::string> events(const std::string& session, std::uint64_t seq,
                                const std::string& delta) {
    return {event_line(session, seq, delta)};
}

// Sends `lines`, then answers a request sent after them: once its reply is back, the reader
// has handled every line before it.
asio::awaitable<void> send_then_sync(Connected& c, std::vector<std::string> lines) {
    auto executor = co_await asio::this_coro::executor;
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\n";
    co_await c.daemon->write(std::move(bytes));
    auto asking = runtime::spawn_task(executor, ask(c.client, "test/sync"));
    std::optional<json::Value> request = co_await c.daemon->next_message();
    EXPECT_TRUE(request);
    if (!request) co_return;
    co_await c.daemon->send_line(reply_line(id_of(*request), "null"));
    auto reply = co_await asking.join();
    EXPECT_TRUE(reply && *reply);
}

// What a stream holds now, as "session:seq:delta" texts; "end" once it has ended.
std::vector<std::string> drain(SessionEventStream& stream) {
    std::vector<std::string> seen;
    for (;;) {
        bool closed = false;
        std::optional<wire::EventEnvelope> envelope = stream.try_recv(closed);
        if (!envelope) {
            if (closed) seen.push_back("end");
            return seen;
        }
        const auto* delta = std::get_if<wire::event::TextDelta>(&envelope->event);
        seen.push_back(envelope->session_id + ":" + std::to_string(envelope->seq) + ":" +
                       (delta ? delta->delta : "?"));
    }
}

std::vector<std::string> drain(SessionsChangedReceiver& receiver) {
    std::vector<std::string> seen;
    for (;;) {
        auto change = receiver.try_recv();
        if (!change) {
            if (change.error().kind != runtime::RecvError::Kind::Empty) {
                seen.push_back(change.error().message());
            }
            return seen;
        }
        seen.push_back((*change)->session_id + ":" + (*change)->change);
    }
}

TEST(ClientRouting, EventsGoToTheirSessionsStreamAndChangesToEverySubscriber) {
    run_bounded([]() -> asio::awaitable<void> {
        auto listener = listen_on(co_await asio::this_coro::executor);
        Connected c = co_await connect_scripted(listener);
        if (!c.client) co_return;

        // Nobody subscribed yet: this change is lost, also for later subscribers.
        std::vector<std::string> unheard{sessions_changed_line("s0", "added")};
        co_await send_then_sync(c, std::move(unheard));

        SessionEventStream s1 = co_await c.client->subscribe_session("s1");
        SessionEventStream s2 = co_await c.client->subscribe_session("s2");
        SessionsChangedReceiver first = c.client->subscribe_sessions_changed();
        SessionsChangedReceiver second = c.client->subscribe_sessions_changed();

        std::vector<std::string> lines{
            event_line("s1", 1, "a"),
            event_line("s9", 1, "nobody listens"),
            sessions_changed_line("s1", "added"),
            event_line("s2", 7, "b"),
            // Skipped: params that are not an envelope, no params, a method that is
            // not a text, a method nobody knows, a change that is not one.
            R"({"method":"kavrel/daemon/event","params":{"session_id":"s1","seq":2}})",
            R"({"method":"kavrel/daemon/event"})",
            R"({"method":["kavrel/daemon/event"],"params":{}})",
            R"({"method":"kavrel/daemon/other","params":{"session_id":"s1"}})",
            R"({"method":"kavrel/daemon/sessions_changed","params":{"session_id":"s3"}})",
            "not json at all",
            event_line("s1", 2, "c") + "\r",
            sessions_changed_line("s1", "removed"),
        };
        co_await send_then_sync(c, std::move(lines));

        EXPECT_EQ(drain(s1), (std::vector<std::string>{"s1:1:a", "s1:2:c"}));
        EXPECT_EQ(drain(s2), (std::vector<std::string>{"s2:7:b"}));
        const std::vector<std::string> changes{"s1:added", "s1:removed"};
        EXPECT_EQ(drain(first), changes);
        EXPECT_EQ(drain(second), changes);
    }());
}

TEST(ClientRouting, SubscribingAgainEndsTheEarlierStream) {
    run_bounded([]() -> asio::awaitable<void> {
        auto listener = listen_on(co_await asio::this_coro::executor);
        Connected c = co_await connect_scripted(listener);
        if (!c.client) co_return;

        SessionEventStream earlier = co_await c.client->subscribe_session("s1");
        co_await send_then_sync(c, events("s1", 1, "a"));
        SessionEventStream later = co_await c.client->subscribe_session("s1");
        co_await send_then_sync(c, events("s1", 2, "b"));

        // What the earlier stream held before it was replaced is still read, then its end.
        EXPECT_EQ(drain(earlier), (std::vector<std::string>{"s1:1:a", "end"}));
        EXPECT_EQ(drain(later), (std::vector<std::string>{"s1:2:b"}));

        // A stream whose receiver went is dropped by the next event, and a new subscription
        // works as before.
        { SessionEventStream gone = std::move(later); }
        co_await send_then_sync(c, events("s1", 3, "c"));
        SessionEventStream again = co_await c.client->subscribe_session("s1");
        co_await send_then_sync(c, events("s1", 4, "d"));
        EXPECT_EQ(drain(again), (std::vector<std::string>{"s1:4:d"}));
    }());
}

TEST(ClientRouting, TheEndOfThePipeFailsEveryWaitingRequestAndEndsEveryStream) {
    run_bounded([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto listener = listen_on(executor);
        Connected c = co_await connect_scripted(listener);
        if (!c.client) co_return;

        SessionEventStream stream = co_await c.client->subscribe_session("s1");
        SessionsChangedReceiver changes = c.client->subscribe_sessions_changed();
        std::vector<runtime::TaskHandle<Reply>> waiting;
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(runtime::spawn_task(executor, ask(c.client, "test/long")));
        }
        auto answered = runtime::spawn_task(executor, ask(c.client, "test/answered"));
        std::int64_t answered_id = -1;
        for (int i = 0; i < 4; ++i) {
            std::optional<json::Value> request = co_await c.daemon->next_message();
            EXPECT_TRUE(request);
            if (!request) co_return;
            if (request->find("method")->as_string() == "test/answered")
                answered_id = id_of(*request);
        }
        // An event, then a reply that has no line feed when the pipe ends.
        co_await c.daemon->write(event_line("s1", 1, "last") + "\n" +
                                 reply_line(answered_id, R"("unterminated")"));
        c.daemon->close();

        auto last = co_await answered.join();
        EXPECT_TRUE(last && *last);
        if (last && *last) {
            EXPECT_EQ(json::to_text(**last), R"("unterminated")");
        }
        for (auto& task : waiting) {
            auto reply = co_await task.join();
            EXPECT_TRUE(reply && !*reply);
            if (!reply || *reply) continue;
            EXPECT_EQ(reply->error().kind, Kind::Rpc);
            EXPECT_EQ(reply->error().code, -32000);
            EXPECT_EQ(reply->error().message(),
                      "daemon RPC error (-32000): daemon connection closed");
        }
        // The stream ends after what it held; the list receiver just gets nothing more.
        std::optional<wire::EventEnvelope> held = co_await stream.recv();
        EXPECT_TRUE(held && held->seq == 1);
        EXPECT_FALSE(co_await stream.recv());
        EXPECT_TRUE(drain(changes).empty());

        // Nothing can answer any more: a new request fails at once instead of waiting forever,
        // and a new subscription is already at its end.
        Reply late = co_await c.client->request("test/late", json::Value());
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_EQ(late.error().kind, Kind::ConnectionClosed);
            EXPECT_EQ(late.error().message(), "daemon connection closed");
        }
        SessionEventStream after = co_await c.client->subscribe_session("s2");
        EXPECT_FALSE(co_await after.recv());
    }());
}

}  // namespace
}  // namespace kavrel::client
