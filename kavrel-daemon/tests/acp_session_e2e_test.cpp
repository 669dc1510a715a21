// ACP sessions end to end: the real daemon starts the fake worker as its Python worker and is
// driven through the desktop program's DaemonClient. Each worker the daemon starts (the warm
// spare first, then its successors) takes the next script of the test, so one daemon can run
// workers that behave differently.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "session_harness.h"
#include "support/environment.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::daemon::testing {
namespace {

using kavrel::testing::TempDir;

#ifndef KAVREL_FAKE_WORKER
#error "KAVREL_FAKE_WORKER names the fake worker program"
#endif

// The second argument is pasted in as raw JSON text and has to bring its own leading comma:
// ,"mode":"auto" after the id s1 gives {"session_id":"s1","mode":"auto"}. Nothing is escaped, so a
// text with quotes in it does not fit.
std::string session_param(const std::string& session_id, const std::string& more = "") {
    return "{\"session_id\":\"" + session_id + "\"" + more + "}";
}

asio::awaitable<ClientError> refused_later(std::shared_ptr<DaemonClient> client, std::string method,
                                           std::string params) {
    co_return co_await refused(std::move(client), std::move(method), std::move(params));
}

// Sends a request that is expected to fail and gives back its task without waiting for the answer,
// so the test can go on reading events and cause the failure. Awaiting finished on the task later
// yields the error.
asio::awaitable<runtime::TaskHandle<ClientError>> start_refused(
    std::shared_ptr<DaemonClient> client, std::string method, std::string params) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return runtime::spawn_task(
        executor, refused_later(client, std::move(method), std::move(params)), "request");
}

// Reads on through the next event of that type, after those already read.
asio::awaitable<void> read_on_through(SessionEventStream& stream,
                                      std::vector<wire::EventEnvelope>& events,
                                      std::string_view last) {
    std::vector<wire::EventEnvelope> rest = co_await events_through(stream, last);
    events.insert(events.end(), rest.begin(), rest.end());
}

// The sequence numbers must run on without a gap or a repeat from the first event held: if that
// one has 7, the third must have 9. The start value itself is not checked, and a list of one event
// or none passes.
void expect_consecutive(const std::vector<wire::EventEnvelope>& events) {
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].seq, events[0].seq + i) << wire::event_type(events[i].event);
    }
}

// Children of the process that exited and were never reaped.
int zombie_children(pid_t parent) {
    int zombies = 0;
    for (int child : kavrel::testing::children_of(parent)) {
        auto stat = kavrel::testing::proc_stat(child);
        // A child that was reaped between the listing and this look has no stat and is not
        // counted.
        if (stat && stat->state == 'Z') ++zombies;
    }
    return zombies;
}

// The descriptors of the process's children, beyond their standard streams, that point at
// something the process itself holds open: descriptors it let leak into them.
std::vector<std::string> leaked_into_children(pid_t parent) {
    std::vector<std::string> own;
    for (int fd : kavrel::testing::open_descriptors(parent)) {
        // Held by target, not by number: the same number in a child can stand for something else.
        // 0 to 2 are left out on both sides, since a child's standard stream is one end of a pipe
        // whose other end the daemon holds, and both ends show the same target.
        if (fd > 2) own.push_back(kavrel::testing::descriptor_target(parent, fd));
    }
    std::vector<std::string> leaked;
    for (int child : kavrel::testing::children_of(parent)) {
        auto stat = kavrel::testing::proc_stat(child);
        if (!stat || stat->state == 'Z') continue;
        for (int fd : kavrel::testing::open_descriptors(child)) {
            if (fd <= 2) continue;
            std::string target = kavrel::testing::descriptor_target(child, fd);
            if (std::find(own.begin(), own.end(), target) != own.end()) leaked.push_back(target);
        }
    }
    return leaked;
}

// The opening of each script: the constructor writes it before the test's own lines. The
// initialize request takes id 1, so session/new has id 2 and the first request after it id 3,
// which the worker_read checks in the tests rely on.
constexpr const char* kStart =
    "expect initialize\n"
    "reply {\"protocolVersion\":1}\n";

// A "session/update" notification line for the fake worker to send; without "sessionId" when
// `session_id` is empty.
std::string update(const std::string& session_id, const std::string& body) {
    // Left out whole rather than sent empty: with no id the params are {"update":b}, and with the
    // id s they are {"sessionId":"s","update":b}.
    const std::string id =
        session_id.empty() ? std::string() : "\"sessionId\":\"" + session_id + "\",";
    return "send {\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{" + id +
           "\"update\":" + body + "}}\n";
}

