#pragma once

// One open connection of the desktop program to kavrel-daemon over the daemon's pipe.
//
//   auto opened = co_await DaemonClient::open(OpenOptions::from_discovery(record, token, name));
//   if (!opened) return opened.error();                   // ClientError
//   std::shared_ptr<DaemonClient> client = *opened;
//   auto status = co_await client->request("kavrel/daemon/status", json::Value());
//   SessionEventStream events = co_await client->subscribe_session("s1");
//   auto envelope = co_await events.recv();                // nullopt once the stream ended
//   auto changes = client->subscribe_sessions_changed();
//
// JSON-RPC 2.0, one message per line. A writer task sends what requests queue, a reader task
// pairs replies with their requests by id (replies come in any order) and routes the daemon's
// notifications. When the pipe ends, every waiting request fails with the RPC error -32000
// "daemon connection closed" and every session stream ends after what it holds. Releasing the
// last reference stops both tasks and closes the pipe. No request has a time limit.
//
// open() starts the tasks on the executor it runs on (the bridge runtime in the desktop
// program); requests may then run from any number of tasks at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/client_error.h"
#include "codec/local_results.h"
#include "codec/replies.h"
#include "codec/requests.h"
#include "json/value.h"
#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"
#include "wire/config_documents.h"
#include "wire/control.h"
#include "wire/session_events.h"
#include "wire/session_requests.h"
#include "wire/workspace_records.h"

namespace kavrel::wire {
struct DaemonDiscovery;
}

namespace kavrel::client {

namespace asio = boost::asio;

// What the handshake sends about this program, beside the protocol version (wire/methods.h).
inline constexpr std::string_view kClientVersion = "1.7.0";

// Undelivered session-list changes kept for each receiver.
inline constexpr std::size_t kSessionsChangedCapacity = 256;

// The RPC error every waiting request gets when the pipe ends.
inline constexpr std::int32_t kConnectionClosedCode = -32000;
inline constexpr std::string_view kConnectionClosedMessage = "daemon connection closed";

struct OpenOptions {
    std::string pipe_name;  // the discovery record's ipc_endpoint
    // The discovery record's pid; the pipe's server must be that process. Without it only the
    // server's user is checked.
    std::optional<std::uint32_t> expected_server_pid;
    std::string token;
    std::string client_name;
    // Refuse a daemon whose handshake answer says compatible false.
    bool require_compatible = true;

    static OpenOptions from_discovery(const wire::DaemonDiscovery& discovery, std::string token,
                                      std::string client_name, bool require_compatible = true);
};

// How connect finds, replaces or starts the daemon of a home.
struct ConnectOptions {
    std::string client_name;               // the handshake's client name
    std::filesystem::path daemon_binary;   // started when no usable daemon answers
    std::vector<std::string> daemon_args;  // placed after "--home <home>"
    std::optional<std::string> home;       // none: the home resolution's own rules
    std::chrono::nanoseconds startup_timeout = std::chrono::seconds(10);
    bool force_drain = false;      // drain an incompatible daemon even while it works
    bool replace_outdated = true;  // replace an older daemon that has nothing to do
};

// The client name of the stop for update's own connection.
inline constexpr std::string_view kUpdateClientName = "kavrel-desktop-update";

// How long a drain inside connect, and a stop for update, wait for daemon.lock to be freed;
// and the stop-for-update task's pause after a confirmed exit.
inline constexpr std::chrono::seconds kConnectDrainWait{5};
inline constexpr std::chrono::seconds kUpdateExitWait{10};
inline constexpr std::chrono::milliseconds kUpdateExitPause{300};

// The readiness poll of a started daemon: 20 ms, doubling, never above 150 ms.
inline constexpr std::chrono::milliseconds kReadyFirstPause{20};
inline constexpr std::chrono::milliseconds kReadyLongestPause{150};

// One session's events on one connection, in the order the daemon sent them.
using SessionEventStream = runtime::UnboundedQueue<wire::EventEnvelope>::Receiver;
using SessionsChangedReceiver = runtime::Broadcast<wire::SessionsChangedNotification>::Receiver;

namespace detail {
struct ConnectionState;
}

class DaemonClient;

// An attach answer together with the session's new event stream.
struct AttachedSession {
    wire::AttachResponse response;
    SessionEventStream events;
};

class DaemonClient : public std::enable_shared_from_this<DaemonClient> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Opens the pipe (a busy pipe is retried every 15 ms, at most 60 times), checks the
    // server's process and user, starts the writer and reader and performs the handshake
    // (request 1). Errors: Io, PeerVerificationFailed, Json, IncompatibleProtocol, or the
    // handshake request's own (Rpc, ConnectionClosed).
    static asio::awaitable<Result<std::shared_ptr<DaemonClient>, ClientError>> open(
        OpenOptions options);

