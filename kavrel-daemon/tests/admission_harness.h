/*
 * Drives JSON-RPC text through a peer and an AppHandler on a test runtime and reads the replies
 * from the receiving end of the outgoing queue. Peer and handler are made anew for each message,
 * while the daemon state and the connection record live as long as the fixture keeps them, so
 * authentication and scope carry over from one message to the next. The scripted services note
 * their calls as lines of text and answer with fixed values or with an error set by the test. They
 * are not installed by default: a test that needs one installs it before sending. Small helpers at
 * the end reduce a reply to text or a code for comparison.
 */
#pragma once

// A real daemon state on a temporary home, a real connection record and outgoing queue, and
// scripted session and workspace services, for driving the connection's handler in-process.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "rpc/peer.h"
#include "runtime/oneshot.h"
#include "session/service.h"
#include "state/daemon_state.h"
#include "support/coroutines.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "transport/admission.h"
#include "transport/connection_state.h"
#include "workspace/service.h"

namespace kavrel::daemon::testing {

namespace asio = boost::asio;

// 64 hex digits. Tests derive wrong tokens from it by changing or cutting single characters, and
// it needs no JSON escaping, which handshake below relies on.
inline constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kEpoch = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// A session service that answers from what the test put in, and writes down each call as
// "operation arg1 arg2 ...".
class ScriptedSessions : public SessionService {
  public:
    // Guards calls, and inside the operations also approvals, attachable and prompt_gate. The
    // error member is read without it, so a test should set that before it sends a message. The
    // mutex is not recursive: record takes it, so an operation records first and locks afterwards.
    std::mutex mutex;
    std::vector<std::string> calls;
    // session id -> request id -> approval
    std::map<std::string, std::map<std::string, wire::PendingApproval>> approvals;
    // This reaches the operations that return a SessionResult. Those with a plain awaitable, such
    // as list, close, history, attach and the approval lookups, have no error to return and ignore
    // it.
    std::optional<rpc::RpcError> error;  // answered by every fallible operation when set
    // A prompt waits for this gate when it is armed.
    std::optional<runtime::OneShot<std::monostate>::Receiver> prompt_gate;
    // Keyed by session id. An entry serves one attach and is then gone.
    std::map<std::string, BusAttachment> attachable;  // taken by attach

    // Returns a copy made under the lock, so a test can compare it while an operation is still
    // adding calls.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // Must not be called with the mutex held, because locking a std::mutex twice on one thread is
    // undefined.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    template <class T>
    Result<T, rpc::RpcError> answer(T value) {
        // The set error wins over the value. Operations record before they come here, so a call
        // that fails still appears in calls.
        if (error) return fail(*error);
        return value;
    }