// A daemon whose Python worker is the fake worker; `scripts` are taken in order by the workers
// it starts. Every line the workers read is logged.
class AcpDaemon {
  public:
    // The order matters: the scripts, the log folder and the environment must be there before the
    // daemon starts, since it may start a worker at once and hands them on to it. The discovery
    // comes last, and started tells whether it gave a record.
    explicit AcpDaemon(const std::vector<std::string>& scripts) {
        std::filesystem::create_directories(scratch_ / "scripts");
        std::filesystem::create_directories(scratch_ / "logs");
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            // Files are numbered from 1 in the order given, so the first script goes to worker-1.
            // The temporary stream closes at the end of the statement, so the text is written out
            // before the next step.
            std::ofstream(scratch_ / "scripts" / ("worker-" + std::to_string(i + 1)))
                << kStart << scripts[i];
        }
        // The daemon hands its environment on to its workers.
        kavrel::testing::ScopedEnv env;
        env.set("FAKE_WORKER_SCRIPT", (scratch_ / "scripts").string());
        env.set("FAKE_WORKER_LOG_DIR", (scratch_ / "logs").string());
        daemon_.emplace(std::vector<std::string>{"--python-bin", KAVREL_FAKE_WORKER,
                                                 "--idle-timeout-secs", "0"});
        record_ = daemon_->discovery();
    }

    // To be asserted first in a test: connect reads the record without checking it.
    bool started() const { return record_.has_value(); }
    pid_t pid() { return daemon_->process().pid(); }

    asio::awaitable<std::shared_ptr<DaemonClient>> connect(std::string name = "acp-e2e") {
        auto opened = co_await DaemonClient::open(
            client::OpenOptions::from_discovery(*record_, daemon_->token(), std::move(name)));
        // Thrown rather than asserted: the ASSERT macros of GoogleTest leave the function with a
        // plain return, which a coroutine cannot contain.
        if (!opened) throw std::runtime_error("connect failed: " + opened.error().message());
        co_return std::move(opened).value();
    }

    // Everything the workers have read so far.
    std::string worker_input() const {
        // Logs are joined in directory order, which is unspecified, so the text shows what was
        // read and not which worker read it first. Within one log the order holds.
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_ / "logs")) {
            std::ifstream log(entry.path());
            all.append(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        }
        return all;
    }
    bool worker_read(const std::string& line) const {
        // The line break pins the end of the line, so a line that goes on after the expected text
        // does not match. The beginning is not pinned.
        return worker_input().find(line + "\n") != std::string::npos;
    }

  private:
    // Declared first so that it is destroyed last: the daemon goes before the folder that its
    // workers log into.
    TempDir scratch_;
    std::optional<kavrel::testing::Daemon> daemon_;
    std::optional<wire::DaemonDiscovery> record_;
};