    DaemonClient(Passkey, std::shared_ptr<detail::ConnectionState> state,
                 runtime::Broadcast<wire::SessionsChangedNotification>::Sender sessions_changed,
                 runtime::TaskHandle<void> writer, runtime::TaskHandle<void> reader);
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;
    // Stops the writer, then the reader; the pipe closes.
    ~DaemonClient();

    // Sends one request and waits for its reply, however long it takes. The caller must hold
    // a reference to the client. Errors: Rpc (the daemon's error object, or -32000 when the
    // pipe ended while waiting), ConnectionClosed (the writer or the reader had already ended).
    asio::awaitable<Result<json::Value, ClientError>> request(std::string method,
                                                              json::Value params);

    // A request record sent with its method, and its result read as Reply. Errors: those of
    // request(), and Json when the result does not read as Reply.
    template <class Reply, codec::Request R>
    asio::awaitable<Result<Reply, ClientError>> call(const R& params) {
        auto reply =
            co_await request(std::string(codec::method_of(params)), codec::to_params(params));
        if (!reply) co_return fail(std::move(reply).error());
        auto decoded = codec::from_result<Reply>(std::move(reply).value());
        if (!decoded) co_return fail(ClientError::json(std::move(decoded).error()));
        co_return std::move(decoded).value();
    }

    // A receiver of the session-list changes that arrive from now on.
    SessionsChangedReceiver subscribe_sessions_changed() const;

    // Registers a new event stream for the session, replacing (and so ending) an earlier one.
    // On a connection whose reader has ended the stream is already at its end.
    asio::awaitable<SessionEventStream> subscribe_session(std::string session_id);

    // The daemon's answer to the handshake.
    const wire::HandshakeResponse& handshake() const { return handshake_; }

    // ---- Finding, starting and stopping the daemon (client/connect.cpp) ----

    // Connects to the home's daemon: reuses a running compatible one, replaces an
    // incompatible one (drained when it agrees) or an older one that has nothing to do, and
    // otherwise starts the daemon program and waits until it answers. Errors: HomeNotFound,
    // SpawnFailed, StartupTimeout, IncompatibleProtocol, or an open's own error when an older
    // daemon refused to drain and its reopening failed.
    static asio::awaitable<Result<std::shared_ptr<DaemonClient>, ClientError>> connect(
        ConnectOptions options);

    // Drains the home's daemon ahead of an update and waits (10 s at most) for its lock.
    static asio::awaitable<Result<codec::StopDaemonForUpdateResult, ClientError>> stop_for_update(
        std::filesystem::path home, bool force);

    // ---- Session and daemon requests (client/session_requests.cpp) ----

    asio::awaitable<Result<wire::DaemonStatusResponse, ClientError>> status();
    asio::awaitable<Result<wire::DrainAndRestartResponse, ClientError>> drain_and_restart(
        bool force);

    asio::awaitable<Result<std::vector<wire::SessionMeta>, ClientError>> list_sessions();
    asio::awaitable<Result<std::vector<wire::PersistedSessionSummary>, ClientError>>
    list_session_history(wire::ListSessionHistoryRequest request);
    asio::awaitable<Result<wire::CreateSessionResponse, ClientError>> create_session(
        wire::CreateSessionRequest request);
    asio::awaitable<Result<wire::LoadSessionResponse, ClientError>> load_session(
        wire::LoadSessionRequest request);
    // Registers the session's new event stream before the request leaves, so no event the
    // daemon pushes after subscribing the connection is lost; an earlier stream ends.
    asio::awaitable<Result<AttachedSession, ClientError>> attach(wire::AttachRequest request);
    // Waits for the whole turn; the stop reason, "end_turn" when the answer names none.
    asio::awaitable<Result<std::string, ClientError>> prompt(
        std::string session_id, std::string text,
        std::vector<wire::PromptAttachment> attachments = {});
    asio::awaitable<Result<void, ClientError>> cancel(std::string session_id);
    asio::awaitable<Result<wire::SteerResponse, ClientError>> steer(wire::SteerRequest request);
    asio::awaitable<Result<wire::BtwResponse, ClientError>> ask_btw(wire::BtwRequest request);
    asio::awaitable<Result<bool, ClientError>> cancel_btw(wire::BtwCancelRequest request);
    asio::awaitable<Result<wire::ApprovalRespondResponse, ClientError>> respond_approval(
        wire::ApprovalRespondRequest request);
    asio::awaitable<Result<wire::HistoryPageResponse, ClientError>> history_page(
        wire::HistoryPageRequest request);
    asio::awaitable<Result<std::string, ClientError>> compact_session(
        wire::CompactSessionRequest request);
    asio::awaitable<Result<json::Value, ClientError>> session_context(
        wire::SessionContextRequest request);
    // Each setting hands back the daemon's value, else the one sent.
    asio::awaitable<Result<std::string, ClientError>> set_permission_mode(std::string session_id,
                                                                          std::string mode);
    asio::awaitable<Result<std::string, ClientError>> set_thinking_level(std::string session_id,
                                                                         std::string level);
    asio::awaitable<Result<std::string, ClientError>> set_model(std::string session_id,
                                                                std::string model);
    asio::awaitable<Result<bool, ClientError>> close_session(std::string session_id);
    asio::awaitable<Result<bool, ClientError>> delete_session(std::string session_id);