    SessionResult<wire::CreateSessionResponse> session_create(
        State, wire::CreateSessionRequest request) override {
        // An absent optional is written as "-", here and in the other operations: cwd /w without a
        // mode gives "create /w -". A test can thus tell an omitted argument from an empty one.
        record("create " + request.cwd + " " + request.permission_mode.value_or("-"));
        co_return answer(wire::CreateSessionResponse{"s-new", std::string(kEpoch), "mock"});
    }
    asio::awaitable<std::vector<wire::SessionMeta>> session_list(State) override {
        record("list");
        co_return std::vector<wire::SessionMeta>{};
    }
    asio::awaitable<bool> session_close(State, std::string id) override {
        record("close " + id);
        co_return true;
    }
    SessionResult<bool> session_delete(State, std::string id) override {
        record("delete " + id);
        co_return answer(false);
    }
    SessionResult<wire::LoadSessionResponse> session_load(
        State, wire::LoadSessionRequest request) override {
        record("load " + request.session_id + " " + request.permission_mode.value_or("-"));
        co_return answer(
            wire::LoadSessionResponse{request.session_id, std::string(kEpoch), "mock", "/w", true});
    }
    asio::awaitable<std::vector<wire::PersistedSessionSummary>> session_history(
        State, std::optional<std::string> cwd, std::optional<std::uint64_t> limit) override {
        // The test is for presence, not for the number: a limit of 0 is recorded as "0" and a
        // missing one as "-". Without cwd and with limit 20 the line reads "history - 20".
        record("history " + cwd.value_or("-") + " " +
               (limit ? std::to_string(*limit) : std::string("-")));
        co_return std::vector<wire::PersistedSessionSummary>{};
    }
    SessionResult<wire::HistoryPageResponse> session_history_page(
        State, wire::HistoryPageRequest request) override {
        record("history_page " + request.session_id);
        co_return answer(wire::HistoryPageResponse{});
    }
    SessionResult<std::string> session_prompt(State, std::string id, std::string text,
                                              std::vector<wire::PromptAttachment>) override {
        // Recorded before the wait below, so a test can see that a prompt has started while it is
        // still held back. The attachments are left out of the line.
        record("prompt " + id + " " + text);
        std::optional<runtime::OneShot<std::monostate>::Receiver> gate;
        {
            std::lock_guard lock(mutex);
            // The gate is moved out under the lock, and the lock ends before the await. Holding it
            // across the suspension would block the other operations, and the coroutine might
            // resume on a different thread than the one that locked. The reset is needed because a
            // moved-from optional still counts as set. One armed gate therefore holds one prompt;
            // the next runs straight through.
            gate = std::move(prompt_gate);
            prompt_gate.reset();
        }
        // The result is dropped, so the prompt goes on to its answer however the wait ended.
        if (gate) (void)co_await gate->recv();
        co_return answer(std::string("end_turn"));
    }
    SessionResult<void> session_cancel(State, std::string id) override {
        record("cancel " + id);
        // answer needs a value to wrap and there is none for void, so the error is checked by
        // hand.
        if (error) co_return fail(*error);
        co_return Result<void, rpc::RpcError>{};
    }
    SessionResult<std::string> session_compact(State, std::string id,
                                               std::optional<std::string> instructions) override {
        record("compact " + id + " " + instructions.value_or("-"));
        co_return answer(std::string("compacted"));
    }
    SessionResult<json::Value> session_context(State, std::string id,
                                               std::optional<std::string> count) override {
        record("context " + id + " " + count.value_or("-"));
        json::Object report;
        report.append_new("sessionId", json::Value(id));
        co_return answer(json::Value(std::move(report)));
    }
    SessionResult<wire::SteerResponse> session_steer(State, std::string id, std::string steer_id,
                                                     std::string text,
                                                     std::vector<wire::PromptAttachment>) override {
        record("steer " + id + " " + steer_id + " " + text);
        co_return answer(wire::SteerResponse{true, steer_id, std::nullopt});
    }
    SessionResult<wire::BtwResponse> session_btw(State, std::string id, std::string btw_id,
                                                 std::string text,
                                                 std::vector<json::Value> history) override {
        // Records how many history entries arrived, not their content: two entries give "btw s b
        // text 2" for session s and id b.
        record("btw " + id + " " + btw_id + " " + text + " " + std::to_string(history.size()));
        co_return answer(wire::BtwResponse{btw_id, "answer", "end_turn", std::nullopt});
    }
    SessionResult<bool> session_btw_cancel(State, std::string id, std::string btw_id) override {
        // The brackets keep an empty id visible, as in "btw_cancel s []".
        record("btw_cancel " + id + " [" + btw_id + "]");
        co_return answer(false);
    }
    SessionResult<std::string> session_set_permission_mode(State, std::string id,
                                                           std::string mode) override {
        // This and the two setters below echo the requested value as the one now in force, without
        // checking it against known modes, levels or models.
        record("set_permission_mode " + id + " " + mode);
        co_return answer(mode);
    }
    SessionResult<std::string> session_set_thinking_level(State, std::string id,
                                                          std::string level) override {
        record("set_thinking_level " + id + " " + level);
        co_return answer(level);
    }
    SessionResult<std::string> session_set_model(State, std::string id,
                                                 std::string model) override {
        record("set_model " + id + " " + model);
        co_return answer(model);
    }
    asio::awaitable<std::optional<BusAttachment>> attach(State, std::string id,
                                                         std::optional<std::string>,
                                                         std::optional<std::uint64_t>) override {
        // The last two arguments, a string and a number, are not recorded, so a test cannot check
        // them through calls.
        record("attach " + id);
        std::lock_guard lock(mutex);
        auto found = attachable.find(id);
        if (found == attachable.end()) co_return std::nullopt;
        // The attachment is moved out and its entry erased, so a second attach to the same id
        // finds nothing and answers nullopt, just as an unknown session does. The lock is held to
        // the end, which is fine because nothing is awaited in between.
        BusAttachment attachment = std::move(found->second);
        attachable.erase(found);
        co_return attachment;
    }
    asio::awaitable<std::optional<bool>> resolve_approval(State, std::string id,
                                                          std::string request_id,
                                                          std::string decision) override {
        record("resolve " + id + " " + request_id + " " + decision);
        std::lock_guard lock(mutex);
        // Three outcomes: nullopt for an unknown session, true when the request was pending and is
        // now removed, false when the session is known but the request is not. Resolving the same
        // request twice gives true and then false. The decision is recorded and has no other
        // effect.
        auto session = approvals.find(id);
        if (session == approvals.end()) co_return std::nullopt;
        co_return session->second.erase(request_id) > 0;
    }
    asio::awaitable<std::optional<wire::PendingApproval>> pending_approval(
        State, std::string id, std::string request_id) override {
        // This lookup is not recorded, so the expected calls need not mention it. It returns a
        // copy and leaves the approval pending for resolve_approval to remove.
        std::lock_guard lock(mutex);
        auto session = approvals.find(id);
        if (session == approvals.end()) co_return std::nullopt;
        auto approval = session->second.find(request_id);
        if (approval == session->second.end()) co_return std::nullopt;
        co_return approval->second;
    }
};

// A workspace service that writes down each call and answers with `error` when set.
class ScriptedWorkspaces : public Workspaces {
  public:
    // Guards calls alone. The other members are read without it, so they should be set before a
    // message is sent.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Has no effect on list, trust_status or open_handoff; the last of these uses the two handoff
    // members instead.
    std::optional<WorkspaceError> error;
    std::vector<std::string> trusted;  // folders trust_status accepts
    std::optional<rpc::RpcError> handoff_error;
    // Checked before handoff_error, so the exception wins when both are set.
    bool handoff_throws = false;

    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Two items give "[a,b]" and an empty list gives "[]", so an empty list still shows in the
    // recorded line.
    static std::string joined(const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]";
    }
    template <class T>
    Result<T, WorkspaceError> answer(T value) {
        if (error) return fail(*error);
        return value;
    }
    // The counterpart of answer for operations without a value.
    Result<void, WorkspaceError> done() {
        if (error) return fail(*error);
        return {};
    }

