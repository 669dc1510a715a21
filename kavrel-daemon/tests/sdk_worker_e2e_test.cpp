// The real daemon with the SDK worker (tests/sdk_worker) as its python worker, driven through
// the desktop program's client: a session opens on the worker, whose own session id the daemon
// follows, and a prompt streams its events in order, with the approval answered by the client.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "runtime/task.h"
#include "sdk_worker_path.h"
#include "session_harness.h"

namespace kavrel::daemon::testing {
namespace {

// A short line per event: its type and the detail the test checks.
std::string line_of(const wire::EventEnvelope& envelope) {
    namespace ev = wire::event;
    const wire::SessionEventKind& e = envelope.event;
    std::string line(wire::event_type(e));
    if (const auto* d = std::get_if<ev::TextDelta>(&e)) line += " " + d->delta;
    if (const auto* d = std::get_if<ev::ThinkingDelta>(&e)) line += " " + d->delta;
    if (const auto* t = std::get_if<ev::ToolStart>(&e)) line += " " + t->name;
    if (const auto* t = std::get_if<ev::ToolEnd>(&e)) line += " " + t->status;
    if (const auto* a = std::get_if<ev::ApprovalRequested>(&e)) line += " " + a->approval.summary;
    if (const auto* a = std::get_if<ev::ApprovalResolved>(&e)) line += " " + a->decision;
    if (const auto* m = std::get_if<ev::MessageCommitted>(&e))
        line += " " + m->message.role + ": " + m->message.text;
    if (const auto* f = std::get_if<ev::TurnFinished>(&e)) line += " " + f->stop_reason;
    if (const auto* f = std::get_if<ev::Error>(&e)) line += " " + f->message;
    return line;
}

class SdkWorkerDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!sdk_installed()) GTEST_SKIP() << sdk_missing_message();
        daemon.emplace(std::vector<std::string>{"--python-bin", kSdkWorker.string(), "--engine",
                                                "python", "--idle-timeout-secs", "0"});
        record = daemon->discovery();
        ASSERT_TRUE(record.has_value());
    }

    asio::awaitable<std::shared_ptr<DaemonClient>> connect() {
        auto opened = co_await DaemonClient::open(
            client::OpenOptions::from_discovery(*record, daemon->token(), "sdk-e2e"));
        if (!opened) throw std::runtime_error("connect failed: " + opened.error().message());
        co_return std::move(opened).value();
    }

    std::optional<Daemon> daemon;
    std::optional<wire::DaemonDiscovery> record;
};

TEST_F(SdkWorkerDaemon, APromptStreamsInOrderAndTheClientAnswersTheApproval) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        auto prompt = co_await start(client, "kavrel/session/prompt", prompt_params(id, "/ask"));
        // A turn that ends before it asks (say the worker refused the session id) fails here
        // instead of waiting for an approval that never comes.
        std::vector<wire::EventEnvelope> events;
        for (;;) {
            events.push_back(co_await next_event(stream));
            const std::string_view type = wire::event_type(events.back().event);
            if (type == "approval_requested") break;
            if (type == "turn_finished" || type == "error")
                throw std::runtime_error("the turn ended without asking: " +
                                         line_of(events.back()));
        }
        const std::string request_id =
            std::get<wire::event::ApprovalRequested>(events.back().event).approval.request_id;
        (void)co_await ok(client, "kavrel/approval/respond",
                          "{\"session_id\":\"" + id + "\",\"request_id\":\"" + request_id +
                              "\",\"decision\":\"allow-once\"}");
        auto joined = co_await prompt.join();
        if (!joined) throw std::runtime_error("the prompt did not finish");
        EXPECT_EQ(joined->find("stop_reason")->as_string(), "end_turn");
        for (auto& e : co_await events_through(stream, "turn_finished"))
            events.push_back(std::move(e));

        std::vector<std::string> lines;
        for (const wire::EventEnvelope& e : events) {
            // The working folder and options the worker reports arrive as meta updates.
            if (wire::event_type(e.event) != "session_meta_updated") lines.push_back(line_of(e));
        }
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "session_status_changed",
                             "message_committed user: /ask",
                             "thinking_delta thinking about it",
                             "tool_start read_file",
                             R"(approval_requested {"path":"README.md"})",
                             "approval_resolved allow-once",
                             "tool_update",
                             "tool_end completed",
                             "text_delta permission: allow-once",
                             "message_committed assistant: permission: allow-once",
                             "turn_finished end_turn",
                         }));
        for (std::size_t i = 1; i < events.size(); ++i) {
            EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);
        }
    }());
}

