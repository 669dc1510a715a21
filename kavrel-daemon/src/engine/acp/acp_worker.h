#pragma once

// An agent worker process and the ACP link to it: JSON-RPC 2.0, one message per line, on the
// worker's standard input and output.
//
//   auto spawned = co_await AcpWorker::spawn(command, home, /*warm_standby=*/false);
//   auto worker = co_await AcpWorker::bind(std::move(*spawned), session_id, bus, false);
//   auto result = co_await worker->call("session/prompt", params);
//
// A worker has two stages that share one `WorkerLink`: a `SpawnedWorker` is started and
// initialized but tied to no session (what the warm spare is); an `AcpWorker` serves one
// session. The worker's two reader tasks hold the shared parts too, so replies, permission
// requests and notifications keep flowing while the worker moves from the spare slot into a
// session. The process is killed (its whole group) when the last holder of `child` lets go.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/worker_command.h"
#include "engine/acp/config_stamp.h"
#include "engine/acp/stderr_tail.h"
#include "engine/acp/worker_tables.h"
#include "engine/acp_error.h"
#include "engine/engine.h"
#include "json/value.h"
#include "platform/process.h"
#include "rpc/peer.h"
#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

class SessionBus;
class AcpWorker;

// Where the worker's notifications go. `acp_session_id` is the id the worker knows the session
// by; while it is unknown (a "session/new" not yet answered) every notification goes to the
// bus, afterwards only those whose params "sessionId" is absent, not a text, or that id.
struct SessionBinding {
    std::shared_ptr<SessionBus> bus;
    std::optional<std::string> acp_session_id;
};

// The worker's standard input: the task that writes what the peer queues, and why it failed.
struct WorkerInput;

// The reply's result (null when it had none), or why there is none.
using WorkerReply = Result<json::Value, AcpError>;

// A request the worker was sent.
class WorkerCall {
  public:
    WorkerCall(rpc::PendingCall call, std::shared_ptr<WorkerInput> input)
        : call_(std::move(call)), input_(std::move(input)) {}

    // The reply, however long it takes; closed when it can no longer come. Once only.
    boost::asio::awaitable<WorkerReply> reply();

  private:
    rpc::PendingCall call_;
    std::shared_ptr<WorkerInput> input_;
};

// What both stages of a worker hold, all shared with the reader tasks.
struct WorkerLink {
    std::filesystem::path home;  // the worker's working folder
    std::string program;         // names the worker in decorated errors
    ConfigStamp config_stamp;    // the configuration files as they were at the start
    // Requests, replies and notifications; its output is the standard input.
    std::shared_ptr<rpc::Peer> peer;
    std::shared_ptr<WorkerTables> tables;  // turn_running, btw_texts, steer_outcomes, replay
    std::shared_ptr<runtime::Guarded<SessionBinding>> session_binding;
    // Permission requests are answered through the session's worker; weak, so that a closed
    // session's worker is not kept alive by its own reader.
    std::shared_ptr<runtime::Guarded<std::weak_ptr<AcpWorker>>> worker_slot;
    std::shared_ptr<StderrTail> stderr_tail;
    std::shared_ptr<std::atomic<bool>> closed;  // set when the worker's output ended
    std::shared_ptr<WorkerInput> input;
    std::shared_ptr<runtime::Guarded<platform::Child>> child;

    // Await these directly, with the worker held, and never spawn them: the link is `this`.

    // One notification as one compact line; Io on failure.
    boost::asio::awaitable<Result<void, AcpError>> notify(std::string_view method,
                                                          json::Value params) const;
    // Registers the waiter, then writes the request; the receiver of its reply.
    boost::asio::awaitable<Result<WorkerCall, AcpError>> send_request(std::string_view method,
                                                                      json::Value params) const;
    // send_request and the wait for its reply, without a time limit. Closed when the reply can
    // no longer come.
    boost::asio::awaitable<Result<json::Value, AcpError>> call(std::string_view method,
                                                               json::Value params) const;
};

// Started and initialized, not bound to a session.
class SpawnedWorker : public WorkerLink {
  public:
    explicit SpawnedWorker(WorkerLink link) : WorkerLink(std::move(link)) {}

    // Closes the standard input, kills the process and waits for its exit; errors are ignored.
    // For a spare that is thrown away.
    boost::asio::awaitable<void> shutdown();

    // False once the worker's output has ended; else whether the home's configuration files
    // still hold what they held when the worker started.
    bool is_reusable(const std::filesystem::path& home) const;
};