    asio::awaitable<std::vector<wire::WorkspaceRecord>> list() override {
        record("list");
        // One fixed record, whatever has been registered or removed before: the fake keeps no list
        // of workspaces.
        co_return std::vector<wire::WorkspaceRecord>{{"/w", true, 7}};
    }
    WorkspaceResult<wire::WorkspaceRecord> register_workspace(std::string path) override {
        record("register " + path);
        co_return answer(wire::WorkspaceRecord{path, false, 9});
    }
    WorkspaceResult<bool> remove(std::string path) override {
        record("remove " + path);
        co_return answer(true);
    }
    asio::awaitable<bool> trust_status(std::string path) override {
        record("trust_status " + path);
        // Paths are compared as exact strings, so a test must enter the folder in the same
        // spelling that reaches the service.
        co_return std::find(trusted.begin(), trusted.end(), path) != trusted.end();
    }
    WorkspaceResult<bool> trust_set(std::string path, bool trusted_flag) override {
        // Echoes the flag and leaves the trusted list alone, so a later trust_status is not
        // changed by this call.
        record("trust_set " + path + " " + (trusted_flag ? "true" : "false"));
        co_return answer(trusted_flag);
    }
    WorkspaceResult<wire::GitStatusSummary> git_status(std::string path) override {
        record("git_status " + path);
        co_return answer(wire::GitStatusSummary{"main", {"a"}, {}, {}});
    }
    WorkspaceResult<std::string> git_diff(std::string path, bool staged) override {
        record("git_diff " + path + " " + (staged ? "staged" : "unstaged"));
        co_return answer(std::string("diff text"));
    }
    WorkspaceResult<std::vector<std::string>> list_files(std::string path,
                                                         std::optional<std::string> query,
                                                         std::uint64_t limit) override {
        // An absent query is written as "-", while the limit is a plain number here: "list_files
        // /w - 50".
        record("list_files " + path + " " + query.value_or("-") + " " + std::to_string(limit));
        co_return answer(std::vector<std::string>{"src/a.cpp"});
    }
    WorkspaceResult<void> stage(std::string path, std::vector<std::string> paths) override {
        record("stage " + path + " " + joined(paths));
        co_return done();
    }
    WorkspaceResult<void> unstage(std::string path, std::vector<std::string> paths) override {
        record("unstage " + path + " " + joined(paths));
        co_return done();
    }
    WorkspaceResult<std::string> commit(std::string path, std::string message) override {
        record("commit " + path + " " + message);
        co_return answer(std::string("committed"));
    }
    WorkspaceResult<void> revert(wire::WorkspaceRevertRequest request) override {
        // The suffix appears when the flag is set and is otherwise missing, so files a and b
        // without it give "revert /w [a,b]".
        record("revert " + request.path + " " + joined(request.files) +
               (request.include_untracked ? " untracked" : ""));
        co_return done();
    }
    WorkspaceResult<std::string> push(std::string path, std::optional<std::string> remote,
                                      std::optional<std::string> branch) override {
        record("push " + path + " " + remote.value_or("-") + " " + branch.value_or("-"));
        co_return answer(std::string("pushed"));
    }
    WorkspaceResult<wire::WorkspaceCreatePrResponse> create_pr(
        wire::WorkspaceCreatePrRequest request) override {
        // Path, title and the draft flag are recorded; other members of the request leave no trace
        // in the line.
        record("create_pr " + request.path + " " + request.title + (request.draft ? " draft" : ""));
        co_return answer(wire::WorkspaceCreatePrResponse{std::nullopt, "opened"});
    }
    WorkspaceResult<std::vector<wire::WorktreeInfo>> worktree_list(std::string path) override {
        record("worktree_list " + path);
        co_return answer(std::vector<wire::WorktreeInfo>{});
    }
    WorkspaceResult<wire::WorktreeInfo> worktree_create(std::string path, std::string worktree,
                                                        std::string branch) override {
        record("worktree_create " + path + " " + worktree + " " + branch);
        co_return answer(wire::WorktreeInfo{worktree, branch, std::nullopt, false});
    }
    WorkspaceResult<void> worktree_remove(std::string path, std::string worktree,
                                          bool force) override {
        record("worktree_remove " + path + " " + worktree + (force ? " force" : ""));
        co_return done();
    }
    WorkspaceResult<std::string> worktree_merge(std::string path, std::string branch) override {
        record("worktree_merge " + path + " " + branch);
        co_return answer(std::string("merged"));
    }
    // A plain function, not a coroutine, so the exception leaves it directly in the caller. The
    // call is recorded before either failure, which lets a test confirm that the launch was
    // attempted.
    Result<bool, rpc::RpcError> open_handoff(const wire::HandoffOpenRequest& request) override {
        record("handoff " + request.path + " " + request.target);
        if (handoff_throws) throw std::runtime_error("launcher crashed");
        if (handoff_error) return fail(*handoff_error);
        return true;
    }
    void end_processes() override { record("end processes"); }
};