// One turn from prompt to answer, with a tool call that waits for an approval. The worker answers
// session/new with an id of its own, so the test checks both sides of the translation: clients see
// the daemon's id, and the worker sees worker-own-1.
TEST(AcpSessionE2e, AFullTurnOnAWorkerThatChoseItsOwnSessionId) {
    const std::string own = "worker-own-1";
    const std::string script =
        "expect session/new\n"
        "reply {\"sessionId\":\"" +
        own +
        "\",\"modes\":{\"currentModeId\":\"ask\"},"
        "\"_meta\":{\"tolv/cwd\":\"/worker/cwd\"}}\n"
        "own_session " +
        own +
        "\n"
        "expect session/prompt\n" +
        update(
            own,
            R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Thinking it over"}})") +
        // Another session's update on the same worker is not this session's business.
        update(
            "someone-else",
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"stray"}})") +
        update(
            own,
            R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run echo","status":"pending","rawInput":{"command":"echo hi"}})") +
        "send {\"jsonrpc\":\"2.0\",\"id\":900,\"method\":\"session/request_permission\",\"params\":"
        "{\"sessionId\":\"" +
        own +
        "\",\"toolCall\":{\"toolCallId\":\"t1\",\"title\":\"Run echo\","
        "\"rawInput\":{\"command\":\"echo hi\"}},\"options\":[{\"optionId\":\"allow-once\","
        "\"name\":\"Allow\",\"kind\":\"allow_once\"},{\"optionId\":\"reject-once\",\"name\":"
        "\"Reject\",\"kind\":\"reject_once\"}]}}\n"
        "await_reply 900\n" +
        update(
            own,
            R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"hi"}}]})") +
        update(
            own,
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Echoed hi."}})") +
        "reply {\"stopReason\":\"end_turn\",\"usage\":{\"inputTokens\":120,\"outputTokens\":8,"
        "\"totalTokens\":128}}\n"
        "expect session/prompt\n"
        "reply {}\n";
    AcpDaemon daemon({script});
    ASSERT_TRUE(daemon.started());
    // The closure called in place lives until run_bounded returns, so what the coroutine captured
    // by reference stays valid while it runs.
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        json::Value created = co_await ok(client, "kavrel/session/create",
                                          "{\"cwd\":\"/tmp\",\"engine\":\"python\"}");

        // No worker (the session's, the next spare) holds anything of the daemon's beyond its
        // own three pipes. Polled: a child caught between its fork and its exec still holds
        // what exec will close.
        std::vector<std::string> leaked;
        EXPECT_TRUE(kavrel::testing::eventually([&] {
            leaked = leaked_into_children(daemon.pid());
            return leaked.empty();
        })) << ::testing::PrintToString(leaked);
        const std::string id = created.find("session_id")->as_string();
        EXPECT_NE(id, own);  // the daemon's id stays the session's id for clients
        EXPECT_EQ(created.find("engine")->as_string(), "python");
        SessionEventStream stream;
        json::Value attached = co_await attach(client, stream, id);
        const json::Value* meta = attached.find("snapshot")->find("session_meta");
        // The worker's _meta wins over the /tmp of the request, and its current mode becomes the
        // session's mode.
        EXPECT_EQ(meta->find("cwd")->as_string(), "/worker/cwd");
        EXPECT_EQ(meta->find("permission_mode")->as_string(), "ask");

        // Started, not awaited: the worker holds the turn at await_reply 900 until the approval is
        // answered, so waiting for the reply here would not end.
        auto prompt = co_await start(client, "kavrel/session/prompt", prompt_params(id, "hi"));
        std::vector<wire::EventEnvelope> events =
            co_await events_through(stream, "approval_requested");
        // To be used before read_on_through below: that call appends to events and may move the
        // elements this refers into. The answer copies the request id in time.
        const wire::PendingApproval& approval =
            as<wire::event::ApprovalRequested>(events.back()).approval;
        EXPECT_EQ(approval.tool_name, "Run echo");
        EXPECT_EQ(approval.summary, "{\"command\":\"echo hi\"}");
        const std::string answer = "{\"session_id\":\"" + id + "\",\"request_id\":\"" +
                                   approval.request_id + "\",\"decision\":\"allow-once\"}";
        json::Value claimed = co_await ok(client, "kavrel/approval/respond", answer);
        EXPECT_TRUE(claimed.find("claimed")->as_bool());
        json::Value reply = co_await finished(prompt);
        // The whole reply is compared: it carries the daemon's id, and the usage from the worker's
        // reply is not in it but comes as the turn_usage event.
        EXPECT_EQ(json::to_text(reply),
                  "{\"session_id\":\"" + id + "\",\"stop_reason\":\"end_turn\"}");

        co_await read_on_through(stream, events, "turn_finished");
        // The stray text for someone-else has no event here. The completed tool_call_update gives
        // two, its text as tool_update and the end as tool_end, and after the worker's final reply
        // come turn_usage, the assistant's message_committed and turn_finished.
        EXPECT_EQ(types_of(events),
                  (std::vector<std::string>{
                      "session_status_changed", "message_committed", "thinking_delta", "tool_start",
                      "approval_requested", "approval_resolved", "tool_update", "tool_end",
                      "text_delta", "turn_usage", "message_committed", "turn_finished"}));
        expect_consecutive(events);
        KAVREL_REQUIRE_EQ(events.size(), 12u);
        EXPECT_EQ(as<wire::event::MessageCommitted>(events[1]).message.text, "hi");
        EXPECT_EQ(as<wire::event::ThinkingDelta>(events[2]).delta, "Thinking it over");
        EXPECT_EQ(as<wire::event::ApprovalResolved>(events[5]).decision, "allow-once");
        EXPECT_EQ(as<wire::event::ToolUpdate>(events[6]).chunk, "hi");
        EXPECT_EQ(as<wire::event::TurnUsage>(events[9]).usage.total_tokens, 128u);
        const wire::CommittedMessage& said = as<wire::event::MessageCommitted>(events[10]).message;
        EXPECT_EQ(said.role, "assistant");
        EXPECT_EQ(said.text, "Echoed hi.");
        EXPECT_EQ(said.thinking, std::optional<std::string>("Thinking it over"));

        // The worker got the selected option, and the worker's own id in the prompt.
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"id\":900,\"result\":{\"outcome\":{\"outcome\":\"selected\","
            "\"optionId\":\"allow-once\"}}}"));
        // The prompt method is matched together with its first parameter, so the id is shown to be
        // in the prompt and not just in some other request.
        EXPECT_NE(daemon.worker_input().find("\"method\":\"session/prompt\",\"params\":{"
                                             "\"sessionId\":\"" +
                                             own + "\""),
                  std::string::npos);
        // A second turn: the worker would refuse any other id.
        json::Value again = co_await ok(client, "kavrel/session/prompt", prompt_params(id, "more"));
        // The script's second reply is an empty object: with no stopReason the turn counts as
        // end_turn.
        EXPECT_EQ(again.find("stop_reason")->as_string(), "end_turn");
    }());
}