    // ---- Workspace, configuration and hand-off requests (client/workspace_requests.cpp) ----

    asio::awaitable<Result<wire::WorkspaceRecord, ClientError>> workspace_register(
        std::string path);
    asio::awaitable<Result<std::vector<wire::WorkspaceRecord>, ClientError>> workspace_list();
    asio::awaitable<Result<bool, ClientError>> workspace_remove(std::string path);
    asio::awaitable<Result<bool, ClientError>> workspace_trust_status(std::string path);
    asio::awaitable<Result<bool, ClientError>> workspace_trust_set(std::string path, bool trusted);
    asio::awaitable<Result<wire::GitStatusSummary, ClientError>> workspace_git_status(
        std::string path);
    asio::awaitable<Result<std::string, ClientError>> workspace_git_diff(std::string path,
                                                                         bool staged);
    asio::awaitable<Result<std::vector<wire::WorktreeInfo>, ClientError>> workspace_worktree_list(
        std::string path);
    asio::awaitable<Result<wire::WorktreeInfo, ClientError>> workspace_worktree_create(
        std::string path, std::string worktree_path, std::string branch);
    asio::awaitable<Result<void, ClientError>> workspace_worktree_remove(std::string path,
                                                                         std::string worktree_path,
                                                                         bool force);
    asio::awaitable<Result<void, ClientError>> workspace_stage(std::string path,
                                                               std::vector<std::string> paths);
    asio::awaitable<Result<void, ClientError>> workspace_unstage(std::string path,
                                                                 std::vector<std::string> paths);
    asio::awaitable<Result<void, ClientError>> workspace_revert(
        wire::WorkspaceRevertRequest request);
    asio::awaitable<Result<std::string, ClientError>> workspace_commit(std::string path,
                                                                       std::string message);
    asio::awaitable<Result<std::string, ClientError>> workspace_push(
        std::string path, std::optional<std::string> remote, std::optional<std::string> branch);
    asio::awaitable<Result<wire::WorkspaceCreatePrResponse, ClientError>> workspace_create_pr(
        wire::WorkspaceCreatePrRequest request);
    asio::awaitable<Result<std::string, ClientError>> workspace_worktree_merge(std::string path,
                                                                               std::string branch);
    asio::awaitable<Result<std::vector<std::string>, ClientError>> workspace_list_files(
        wire::WorkspaceListFilesRequest request);
    asio::awaitable<Result<json::Value, ClientError>> config_get();
    asio::awaitable<Result<wire::AgentConfigDocument, ClientError>> config_update(
        wire::AgentConfigUpdateRequest patch);
    asio::awaitable<Result<json::Value, ClientError>> config_secret_set(std::string env_name,
                                                                        std::string value);
    asio::awaitable<Result<void, ClientError>> config_secret_delete(std::string env_name);
    asio::awaitable<Result<std::vector<wire::McpServerConfig>, ClientError>> config_mcp_list();
    asio::awaitable<Result<std::vector<wire::McpServerConfig>, ClientError>> config_mcp_save(
        std::vector<wire::McpServerConfig> servers);
    // A blank cwd is sent as null.
    asio::awaitable<Result<json::Value, ClientError>> config_skills_list(
        std::optional<std::string> cwd);
    asio::awaitable<Result<wire::SkillsConfigSummary, ClientError>> config_skills_update(
        wire::SkillsConfigSummary skills);
    asio::awaitable<Result<bool, ClientError>> handoff_open(wire::HandoffOpenRequest request);

  private:
    std::shared_ptr<detail::ConnectionState> state_;
    runtime::Broadcast<wire::SessionsChangedNotification>::Sender sessions_changed_;
    runtime::TaskHandle<void> writer_;
    runtime::TaskHandle<void> reader_;
    wire::HandshakeResponse handshake_;
};

// Asks the daemon to drain, closes the connection, and when it agreed waits (5 s at most) for
// daemon.lock to be freed; whether it agreed. A failed request counts as refused.
asio::awaitable<bool> drain_daemon_and_wait(std::shared_ptr<DaemonClient> client,
                                            std::filesystem::path home, bool force);

// The bridge's stopDaemonForUpdate task: the stop for update, then a pause of 300 ms once the
// daemon drained and exited, so that the program can be replaced.
asio::awaitable<Result<codec::StopDaemonForUpdateResult, ClientError>> stop_daemon_for_update_task(
    std::filesystem::path home, bool force);

}  // namespace kavrel::client