// One daemon state and one pipe connection on it, not yet authenticated.
class AdmissionFixture : public ::testing::Test {
  protected:
    // Fills in the state by hand, with token, epoch and version matching what the tests expect in
    // replies. No session or workspace service is set here.
    AdmissionFixture() {
        state = std::make_shared<DaemonState>();
        state->home = home.path();
        state->daemon_epoch = std::string(kEpoch);
        state->daemon_token = std::string(kToken);
        state->daemon_version = "1.7.0";
        state->executor = runtime.executor();
        state->blocking_executor = runtime.pool();
        connection = share_connection(new_connection_record(false));
        // The sending half is what each peer writes to; the receiving half stays with the fixture,
        // which plays the connection's writer.
        auto [tx, rx] = OutgoingQueue::make();
        outgoing = std::move(tx);
        incoming = std::move(rx);
    }

    // Installs a fresh service and returns it, so the test can script it and read its calls.
    // Calling it again replaces the earlier one in the state, and further messages no longer reach
    // the old object.
    std::shared_ptr<ScriptedSessions> use_sessions() {
        auto sessions = std::make_shared<ScriptedSessions>();
        state->session_service = sessions;
        return sessions;
    }
    std::shared_ptr<ScriptedWorkspaces> use_workspaces() {
        auto workspaces = std::make_shared<ScriptedWorkspaces>();
        state->workspaces = workspaces;
        return workspaces;
    }

    // Hands one message to the connection, as its peer's read loop would; false once the
    // outgoing queue has closed.
    bool send(std::string_view text) {
        // Nothing that must outlast a message may live in the peer or the handler, as both are
        // made here for this one. The connection member is read at this point, so a test can swap
        // in another record between sends. The references passed to handle_one stay valid because
        // run returns after the coroutine has finished.
        auto peer = std::make_shared<rpc::Peer>(outgoing, rpc::Incoming::requests);
        AppHandler handler(state, connection, peer);
        return runtime.run(handle_one(text, *peer, handler));
    }