// Three opens on one daemon, served by the three scripts in turn: a create whose requested mode
// differs from the worker's, a load that replays a stored conversation, and a create the worker
// refuses. The order of the calls below has to follow the order of the scripts.
TEST(AcpSessionE2e, OpeningFollowsTheWorkerAppliesTheRequestedModeAndReportsItsFailure) {
    // The worker lists auto among its modes, so the daemon asks for it with session/set_mode,
    // which the script expects right after session/new.
    const std::string created =
        "expect session/new\n"
        "reply {\"sessionId\":\"own-o\",\"modes\":{\"currentModeId\":\"ask\","
        "\"availableModes\":[{\"id\":\"ask\",\"name\":\"Ask\"},{\"id\":\"auto\",\"name\":\"Auto\"}]"
        "}}\n"
        "own_session own-o\n"
        "expect session/set_mode\n"
        "reply {}\n";
    // The replayed updates carry no session id and come before the reply to session/load, so the
    // messages are there once the load has answered.
    const std::string loaded =
        "expect session/load\n" +
        update(
            "",
            R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"old question"},"_meta":{"isReplay":true}})") +
        update(
            "",
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old answer"},"_meta":{"isReplay":true}})") +
        "reply {}\n";
    // The words on stderr go out before the error, and both must turn up in the message the client
    // gets.
    const std::string refusing =
        "expect session/new\n"
        "stderr worker: cannot open the folder\n"
        "send {\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32000,\"message\":\"no "
        "such folder\"}}\n";
    AcpDaemon daemon({created, loaded, refusing});
    ASSERT_TRUE(daemon.started());
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        // The worker reports "ask"; the requested "auto" is applied under the worker's id.
        const std::string id =
            co_await create_session(client, "{\"cwd\":\"/tmp\",\"permission_mode\":\"auto\"}");
        // Id 3 shows that nothing was asked between session/new and the mode change.
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/set_mode\",\"params\":{"
            "\"sessionId\":\"own-o\",\"modeId\":\"auto\"}}"));
        // The worker is told the daemon's id and the automatic mode in _meta, although it goes on
        // under own-o.
        EXPECT_NE(daemon.worker_input().find("\"_meta\":{\"sessionId\":\"" + id +
                                             "\",\"autoMode\":true}"),
                  std::string::npos);
        json::Value listed = co_await ok(client, "kavrel/session/list", "null");
        EXPECT_EQ(listed.find("sessions")->as_array().at(0).find("permission_mode")->as_string(),
                  "auto");

        // A load replays the stored conversation into committed messages.
        json::Value load = co_await ok(client, "kavrel/session/load",
                                       "{\"session_id\":\"stored-1\",\"cwd\":\"/tmp\"}");
        EXPECT_FALSE(load.find("already_open")->as_bool());
        EXPECT_NE(daemon.worker_input().find(
                      "\"method\":\"session/load\",\"params\":{\"sessionId\":\"stored-1\""),
                  std::string::npos);
        SessionEventStream stream;
        json::Value attached = co_await attach(client, stream, "stored-1");
        const json::Array& messages =
            attached.find("snapshot")->find("committed_messages")->as_array();
        // Two replayed chunks become two messages, in the order they were sent; the count is
        // checked before the indexes.
        KAVREL_REQUIRE_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].find("text")->as_string(), "old question");
        EXPECT_EQ(messages[1].find("text")->as_string(), "old answer");

        // A refused open names the worker and its last words, and registers nothing.
        ClientError refused_open = co_await refused(client, "kavrel/session/create",
                                                    "{\"cwd\":\"/nowhere\",\"session_id\":\"x\"}");
        EXPECT_EQ(refused_open.code, -32050);
        // Built from three parts: the program that was started, the worker's error with its code
        // in brackets, and at the end what the worker wrote to stderr.
        EXPECT_EQ(refused_open.rpc_message,
                  "failed to spawn the ACP worker: " + std::string(KAVREL_FAKE_WORKER) +
                      " (ACP error (-32000): no such folder): worker: cannot open the folder");
        // Mode names are matched with their case: auto was taken above and Auto is refused, with
        // the invalid-params code -32602 and not the -32050 of a failed worker.
        ClientError bad_mode = co_await refused(client, "kavrel/session/create",
                                                "{\"cwd\":\"/tmp\",\"permission_mode\":\"Auto\"}");
        EXPECT_EQ(error_text(bad_mode),
                  "{\"code\":-32602,\"message\":\"ACP error (-32602): unknown permission mode: "
                  "Auto\"}");
        listed = co_await ok(client, "kavrel/session/list", "null");
        // The first create and the load; neither refused create left an entry.
        EXPECT_EQ(listed.find("sessions")->as_array().size(), 2u);
    }());
}