// A worker bound to one session, and that session's engine.
class AcpWorker final : public WorkerLink,
                        public Engine,
                        public std::enable_shared_from_this<AcpWorker> {
  public:
    // The request id of "initialize"; the first request after it gets the next one.
    static constexpr std::int64_t kInitializeId = 1;

    AcpWorker(WorkerLink link, std::string acp_session_id, std::shared_ptr<SessionBus> bus);

    // Starts the process and initializes it ("initialize" with id 1). A spare
    // (`warm_standby`) sees KAVREL_WARM_STANDBY=1; any other worker never sees it.
    static boost::asio::awaitable<Result<std::shared_ptr<SpawnedWorker>, AcpError>> spawn(
        WorkerCommand command, std::filesystem::path home, bool warm_standby);

    // Turns a spawned worker into the session's worker and binds its output to `bus` before
    // anything of the session is sent. `known_session_id`: the worker already knows the id
    // (a load); else the opener learns it from the "session/new" reply and calls
    // `set_acp_session_id`. The spawned worker is left empty.
    static boost::asio::awaitable<std::shared_ptr<AcpWorker>> bind(
        std::shared_ptr<SpawnedWorker> spawned, std::string acp_session_id,
        std::shared_ptr<SessionBus> bus, bool known_session_id);

    // "session/new" or "session/load" on the spawned worker, bound to `bus` first; the meta
    // follows the reply, then the requested mode is applied. Errors carry the error-stream
    // tail. The worker is dropped (its process killed) on failure. `permission_mode` has been
    // checked by the caller. Defined in acp_session.cpp.
    static boost::asio::awaitable<Result<std::shared_ptr<AcpWorker>, AcpError>> open_session(
        std::shared_ptr<SpawnedWorker> worker, std::string acp_session_id, std::string cwd,
        std::shared_ptr<SessionBus> bus, std::optional<std::string> permission_mode, bool load);

    // The worker's own id for the session: a standard agent chooses it in its "session/new"
    // reply and refuses any other. Routing of notifications follows it from here on.
    boost::asio::awaitable<void> set_acp_session_id(std::string id);

    // The `Engine` members, each defined beside its concern: acp_prompt.cpp (turns, cancel),
    // acp_session.cpp (permission mode), acp_session_ops.cpp (steer, side questions, context,
    // settings), acp_engine.cpp (delete). Each holds the worker for as long as it runs.

    // One prompt turn; the stop reason.
    Outcome<std::string> prompt(std::string text, std::vector<wire::PromptAttachment> attachments,
                                std::optional<TurnStartedSender> started) override;
    // Stops the running turn (if any) and tells the worker with "session/cancel".
    Outcome<void> cancel() override;
    Outcome<wire::SteerResponse> steer(std::string steer_id, std::string text,
                                       std::vector<wire::PromptAttachment> attachments) override;
    Outcome<wire::BtwResponse> btw(std::string btw_id, std::string question,
                                   std::vector<json::Value> history) override;
    Outcome<bool> btw_cancel(std::string btw_id) override;
    // "_tolv/session/context"; the worker's report unchanged.
    Outcome<json::Value> context(std::optional<std::string> count) override;
    // "_tolv/yolo_mode_changed" for "always-approve", "session/set_mode" for "auto" and
    // "ask" when the agent lists that mode (else the daemon alone keeps it); the meta follows
    // only when the worker was told or had nothing to be told.
    Outcome<std::string> set_permission_mode(std::string mode) override;
    // Both go to the worker as config options.
    Outcome<void> set_thinking_level(std::string level) override;
    Outcome<void> set_model(std::string model) override;
    // "_tolv/session/delete" {"sessionId"}, given at most 3 s; its outcome is of no interest.
    boost::asio::awaitable<void> delete_session() override;
    // The same request and its reply, without the time limit.
    boost::asio::awaitable<Result<json::Value, AcpError>> request_delete();

    // The id the worker knows the session by: the daemon's session id until the "session/new"
    // reply names another. Written only by the session opener, before it hands the worker out.
    std::string acp_session_id;
    std::shared_ptr<SessionBus> bus;
    runtime::AsyncMutex turn_lock;  // orders prompt turns against cancellation
    std::atomic<bool> cancel_requested{false};

  private:
    // "session/set_config_option" with the agent's own id of the option, as the offer names
    // it; reported "configOptions" are synced into the meta.
    Outcome<void> set_config_option(std::string AgentOffer::*option, std::string value);
};

}  // namespace kavrel::daemon
