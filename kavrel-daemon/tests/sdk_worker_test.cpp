// The worker link against a real ACP agent written with the public SDK (tests/sdk_worker): it
// chooses its own session id, streams thinking, text and a tool call, asks for permission and
// honours session/cancel, all in the SDK's own wire forms.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bus_events.h"
#include "engine/acp/acp_worker.h"
#include "sdk_worker_path.h"
#include "session_bus/session_bus.h"
#include "worker_bus_probe.h"
#include "worker_harness.h"

namespace kavrel::daemon::testing {
namespace {

#define SKIP_WITHOUT_SDK() \
    if (!sdk_installed()) GTEST_SKIP() << sdk_missing_message()

WorkerCommand sdk_command() {
    WorkerCommand cmd;
    cmd.program = kSdkWorker.string();
    return cmd;
}

// The approval's payload holds the worker's session id and clock readings; its tool, summary
// and options say enough.
std::string approval_line(const wire::event::ApprovalRequested& asked) {
    std::string line =
        "approval_requested " + asked.approval.tool_name + ": " + asked.approval.summary + " [";
    for (const wire::ApprovalOption& option : asked.approval.options)
        line += option.option_id + "(" + option.kind + ")";
    return line + "]";
}

// The next event of that type on the bus, skipping others.
asio::awaitable<wire::SessionEventKind> next_of_type(EventReceiver& events, std::string_view type) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) throw std::runtime_error("no " + std::string(type) + " on the bus");
        wire::SessionEventKind got = testing::event_of(*event);
        if (wire::event_type(got) == type) co_return got;
    }
}

// The reply's result as compact text, or the error's display.
asio::awaitable<std::string> reply_text(WorkerCall& reply) {
    WorkerReply result = co_await reply.reply();
    if (!result) co_return result.error().display();
    co_return json::to_compact(*result);
}

json::Value prompt_params(const std::string& session_id, const std::string& text) {
    return parse_json(R"({"sessionId":")" + session_id + R"(","prompt":[{"type":"text","text":")" +
                      text + R"("}]})");
}

// Opens a session on the worker the way a standard client does: the worker names the id.
asio::awaitable<std::shared_ptr<AcpWorker>> open_on_sdk_worker(std::filesystem::path home,
                                                               std::shared_ptr<SessionBus> bus,
                                                               std::string& agent_id) {
    auto spawned = co_await AcpWorker::spawn(sdk_command(), home, false);
    if (!spawned) throw std::runtime_error("spawn failed: " + spawned.error().display());
    auto worker = co_await AcpWorker::bind(std::move(*spawned), "daemon-id", bus, false);
    json::Object params;
    params.append_new("cwd", home.string());
    params.append_new("mcpServers", json::Value(json::Array()));
    auto opened = co_await worker->call("session/new", json::Value(std::move(params)));
    if (!opened) throw std::runtime_error("session/new failed: " + opened.error().display());
    const std::string* id = opened->find_string("sessionId");
    if (!id) throw std::runtime_error("session/new gave no sessionId");
    agent_id = *id;
    co_await worker->set_acp_session_id(agent_id);
    // What the prompt turn does before it asks; the translation streams only during a turn.
    worker->tables->turn_running = true;
    co_return worker;
}

TEST(SdkWorker, InitializesAndChoosesItsOwnSessionId) {
    SKIP_WITHOUT_SDK();
    WorkerFixture f;
    BusProbe probe;
    f.run([&]() -> asio::awaitable<void> {
        std::string agent_id;
        auto worker = co_await open_on_sdk_worker(f.home(), probe.bus, agent_id);
        EXPECT_NE(agent_id, "daemon-id");
        EXPECT_TRUE(is_uuid_text(agent_id)) << agent_id;
        EXPECT_EQ(worker->acp_session_id, agent_id);
        // A standard agent refuses an id it did not give out.
        auto refused = co_await worker->call("session/prompt", prompt_params("daemon-id", "hello"));
        CO_ASSERT_TRUE(!refused.ok());
        EXPECT_EQ(refused.error().display(), "ACP error (-32602): Invalid params: unknown session");
    });
}