// The worker dies while a prompt, an approval and a side question are open. Each of the three must
// be settled: both requests fail with the same error, the approval is resolved as cancelled, and
// turn_finished still closes the row of events.
TEST(AcpSessionE2e, AWorkerThatCrashesMidTurnEndsTheTurnAndLeavesNoZombie) {
    const std::string script =
        "expect session/new\n"
        "reply {}\n"
        "expect session/prompt\n" +
        update(
            "",
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Half an answer"}})") +
        "send {\"jsonrpc\":\"2.0\",\"id\":901,\"method\":\"session/request_permission\",\"params\":"
        "{\"toolCall\":{\"toolCallId\":\"t9\",\"title\":\"rm\"},\"options\":[{\"optionId\":\"ok\","
        "\"kind\":\"allow_once\"}]}}\n"
        // The side question is the cue to die with the approval still pending.
        "expect _tolv/session/btw\n"
        "stderr worker: giving up\n"
        "exit 1\n";
    AcpDaemon daemon({script});
    ASSERT_TRUE(daemon.started());
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        const std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        // Started as a request expected to fail, because its failure comes once the worker has
        // died further down.
        auto prompt =
            co_await start_refused(client, "kavrel/session/prompt", prompt_params(id, "go"));
        std::vector<wire::EventEnvelope> events =
            co_await events_through(stream, "approval_requested");
        // A copy, since read_on_through appends to events below and a reference into them could
        // dangle.
        const std::string request_id =
            as<wire::event::ApprovalRequested>(events.back()).approval.request_id;

        ClientError btw = co_await refused(
            client, "kavrel/session/btw",
            session_param(id, ",\"btw_id\":\"b1\",\"text\":\"why?\",\"history\":[]"));
        // The worker exits on reading this question, so the question itself gets no reply and
        // fails along with the prompt.
        EXPECT_EQ(error_text(btw),
                  "{\"code\":-32050,\"message\":\"ACP worker closed unexpectedly\"}");
        ClientError failed = co_await finished(prompt);
        EXPECT_EQ(error_text(failed),
                  "{\"code\":-32050,\"message\":\"ACP worker closed unexpectedly\"}");

        co_await read_on_through(stream, events, "turn_finished");
        // The approval is resolved before the error and the end of the turn, so a client is not
        // left with a question that nobody can answer. The half answer stays a text_delta: no
        // assistant message is committed for it.
        EXPECT_EQ(types_of(events),
                  (std::vector<std::string>{"session_status_changed", "message_committed",
                                            "text_delta", "approval_requested", "approval_resolved",
                                            "error", "turn_finished"}));
        expect_consecutive(events);
        KAVREL_REQUIRE_EQ(events.size(), 7u);
        EXPECT_EQ(as<wire::event::ApprovalResolved>(events[4]).request_id, request_id);
        EXPECT_EQ(as<wire::event::ApprovalResolved>(events[4]).decision, "cancelled");
        EXPECT_EQ(as<wire::event::Error>(events[5]).message, "ACP worker closed unexpectedly");
        EXPECT_EQ(as<wire::event::TurnFinished>(events[6]).stop_reason, "error");

        json::Value listed = co_await ok(client, "kavrel/session/list", "null");
        const json::Value& meta = listed.find("sessions")->as_array().at(0);
        // A failed turn does not block the session: it is idle again and keeps the reason in
        // last_error.
        EXPECT_EQ(meta.find("status")->as_string(), "idle");
        EXPECT_EQ(meta.find("last_error")->as_string(), "ACP worker closed unexpectedly");
        json::Value status = co_await ok(client, "kavrel/daemon/status", "null");
        EXPECT_EQ(status.find("pending_approvals")->as_u64(), 0u);
        EXPECT_EQ(status.find("active_turns")->as_u64(), 0u);

        // The session stays open; its next turn fails the same way at once.
        ClientError next =
            co_await refused(client, "kavrel/session/prompt", prompt_params(id, "again"));
        EXPECT_EQ(error_text(next),
                  "{\"code\":-32050,\"message\":\"ACP worker closed unexpectedly\"}");
        // Polled because the daemon may reap the worker after the last answer has gone out.
        EXPECT_TRUE(
            kavrel::testing::eventually([&] { return zombie_children(daemon.pid()) == 0; }));
    }());
}