    // The next text the connection's writer would take.
    std::string next_text() {
        std::optional<std::string> text = runtime.run(next_item());
        // Throwing fails the test at once with a clear reason, since there is no text to hand
        // back.
        if (!text) throw std::runtime_error("outgoing queue closed");
        return *text;
    }
    json::Value next_message() {
        std::string text = next_text();
        auto value = json::from_text<json::Value>(text);
        if (!value) throw std::runtime_error("reply is not JSON: " + text);
        return std::move(value).value();
    }

    // Sends a request with this id and waits for the next message, which must be its reply.
    json::Value call(std::string_view method, std::string_view params, int id = 1) {
        // Method and params are pasted in as they are: params must be finished JSON text such as
        // "null" or "{}", and the method must need no escaping.
        std::string text = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" +
                           std::string(method) + "\",\"params\":" + std::string(params) + "}";
        EXPECT_TRUE(send(text));
        json::Value reply = next_message();
        // The next message in the queue is taken as the reply, so anything queued earlier has to
        // be read first, or this comparison fails on the wrong message.
        EXPECT_EQ(json::to_text(*reply.find("id")), std::to_string(id)) << json::to_text(reply);
        return reply;
    }

    void handshake(std::string_view scope_member = "") {
        std::string params = "{\"token\":\"" + std::string(kToken) +
                             "\",\"client_name\":\"test\",\"client_version\":\"1.7.0\","
                             "\"protocol_version\":\"0.2.0\"" +
                             std::string(scope_member) + "}";
        // Uses id 0, which differs from the default id 1 of call. The scope member is pasted
        // before the closing brace and so must begin with a comma.
        json::Value reply = call("kavrel/daemon/handshake", params, 0);
        // A fatal assertion needs a void function, and it leaves this function alone: the test is
        // marked as failed, but its body runs on.
        ASSERT_TRUE(reply.find("result")) << json::to_text(reply);
    }

    void write_agent_toml(const std::string& text) {
        // Written into the temporary folder that is also the state's home.
        kavrel::testing::write_text(home.path() / "agent.toml", text);
    }

    // The order matters. Members are destroyed in reverse, so the queue ends, the connection and
    // the state go before the runtime whose executors the state holds, and the folder is removed
    // last.
    kavrel::testing::TempDir home;
    kavrel::testing::TestRuntime runtime;
    std::shared_ptr<DaemonState> state;
    SharedConnection connection;
    OutgoingSender outgoing;
    OutgoingQueue::Receiver incoming;

  private:
    static asio::awaitable<bool> handle_one(std::string_view text, rpc::Peer& peer,
                                            AppHandler& handler) {
        co_await peer.handle(text, handler);
        // Checked after the message has been handled, so a queue that closed during the handling
        // is reported too.
        co_return !peer.output().is_closed();
    }
    asio::awaitable<std::optional<std::string>> next_item() {
        std::optional<runtime::OutgoingItem> item = co_await incoming.recv();
        if (!item) co_return std::nullopt;
        // Copies the text into a string of its own, because the item ends with this coroutine.
        co_return std::string(item->text());
    }
};

// The reply's error as compact text ("" when it succeeded), and its result.
inline std::string error_text(const json::Value& reply) {
    // A missing member is a null pointer, so comparing with "" is how tests assert success.
    const json::Value* error = reply.find("error");
    return error ? json::to_text(*error) : std::string();
}
inline std::string result_text(const json::Value& reply) {
    const json::Value* result = reply.find("result");
    return result ? json::to_text(*result) : std::string();
}
inline std::int64_t error_code(const json::Value& reply) {
    const json::Value* error = reply.find("error");
    // Zero stands for a reply without an error. An error is expected to carry a code, which is
    // read unchecked below.
    if (!error) return 0;
    const json::Value* code = error->find("code");
    // Numbers are stored by sign: a code such as -32001 has the negative kind and is read as
    // signed, while other codes are read as unsigned and converted.
    return code->kind() == json::Kind::negative_int ? code->as_i64()
                                                    : static_cast<std::int64_t>(code->as_u64());
}
inline std::string error_message(const json::Value& reply) {
    const json::Value* error = reply.find("error");
    return error ? error->find("message")->as_string() : std::string();
}

}  // namespace kavrel::daemon::testing