struct TurnCase {
    std::string prompt;
    std::string decision;  // the user's answer to the permission request, when one comes
    std::string answer;    // the worker's closing text
    bool asks;
};

TEST(SdkWorker, PromptStreamsThinkingToolCallAndTextAndCarriesTheApprovalBack) {
    SKIP_WITHOUT_SDK();
    const std::vector<TurnCase> cases = {
        {"hello", "", "you said: hello", false},
        {"/ask may I", "allow-once", "permission: allow-once", true},
        // A decision word picks the option of that kind.
        {"/ask may I", "reject", "permission: reject-once", true},
        // An approval resolved as cancelled answers the worker with the cancelled outcome.
        {"/ask may I", "cancelled", "permission: cancelled", true},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE(c.prompt + " / " + c.decision);
        WorkerFixture f;
        BusProbe probe;
        std::vector<std::string> lines;
        f.run([&]() -> asio::awaitable<void> {
            std::string agent_id;
            auto worker = co_await open_on_sdk_worker(f.home(), probe.bus, agent_id);
            (void)probe.take();
            EventReceiver events = (co_await probe.bus->attach(std::nullopt, std::nullopt)).events;
            auto reply =
                co_await worker->send_request("session/prompt", prompt_params(agent_id, c.prompt));
            CO_ASSERT_OK(reply);
            std::string asked_line;
            if (c.asks) {
                wire::SessionEventKind asked = co_await next_of_type(events, "approval_requested");
                const auto& approval = std::get<wire::event::ApprovalRequested>(asked);
                asked_line = approval_line(approval);
                EXPECT_TRUE(
                    co_await probe.bus->resolve_approval(approval.approval.request_id, c.decision));
            }
            EXPECT_EQ(co_await reply_text(*reply), R"({"stopReason":"end_turn"})");
            lines = probe.take();
            for (std::string& line : lines) {
                if (line.starts_with(R"({"type":"approval_requested")")) line = asked_line;
            }
        });
        std::vector<std::string> wanted = {
            R"({"type":"thinking_delta","delta":"thinking about it"})",
            R"({"type":"tool_start","tool_call_id":"call-<uuid>","name":"read_file","raw_input":{"path":"README.md"}})",
        };
        if (c.asks) {
            wanted.push_back(
                R"(approval_requested read_file: {"path":"README.md"} [allow-once(allow_once)reject-once(reject_once)])");
            wanted.push_back(
                R"({"type":"approval_resolved","request_id":"perm-<uuid>","decision":")" +
                c.decision + R"("})");
        }
        wanted.push_back(
            R"({"type":"tool_update","tool_call_id":"call-<uuid>","chunk":"file text"})");
        wanted.push_back(
            R"({"type":"tool_end","tool_call_id":"call-<uuid>","status":"completed"})");
        wanted.push_back(R"({"type":"text_delta","delta":")" + c.answer + R"("})");
        EXPECT_EQ(lines, wanted);
    }
}

TEST(SdkWorker, CancelEndsTheRunningPromptWithCancelled) {
    SKIP_WITHOUT_SDK();
    WorkerFixture f;
    BusProbe probe;
    f.run([&]() -> asio::awaitable<void> {
        std::string agent_id;
        auto worker = co_await open_on_sdk_worker(f.home(), probe.bus, agent_id);
        EventReceiver events = (co_await probe.bus->attach(std::nullopt, std::nullopt)).events;
        auto reply =
            co_await worker->send_request("session/prompt", prompt_params(agent_id, "/hold"));
        CO_ASSERT_OK(reply);
        // The worker holds once its tool call has ended.
        (void)co_await next_of_type(events, "tool_end");
        json::Value cancel = parse_json(R"({"sessionId":")" + agent_id + R"("})");
        auto written = co_await worker->notify("session/cancel", std::move(cancel));
        CO_ASSERT_OK(written);
        EXPECT_EQ(co_await reply_text(*reply), R"({"stopReason":"cancelled"})");
    });
}

}  // namespace
}  // namespace kavrel::daemon::testing