// The cancel goes in under the daemon's id and must reach the worker under worker-own-c. The
// worker then sends an abort notice as ordinary text and replies cancelled, and the committed
// message must hold the answer without the notice.
TEST(AcpSessionE2e, CancelMidTurnReachesTheWorkerUnderItsOwnIdAndTrimsTheAbortNotice) {
    const std::string own = "worker-own-c";
    const std::string script =
        "expect session/new\n"
        "reply {\"sessionId\":\"" +
        own +
        "\",\"modes\":{\"currentModeId\":\"ask\",\"availableModes\":[{\"id\":\"ask\"},{\"id\":"
        "\"auto\"}]}}\n"
        "own_session " +
        own +
        "\n"
        "expect session/prompt\n" +
        update(
            own,
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Partial answer"}})") +
        "note session/cancel\n" +
        update(
            own,
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\x5cn\x5cnError: Operation aborted\x5cn"}})") +
        "reply {\"stopReason\":\"cancelled\"}\n";
    AcpDaemon daemon({script});
    ASSERT_TRUE(daemon.started());
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        const std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        auto prompt = co_await start(client, "kavrel/session/prompt", prompt_params(id, "long"));
        // Waits for the first text so that the cancel meets a running turn with part of an answer
        // in it.
        std::vector<wire::EventEnvelope> events = co_await events_through(stream, "text_delta");
        (void)co_await ok(client, "kavrel/session/cancel", session_param(id));
        json::Value reply = co_await finished(prompt);
        // A cancelled prompt is a success with its own stop reason, not an error.
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "cancelled");

        co_await read_on_through(stream, events, "turn_finished");
        // The second status change is the move to aborting. It stands between the two texts
        // because the worker sends the notice after it has read session/cancel. The notice still
        // goes out as a text_delta; it is the committed message that is trimmed.
        EXPECT_EQ(types_of(events),
                  (std::vector<std::string>{"session_status_changed", "message_committed",
                                            "text_delta", "session_status_changed", "text_delta",
                                            "message_committed", "turn_finished"}));
        expect_consecutive(events);
        KAVREL_REQUIRE_EQ(events.size(), 7u);
        EXPECT_EQ(as<wire::event::SessionStatusChanged>(events[3]).status,
                  wire::SessionStatus::aborting);
        EXPECT_EQ(as<wire::event::MessageCommitted>(events[5]).message.text, "Partial answer");
        EXPECT_EQ(as<wire::event::TurnFinished>(events[6]).stop_reason, "cancelled");
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"" +
            own + "\"}}"));
    }());
}

// One worker sends updates without pause while a turn runs in a second session. The turn must
// finish with its events complete and in order, and closing the flooded session must end its
// worker. The first create gets the flooder, the second the calm script.
TEST(AcpSessionE2e, AWorkerFloodingUpdatesDoesNotStallAnotherSession) {
    const std::string flooder =
        "expect session/new\n"
        "reply {\"sessionId\":\"flood-1\"}\n"
        "flood_line {\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":"
        "\"flood-1\",\"update\":{\"sessionUpdate\":\"usage_update\",\"used\":5,\"size\":100}}}\n";
    const std::string calm =
        "expect session/new\n"
        "reply {}\n"
        "expect session/prompt\n" +
        update(
            "",
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"calm"}})") +
        "reply {\"stopReason\":\"end_turn\"}\n";
    AcpDaemon daemon({flooder, calm});
    ASSERT_TRUE(daemon.started());
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        const std::string flooded = co_await create_session(client);
        // Another client follows the flood, so its events are pushed while the calm turn runs.
        auto watcher = co_await daemon.connect("watcher");
        SessionEventStream flood_stream;
        (void)co_await attach(watcher, flood_stream, flooded);
        (void)co_await next_of_type(flood_stream, "context_usage_updated");

        const std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        json::Value reply =
            co_await ok(client, "kavrel/session/prompt", prompt_params(id, "hello"));
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "end_turn");
        // The stream was attached before the prompt, so the turn's events are still there to be
        // read after its reply.
        std::vector<wire::EventEnvelope> events = co_await events_through(stream, "turn_finished");
        EXPECT_EQ(types_of(events),
                  (std::vector<std::string>{"session_status_changed", "message_committed",
                                            "text_delta", "message_committed", "turn_finished"}));
        expect_consecutive(events);
        // Still flooding; closing the session ends its worker.
        (void)co_await next_of_type(flood_stream, "context_usage_updated");
        json::Value closed = co_await ok(client, "kavrel/session/close", session_param(flooded));
        EXPECT_TRUE(closed.find("closed")->as_bool());
        EXPECT_TRUE(
            kavrel::testing::eventually([&] { return zombie_children(daemon.pid()) == 0; }));
    }());
}

