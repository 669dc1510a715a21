#include "lib/start.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "ahp/endpoint.h"
#include "ahp/server.h"
#include "base/clock.h"
#include "config/lifetime.h"
#include "engine/acp/warm_spare.h"
#include "home/atomic_write.h"
#include "home/home.h"
#include "lib/accept_loops.h"
#include "platform/local_pipe.h"
#include "platform/process_id.h"
#include "platform/uuid.h"
#include "session/idle.h"
#include "session/session_service.h"
#include "startup/startup_files.h"
#include "wire/control.h"
#include "workspace/workspace_service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct AhpListener {
    tcp::acceptor acceptor;
};

namespace {

DaemonRunError lifecycle_failure(LifecycleError error) {
    return DaemonRunError{DaemonRunError::Kind::lifecycle, std::move(error), {}};
}

DaemonRunError io_failure(std::string message) {
    return DaemonRunError{DaemonRunError::Kind::io, {}, std::move(message)};
}

// The AHP settings: the command line's, else those of ahp.json; nothing when it is off.
std::optional<AhpEndpointConfig> decide_ahp(const DaemonOptions& options,
                                            const std::filesystem::path& home) {
    if (options.ahp) {
        AhpEndpointConfig config = *options.ahp;
        config.from_command_line = true;
        return config;
    }
    auto settings = read_ahp_settings(home);
    if (!settings) {
        spdlog::warn("ahp.json is not valid; no AHP endpoint reason={}", settings.error());
        return std::nullopt;
    }
    if (!settings->enabled) return std::nullopt;
    return AhpEndpointConfig{{}, std::nullopt, settings->port, false};
}

// The configured port exactly when the command line named one; otherwise the configured and
// the remembered port in turn, then any free port.
Result<tcp::acceptor, DaemonRunError> bind_ahp_port(const asio::any_io_executor& executor,
                                                    const AhpEndpointConfig& config,
                                                    const std::filesystem::path& home) {
    if (config.from_command_line && config.port != 0) {
        auto exact = bind_loopback_listener(executor, config.port);
        if (!exact) return fail(io_failure(exact.error().message()));
        return std::move(*exact);
    }
    std::vector<std::uint16_t> candidates;
    if (config.port != 0) candidates.push_back(config.port);
    if (auto saved = read_saved_ahp_port(home)) {
        if (std::find(candidates.begin(), candidates.end(), *saved) == candidates.end()) {
            candidates.push_back(*saved);
        }
    }
    for (std::uint16_t port : candidates) {
        auto bound = bind_loopback_listener(executor, port);
        if (bound) return std::move(*bound);
        spdlog::info("AHP port not free; trying the next port={} err={}", port,
                     bound.error().message());
    }
    auto any = bind_loopback_listener(executor, 0);
    if (!any) return fail(io_failure(any.error().message()));
    return std::move(*any);
}

// A time limit that tests may shorten through `variable`, a positive whole number of
// milliseconds, so that they see a hung git killed or an unanswered question end without
// waiting minutes.
std::chrono::milliseconds time_limit_from_env(const char* variable,
                                              std::chrono::milliseconds fallback) {
    const char* text = std::getenv(variable);
    if (!text) return fallback;
    const std::string_view given(text);
    std::uint64_t ms = 0;
    auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), ms);
    if (error != std::errc() || end != given.data() + given.size() || ms == 0) {
        spdlog::warn("{} is not a positive number of milliseconds; using {} ms", variable,
                     fallback.count());
        return fallback;
    }
    return std::chrono::milliseconds(ms);
}

// One git or gh process: 60 s.
std::chrono::milliseconds git_time_limit_from_env() {
    return time_limit_from_env("KAVREL_GIT_TIMEOUT_MS", std::chrono::seconds(60));
}

// The IDE's answer to the workspace-trust question: 600 s.
std::chrono::milliseconds trust_time_limit_from_env() {
    return time_limit_from_env("KAVREL_AHP_TRUST_TIMEOUT_MS", std::chrono::seconds(600));
}

}  // namespace

StartedDaemon::StartedDaemon(DaemonLock held, std::shared_ptr<DaemonState> shared)
    : lock(std::move(held)), state(std::move(shared)) {}

StartedDaemon::StartedDaemon(StartedDaemon&& other) noexcept
    : lock(std::move(other.lock)),
      discovery(std::move(other.discovery)),
      tasks(std::move(other.tasks)),
      state(std::move(other.state)),
      ahp_listener(std::move(other.ahp_listener)),
      released_(std::exchange(other.released_, true)) {}

StartedDaemon::~StartedDaemon() {
    release();
}

void StartedDaemon::release() {
    if (released_) return;
    released_ = true;
    if (state) {
        request_shutdown(*state);
        release_lifecycle_guard(*state);
    }
    for (runtime::TaskHandle<void>& task : tasks) task.abort();
    if (state) remove_discovery_if_ours(state->home, state->daemon_epoch);
    lock.reset();
    ahp_listener.reset();
    tasks.clear();
    state.reset();
}

