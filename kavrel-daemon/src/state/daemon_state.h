#pragma once

// The daemon's options and its one shared state, held by reference count by every daemon task,
// with the shutdown signal and the daemon-wide notices.
//
//   std::shared_ptr<DaemonState> state = ...;           // built once by start_daemon
//   co_await state->shutdown.wait();                      // at once when already set
//   request_shutdown(*state);                             // Ctrl-C, idle watcher, drain
//   notify_session_added(*state, id);                     // "added" to every connection

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/worker_command.h"
#include "platform/process_id.h"
#include "runtime/async_mutex.h"
#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "state/registry.h"

namespace kavrel::wire {
struct SessionsChangedNotification;
}

namespace kavrel::daemon {

namespace asio = boost::asio;

class Workspaces;      // the workspace service state
class SessionService;  // the session handlers behind the app methods (session/service.h)
class SpawnedWorker;   // a started, initialized worker not yet bound to a session (engine/acp)

inline constexpr std::string_view kDaemonVersion = "1.7.0";

// Settings of the optional AHP endpoint.
struct AhpEndpointConfig {
    std::vector<std::string> allowed_origins;  // extra Origin values accepted on its WebSocket
    std::optional<std::string> token;          // filled by start_daemon
    std::uint16_t port = 0;                    // 0: no preference
    bool from_command_line = false;            // else it came from ahp.json

    bool operator==(const AhpEndpointConfig&) const = default;
};

struct DaemonOptions {
    WorkerCommand python_worker;
    WorkerCommand rust_worker;
    std::optional<std::string> home;  // the raw --home text; absent: chosen by home_from_env
    std::optional<AhpEndpointConfig> ahp;
    std::optional<std::string> version;  // absent: kDaemonVersion
    std::optional<std::chrono::seconds> idle_timeout = std::chrono::seconds(600);  // absent: off
    std::uint64_t max_log_events = 2048;
    std::uint64_t max_log_bytes = 8 * 1024 * 1024;
    // How long an app connection may take to complete its handshake, and a WebSocket its
    // close; past it the daemon ends the connection.
    std::chrono::milliseconds handshake_limit{30'000};
    std::uint16_t ws_port = 0;  // 0: any free port
    bool mock_engine = false;
    bool default_engine_rust = false;  // false: python

    // The start-up defaults, with the default worker commands of the running program.
    static DaemonOptions defaults();

    bool operator==(const DaemonOptions&) const = default;
};

enum class EngineKind { python, rust, mock };

// One boolean that goes from false to true, never back. The only way the daemon begins to stop.
class ShutdownSignal {
  public:
    ShutdownSignal();

    bool is_set() const;
    // Sets it and wakes every waiter; every call marks a change, also when it was already set.
    void request() const;
    // Completes once it reads true, at once when it already does. Cancellable.
    asio::awaitable<void> wait() const;

  private:
    mutable runtime::Watch<bool>::Sender sender_;  // the channel is internally synchronised
    runtime::Watch<bool>::Receiver receiver_;      // keeps the channel open while the state lives
};

// What a warm-spare starter task yields: the spare, or why it could not be started. A spare's
// process ends when the last reference to it goes.
using WarmSpare = Result<std::shared_ptr<SpawnedWorker>, std::string>;
using WarmStandbySlot = runtime::Guarded<std::optional<runtime::TaskHandle<WarmSpare>>>;

struct DaemonState {
    DaemonState() = default;
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    std::filesystem::path home;  // the resolved home's root folder
    std::string daemon_epoch;    // a version 7 UUID, new at every start
    std::string daemon_token;    // the content of daemon.token (never logged)
    std::string daemon_version;
    WorkerCommand python_worker;
    WorkerCommand rust_worker;
    std::shared_ptr<Workspaces> workspaces;
    std::shared_ptr<SessionService> session_service;  // null until the session service exists

    // Session ids as sessions are created or loaded (the AHP endpoint follows them).
    mutable runtime::Broadcast<std::string>::Sender session_added;
    // "added" / "removed" notices for every connection's session-list pusher.
    mutable runtime::Broadcast<wire::SessionsChangedNotification>::Sender sessions_changed;
    ShutdownSignal shutdown;
    std::atomic<std::uint64_t> attached_clients{0};  // open app connections
    std::uint64_t max_log_events = 2048;             // given to every new session bus
    std::uint64_t max_log_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds handshake_limit{30'000};  // see DaemonOptions
    SessionRegistry sessions;
    EndingTurns ending_turns = std::make_shared<std::atomic<std::uint64_t>>(0);
    WarmStandbySlot warm_standby;
    bool mock_engine = false;
    bool default_engine_rust = false;
    // Read once: every status reports it, and each read is a system call.
    std::uint32_t pid = platform::current_process_id();

    asio::any_io_executor executor;           // the daemon's runtime
    asio::any_io_executor blocking_executor;  // the pool for file, git and configuration work

    // [daemon] remote_always_approve of agent.toml, read afresh at every call.
    bool remote_always_approve_enabled() const;
    // The engine of a session that names none: "mock", "rust" or "python".
    std::string_view engine_default() const;
};

// One open app connection, counted in `attached_clients` for as long as this lives.
class AttachedClient {
  public:
    explicit AttachedClient(DaemonState& state) : state_(state) {
        state_.attached_clients.fetch_add(1);
    }
    ~AttachedClient() { state_.attached_clients.fetch_sub(1); }
    AttachedClient(const AttachedClient&) = delete;
    AttachedClient& operator=(const AttachedClient&) = delete;

  private:
    DaemonState& state_;
};

// Sets the shutdown signal.
void request_shutdown(const DaemonState& state);

// Aborts a warm-spare starter still in its slot, without waiting for it; does nothing when
// the slot is locked by someone else. Never blocks.
void release_lifecycle_guard(DaemonState& state);

// "added" to the session-added broadcast and the sessions-changed notices; a send nobody
// receives is dropped.
void notify_session_added(const DaemonState& state, const std::string& session_id);
// "removed" to the sessions-changed notices only.
void notify_session_removed(const DaemonState& state, const std::string& session_id);

// A new receiver of the session-added broadcast.
runtime::Broadcast<std::string>::Receiver subscribe_daemon_events(const DaemonState& state);

}  // namespace kavrel::daemon