// Drives one worker through a fixed row of settings requests, some refused and some accepted. A
// refusal must reach the client with the worker's code and text and leave the setting as it was;
// an accepted value must show in the session list.
TEST(AcpSessionE2e, SettingsChangesReachTheWorkerAndItsErrorsPassThrough) {
    const std::string own = "worker-own-s";
    auto error_reply = [](int code, const std::string& message) {
        return "send {\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":" + std::to_string(code) +
               ",\"message\":\"" + message + "\"}}\n";
    };
    // The expected requests stand in the order the test sends them: six for the rows of cases,
    // then steer and delete. Moving a row means moving its lines here.
    const std::string script =
        "expect session/new\n"
        "reply {\"sessionId\":\"" +
        own +
        "\",\"modes\":{\"currentModeId\":\"ask\",\"availableModes\":[{\"id\":\"ask\"},{\"id\":"
        "\"auto\"}]}}\n"
        "own_session " +
        own +
        "\n"
        "expect session/set_mode\n" +
        error_reply(-32042, "mode switching is off") +
        "expect session/set_mode\n"
        "reply {}\n"
        "expect session/set_config_option\n" +
        error_reply(-32043, "unknown model gpt-x") +
        "expect session/set_config_option\n"
        "reply {}\n"
        "expect session/set_config_option\n"
        "reply {}\n"
        "expect _tolv/session/context\n" +
        error_reply(-32601, "no such method") +
        "expect _tolv/session/steer\n"
        "reply {\"queued\":true}\n"
        "expect _tolv/session/delete\n"
        "reply {}\n";
    AcpDaemon daemon({script});
    ASSERT_TRUE(daemon.started());
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        const std::string id = co_await create_session(client);
        struct Case {
            std::string method;
            std::string params;
            std::string error;  // empty: succeeds
        };
        // The rows depend on their order, as each uses up the next request of the script. Errors
        // pass through as they are, apart from the one for context, which keeps the code -32601
        // and gets a sentence of the daemon's before the worker's text.
        const Case cases[] = {
            {"kavrel/session/set_permission_mode", session_param(id, ",\"mode\":\"auto\""),
             "{\"code\":-32042,\"message\":\"mode switching is off\"}"},
            {"kavrel/session/set_permission_mode", session_param(id, ",\"mode\":\"auto\""), ""},
            {"kavrel/session/set_model", session_param(id, ",\"model\":\"gpt-x\""),
             "{\"code\":-32043,\"message\":\"unknown model gpt-x\"}"},
            {"kavrel/session/set_model", session_param(id, ",\"model\":\"big\""), ""},
            {"kavrel/session/set_thinking_level", session_param(id, ",\"level\":\"high\""), ""},
            {"kavrel/session/context", session_param(id),
             "{\"code\":-32601,\"message\":\"this agent does not report its context part by "
             "part: no such method\"}"},
        };
        for (const Case& c : cases) {
            // Sent with request itself, since a row may expect either outcome. A wrong one is
            // noted and the loop goes on, so the later rows still meet their part of the script.
            auto reply = co_await client->request(c.method, parse_json(c.params));
            if (c.error.empty()) {
                if (!reply) ADD_FAILURE() << c.method << ": " << reply.error().message();
            } else if (reply) {
                ADD_FAILURE() << c.method << " succeeded: " << json::to_text(*reply);
            } else {
                EXPECT_EQ(error_text(reply.error()), c.error) << c.method;
            }
        }
        json::Value listed = co_await ok(client, "kavrel/session/list", "null");
        const json::Value& meta = listed.find("sessions")->as_array().at(0);
        // The mode comes from the second try, as the first was refused, and the model from the
        // accepted request: the refused gpt-x left no trace.
        EXPECT_EQ(meta.find("permission_mode")->as_string(), "auto");
        EXPECT_EQ(meta.find("model")->as_string(), "big");
        EXPECT_EQ(meta.find("thinking_level")->as_string(), "high");

        json::Value steered = co_await ok(
            client, "kavrel/session/steer",
            session_param(id, ",\"steer_id\":\"s1\",\"text\":\"go left\",\"attachments\":[]"));
        EXPECT_EQ(json::to_text(steered), "{\"queued\":true,\"steer_id\":\"s1\"}");
        // Id 4 is the second set_mode; the refused one before it had 3.
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"session/set_mode\",\"params\":{"
            "\"sessionId\":\"" +
            own + "\",\"modeId\":\"auto\"}}"));

        json::Value deleted = co_await ok(client, "kavrel/session/delete", session_param(id));
        EXPECT_TRUE(deleted.find("deleted")->as_bool());
        // The ids count on without a gap: 3 and 4 for the mode, 5 to 7 for the options, 8 for
        // context, 9 for steer, 10 for delete. A request added before this point shifts the
        // number.
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"_tolv/session/delete\",\"params\":{"
            "\"sessionId\":\"" +
            own + "\"}}"));
    }());
}