asio::awaitable<Result<StartedDaemon, DaemonRunError>> start_daemon(
    DaemonOptions options, asio::any_io_executor executor, asio::any_io_executor blocking_executor,
    std::vector<asio::any_io_executor> connection_executors) {
    // 1. Home.
    std::optional<home::ResolvedHome> resolved = home::home_from_env(options.home);
    if (!resolved) co_return fail(DaemonRunError{DaemonRunError::Kind::home_not_resolvable});
    const std::filesystem::path home = resolved->write_path;

    // 2. The single-instance lock.
    auto lock = DaemonLock::acquire(home);
    if (!lock) co_return fail(lifecycle_failure(std::move(lock).error()));
    // What writers killed mid-write left behind; under the lock no other daemon writes here.
    for (const std::filesystem::path& stale : home::remove_stale_temporary_files(home)) {
        spdlog::info("removed a stale temporary file path={}", stale.string());
    }

    // 3. A new token at every start.
    auto token = write_daemon_token(home);
    if (!token) co_return fail(lifecycle_failure(std::move(token).error()));

    // 4, 5. Epoch and pipe path.
    auto epoch = platform::new_uuid_v7_text();
    if (!epoch) {
        co_return fail(lifecycle_failure(
            LifecycleError{LifecycleError::Kind::token_generation, std::move(epoch).error()}));
    }
    auto pipe_path = new_pipe_endpoint();
    if (!pipe_path) {
        co_return fail(lifecycle_failure(
            LifecycleError{LifecycleError::Kind::token_generation, std::move(pipe_path).error()}));
    }

    // 6. The WebSocket listener.
    auto ws_listener = bind_loopback_listener(executor, options.ws_port);
    if (!ws_listener) co_return fail(io_failure(ws_listener.error().message()));
    boost::system::error_code ec;
    const std::uint16_t ws_port = ws_listener->local_endpoint(ec).port();
    if (ec) co_return fail(io_failure(ec.message()));

    // 7, 8. The AHP endpoint's settings, token and port.
    std::optional<AhpEndpointConfig> ahp = decide_ahp(options, home);
    std::unique_ptr<AhpListener> ahp_listener;
    std::optional<std::uint16_t> ahp_port;
    if (ahp) {
        auto ahp_token = load_or_create_ahp_token(home);
        if (!ahp_token) co_return fail(lifecycle_failure(std::move(ahp_token).error()));
        ahp->token = std::move(*ahp_token);
        auto bound = bind_ahp_port(executor, *ahp, home);
        if (!bound) co_return fail(std::move(bound).error());
        ahp_port = bound->local_endpoint(ec).port();
        if (ec) co_return fail(io_failure(ec.message()));
        if (auto remembered = write_ahp_port(home, *ahp_port); !remembered) {
            spdlog::warn("could not remember the AHP port err={}", remembered.error().text());
        }
        ahp_listener = std::make_unique<AhpListener>(AhpListener{std::move(*bound)});
    }

    // 9. The shared state.
    auto state = std::make_shared<DaemonState>();
    state->home = home;
    state->daemon_epoch = *epoch;
    state->daemon_token = std::move(*token);
    state->daemon_version = options.version.value_or(std::string(kDaemonVersion));
    state->python_worker = options.python_worker;
    state->rust_worker = options.rust_worker;
    state->workspaces = make_workspace_service(
        WorkspaceSettings{home, git_time_limit_from_env(), blocking_executor});
    state->session_service = make_session_service();
    state->session_added = runtime::Broadcast<std::string>::make(256).first;
    state->sessions_changed =
        runtime::Broadcast<wire::SessionsChangedNotification>::make(256).first;
    state->max_log_events = options.max_log_events;
    state->max_log_bytes = options.max_log_bytes;
    state->handshake_limit = options.handshake_limit;
    state->mock_engine = options.mock_engine;
    state->default_engine_rust = options.default_engine_rust;
    state->executor = executor;
    state->blocking_executor = blocking_executor;

    // 10. The pipe listener: on Linux one listener serves every client.
    auto pipe = platform::PipeListener::create(executor, *pipe_path);
    if (!pipe) co_return fail(io_failure(pipe.error().message()));

    StartedDaemon started(std::move(*lock), state);
    started.ahp_listener = std::move(ahp_listener);

    // 11. The long-running tasks, in this order.
    started.tasks.push_back(runtime::spawn_task(
        executor,
        run_pipe_accept_loop(std::move(*pipe), state, ConnectionExecutors(connection_executors)),
        "pipe-accept-loop"));
    started.tasks.push_back(runtime::spawn_task(
        executor,
        run_tcp_accept_loop(std::move(*ws_listener), state,
                            ConnectionExecutors(std::move(connection_executors))),
        "ws-accept-loop"));
    if (ahp && started.ahp_listener) {
        AhpEndpointSettings settings;
        settings.allowed_origins = ahp->allowed_origins;
        settings.token = ahp->token.value_or("");
        settings.from_command_line = ahp->from_command_line;
        settings.home = home;
        settings.trust_time_limit = trust_time_limit_from_env();
        auto server = AhpServer::create(state, std::move(settings));
        started.tasks.push_back(runtime::spawn_task(
            executor, run_ahp_accept_loop(std::move(started.ahp_listener->acceptor), server),
            "ahp-accept-loop"));
    }
    if (options.idle_timeout) {
        started.tasks.push_back(runtime::spawn_task(
            executor, run_idle_watcher(*options.idle_timeout, state), "idle-watcher"));
    }

    // 12. daemon.json, last: clients wait for it.
    wire::DaemonDiscovery discovery;
    discovery.pid = platform::current_process_id();
    discovery.daemon_epoch = state->daemon_epoch;
    discovery.daemon_version = state->daemon_version;
    discovery.protocol_version = std::string(wire::PROTOCOL_VERSION);
    discovery.ipc_endpoint = *pipe_path;
    discovery.ws_port = ws_port;
    discovery.started_at_ms = now_epoch_ms();
    if (ahp_port) {
        discovery.ahp_port = *ahp_port;
        discovery.ahp_path = "/ahp";
    }
    if (auto written = write_discovery_file(home, discovery); !written) {
        co_return fail(lifecycle_failure(std::move(written).error()));
    }
    started.discovery = std::move(discovery);

    // 13. The warm spare (none with the mock engine or during shutdown).
    co_await ensure_warm_standby(*state);

    co_return std::move(started);
}

}  // namespace kavrel::daemon