TEST_F(SdkWorkerDaemon, CancelReachesTheWorkerWhichEndsItsPromptCancelled) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        auto held = co_await start(client, "kavrel/session/prompt", prompt_params(id, "/hold"));
        // The worker holds once its tool call has ended, so the prompt is with the worker.
        (void)co_await next_of_type(stream, "tool_end");
        json::Value cancelled =
            co_await ok(client, "kavrel/session/cancel", "{\"session_id\":\"" + id + "\"}");
        EXPECT_EQ(json::to_text(cancelled), "{\"cancelled\":true}");
        auto joined = co_await held.join();
        if (!joined) throw std::runtime_error("the prompt did not finish");
        EXPECT_EQ(joined->find("stop_reason")->as_string(), "cancelled");
        wire::EventEnvelope end = co_await next_of_type(stream, "turn_finished");
        EXPECT_EQ(std::get<wire::event::TurnFinished>(end.event).stop_reason, "cancelled");
    }());
}

// The worker offers modes ("default", "plan") and a thinking-level option ("effort") of its own
// and refuses anything else, as a standard agent does. A session asking for "auto" opens (the
// mode stays on the daemon's side), the thinking level reaches the worker under the option's
// own id, and a whole turn runs with both.
TEST_F(SdkWorkerDaemon, ATurnRunsWithAPermissionModeAndAThinkingLevelOnTheAgentsOwnIds) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        std::string id =
            co_await create_session(client, "{\"cwd\":\"/tmp\",\"permission_mode\":\"auto\"}");
        json::Value level = co_await ok(client, "kavrel/session/set_thinking_level",
                                        "{\"session_id\":\"" + id + "\",\"level\":\"high\"}");
        EXPECT_EQ(level.find("level")->as_string(), "high");
        // A level the worker does not offer gets its refusal, passed on.
        ClientError unknown =
            co_await refused(client, "kavrel/session/set_thinking_level",
                             "{\"session_id\":\"" + id + "\",\"level\":\"minimal\"}");
        EXPECT_EQ(unknown.code, -32602) << error_text(unknown);

        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        json::Value answered =
            co_await ok(client, "kavrel/session/prompt", prompt_params(id, "/settings"));
        EXPECT_EQ(answered.find("stop_reason")->as_string(), "end_turn");
        std::vector<std::string> committed;
        for (const wire::EventEnvelope& e : co_await events_through(stream, "turn_finished")) {
            if (wire::event_type(e.event) == "message_committed") committed.push_back(line_of(e));
        }
        EXPECT_EQ(committed, (std::vector<std::string>{
                                 "message_committed user: /settings",
                                 "message_committed assistant: mode default, effort high",
                             }));

        json::Value listed = co_await ok(client, "kavrel/session/list", "null");
        const json::Value& meta = listed.find("sessions")->as_array().at(0);
        EXPECT_EQ(meta.find("permission_mode")->as_string(), "auto");
        EXPECT_EQ(meta.find("thinking_level")->as_string(), "high");
        EXPECT_EQ(json::to_text(*meta.find("thinking_levels")), "[\"low\",\"medium\",\"high\"]");
    }());
}

}  // namespace
}  // namespace kavrel::daemon::testing