// A standard agent names its modes and options itself and refuses anything else. The daemon
// asks it only for a mode it listed, keeping any other on its own side, and asks for a setting
// under the id of the option it recognised by category.
TEST(AcpSessionE2e, AStandardAgentIsAskedOnlyForItsOwnModesAndUnderItsOwnOptionIds) {
    const std::string own = "agent-own-m";
    // The options have the ids llm and reasoning, while model and thought_level appear as their
    // categories, so the daemon has to look the id up. The two set_config_option lines answer the
    // thinking level first and then the model.
    const std::string script =
        "expect session/new\n"
        "reply {\"sessionId\":\"" +
        own +
        "\","
        "\"modes\":{\"currentModeId\":\"default\",\"availableModes\":["
        "{\"id\":\"default\",\"name\":\"Default\"},{\"id\":\"plan\",\"name\":\"Plan\"}]},"
        "\"configOptions\":["
        "{\"id\":\"llm\",\"category\":\"model\",\"currentValue\":\"small\","
        "\"options\":[{\"value\":\"small\"},{\"value\":\"big\"}]},"
        "{\"id\":\"reasoning\",\"category\":\"thought_level\",\"currentValue\":\"low\","
        "\"options\":[{\"value\":\"low\"},{\"value\":\"high\"}]}]}\n"
        "own_session " +
        own +
        "\n"
        "refuse session/set_mode\n"
        "expect session/set_config_option\n"
        "reply {}\n"
        "expect session/set_config_option\n"
        "reply {}\n";
    AcpDaemon daemon({script});
    ASSERT_TRUE(daemon.started());
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        // Before, "auto" went to the agent as session/set_mode, which it refused: no session.
        const std::string id =
            co_await create_session(client, "{\"cwd\":\"/tmp\",\"permission_mode\":\"auto\"}");
        json::Value mode = co_await ok(client, "kavrel/session/set_permission_mode",
                                       session_param(id, ",\"mode\":\"ask\""));
        // The agent lists default and plan, not ask, so the daemon answers by itself and records
        // the mode.
        EXPECT_EQ(mode.find("mode")->as_string(), "ask");
        (void)co_await ok(client, "kavrel/session/set_thinking_level",
                          session_param(id, ",\"level\":\"high\""));
        (void)co_await ok(client, "kavrel/session/set_model",
                          session_param(id, ",\"model\":\"big\""));
        // Covers both mode changes, the auto at the create and the ask after it.
        EXPECT_EQ(daemon.worker_input().find("session/set_mode"), std::string::npos);
        // Id 3, directly after session/new: neither mode change used up a request.
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/set_config_option\",\"params\":{"
            "\"sessionId\":\"" +
            own + "\",\"configId\":\"reasoning\",\"value\":\"high\"}}"));
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"session/set_config_option\",\"params\":{"
            "\"sessionId\":\"" +
            own + "\",\"configId\":\"llm\",\"value\":\"big\"}}"));
        json::Value listed = co_await ok(client, "kavrel/session/list", "null");
        const json::Value& meta = listed.find("sessions")->as_array().at(0);
        EXPECT_EQ(meta.find("permission_mode")->as_string(), "ask");
        EXPECT_EQ(meta.find("model")->as_string(), "big");
        EXPECT_EQ(meta.find("thinking_level")->as_string(), "high");
    }());
}

// Reads the daemon-wide count, not that of one session. The value is taken without a check, so the
// status must hold active_turns as a number.
asio::awaitable<std::uint64_t> active_turns(std::shared_ptr<DaemonClient> client) {
    json::Value status = co_await ok(client, "kavrel/daemon/status", "null");
    co_return *status.find("active_turns")->if_u64();
}

// Closing a session whose turn runs cancels the turn (a closed session should not go on
// working unseen), and the turn counts as activity until it has really ended. Before, it
// stopped counting at the close, so an unforced drain took the daemon down mid-turn.
TEST(AcpSessionE2e, ClosingASessionCancelsItsTurnWhichCountsAsActivityUntilItEnds) {
    // The pause after session/cancel keeps the turn alive for a while after the close. The count
    // of 1 and the refused drain below have to fall into that pause; with an immediate reply they
    // would race the end of the turn.
    const std::string script =
        "expect session/new\n"
        "reply {\"sessionId\":\"own-c\"}\n"
        "own_session own-c\n"
        "expect session/prompt\n"
        "note session/cancel\n"
        "sleep 500\n"
        "reply {\"stopReason\":\"cancelled\"}\n";
    AcpDaemon daemon({script});
    ASSERT_TRUE(daemon.started());
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        const std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        // Started so that the close can come in mid-turn; the status event awaited next shows that
        // the turn has begun.
        auto prompt = co_await start(client, "kavrel/session/prompt", prompt_params(id, "work"));
        (void)co_await next_of_type(stream, "session_status_changed");

        json::Value closed = co_await ok(client, "kavrel/session/close", session_param(id));
        EXPECT_TRUE(closed.find("closed")->as_bool());
        // The session is closed but the worker has not yet replied, so its turn still counts.
        EXPECT_EQ(co_await active_turns(client), 1u);
        json::Value drain = co_await ok(client, "kavrel/daemon/drain_and_restart", "{}");
        // Not forced, so the drain gives way to the running turn and the daemon stays up for the
        // calls below.
        EXPECT_FALSE(drain.find("drained")->as_bool());

        json::Value answered = co_await finished(prompt);
        // The prompt still gets its answer after its session was closed, and once it has, the
        // count below is back at 0.
        EXPECT_EQ(answered.find("stop_reason")->as_string(), "cancelled");
        EXPECT_TRUE(daemon.worker_read(
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":"
            "\"own-c\"}}"));
        EXPECT_EQ(co_await active_turns(client), 0u);
    }());
}

}  // namespace
}  // namespace kavrel::daemon::testing
