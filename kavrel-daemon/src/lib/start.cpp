/*
 * Brings the daemon up step by step and takes it down again. start_daemon takes the home and its
 * lock, makes the run's identity, binds the listeners, builds the shared state, spawns the tasks
 * and then writes the discovery record; each step uses what the earlier ones returned. Until the
 * StartedDaemon exists, a failed step is undone by the locals going out of scope; after that its
 * destructor does the work through release(). Sockets are bound before the state is built, so a
 * port that cannot be had ends the start before any task runs.
 */
#include "lib/start.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "ahp/endpoint.h"
#include "ahp/server.h"
#include "base/clock.h"
#include "engine/acp/warm_spare.h"
#include "home/atomic_write.h"
#include "home/home.h"
#include "lib/accept_loops.h"
#include "platform/local_pipe.h"
#include "platform/loopback_listener.h"
#include "platform/process_id.h"
#include "platform/uuid.h"
#include "session/idle.h"
#include "session/session_service.h"
#include "startup/startup_files.h"
#include "wire/control.h"
#include "workspace/workspace_service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// Wraps an error of the lock, token or discovery steps; the text field stays empty because the
// LifecycleError carries the details.
DaemonRunError lifecycle_failure(LifecycleError error) {
    return DaemonRunError{DaemonRunError::Kind::lifecycle, std::move(error), {}};
}

// The counterpart for sockets and pipes, which have only a message to give.
DaemonRunError io_failure(std::string message) {
    return DaemonRunError{DaemonRunError::Kind::io, {}, std::move(message)};
}

// The AHP settings: the command line's, else those of ahp.json; nothing when it is off.
std::optional<AhpEndpointConfig> decide_ahp(const DaemonOptions& options,
                                            const std::filesystem::path& home) {
    // Command-line settings replace ahp.json entirely: the file is not even read, so its `enabled`
    // cannot switch the endpoint off.
    if (options.ahp) {
        AhpEndpointConfig config = *options.ahp;
        // Set on the copy, not on the caller's options. bind_ahp_port uses it to insist on a named
        // port, and spawn_ahp_endpoint passes it on to the server.
        config.from_command_line = true;
        return config;
    }
    auto settings = read_ahp_settings(home);
    // A broken ahp.json costs only the AHP endpoint; the daemon still starts without it.
    if (!settings) {
        spdlog::warn("ahp.json is not valid; no AHP endpoint reason={}", settings.error());
        return std::nullopt;
    }
    if (!settings->enabled) return std::nullopt;
    // The token is still missing here; bind_ahp_endpoint fills it in once the endpoint is known to
    // be on.
    return AhpEndpointConfig{{}, std::nullopt, settings->port, false};
}

// The configured port exactly when the command line named one; otherwise the configured and
// the remembered port in turn, then any free port.
Result<platform::LoopbackListener, DaemonRunError> bind_ahp_port(
    const asio::any_io_executor& executor, const AhpEndpointConfig& config,
    const std::filesystem::path& home) {
    // A named port is a demand, so failing to bind it fails the start instead of moving elsewhere.
    // Port 0 on the command line names none and takes the path below.
    if (config.from_command_line && config.port != 0) {
        auto exact = platform::LoopbackListener::create(executor, config.port);
        if (!exact) return fail(io_failure(exact.error().message()));
        return std::move(*exact);
    }
    std::vector<std::uint16_t> candidates;
    if (config.port != 0) candidates.push_back(config.port);
    if (auto saved = read_saved_ahp_port(home)) {
        // The same port is not tried twice. Configured 7000 and remembered 7100 are tried in that
        // order; configured 7000 and remembered 7000 give one attempt.
        if (std::find(candidates.begin(), candidates.end(), *saved) == candidates.end()) {
            candidates.push_back(*saved);
        }
    }
    // Any bind error moves on to the next candidate, not just a port in use.
    for (std::uint16_t port : candidates) {
        auto bound = platform::LoopbackListener::create(executor, port);
        if (bound) return std::move(*bound);
        spdlog::info("AHP port not free; trying the next port={} err={}", port,
                     bound.error().message());
    }
    // Port 0 lets the system pick a free port; if even that fails there is nothing left to try.
    auto any = platform::LoopbackListener::create(executor, 0);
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
    // from_chars stops at the first character that is no digit, so the end must be checked too:
    // "1500" gives 1500 ms, while "1500ms" would otherwise pass as 1500. Those with trailing text,
    // "0" and "-5" all use the fallback. A bad value is only warned about and never stops the
    // start.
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

// ---- The steps of the start, in their order ----

struct HeldHome {
    std::filesystem::path home;
    DaemonLock lock;
};

// The home, and the lock that makes this daemon its only one. What writers killed mid-write
// left behind is removed: under the lock no other daemon writes here.
Result<HeldHome, DaemonRunError> take_home_and_lock(const DaemonOptions& options) {
    // The option is handed to home_from_env, which decides between it and the environment; no
    // result means there is no place to put the lock, so nothing else can start.
    std::optional<home::ResolvedHome> resolved = home::home_from_env(options.home);
    if (!resolved) return fail(DaemonRunError{DaemonRunError::Kind::home_not_resolvable});
    std::filesystem::path home = resolved->write_path;
    // Must precede the clean-up below: without the lock, a temporary file could belong to another
    // daemon that is still writing it.
    auto lock = DaemonLock::acquire(home);
    if (!lock) return fail(lifecycle_failure(std::move(lock).error()));
    for (const std::filesystem::path& stale : home::remove_stale_temporary_files(home)) {
        spdlog::info("removed a stale temporary file path={}", stale.string());
    }
    return HeldHome{std::move(home), std::move(*lock)};
}

// What is new at every start: the token (written to daemon.token), the epoch and the pipe's
// name.
struct RunIdentity {
    std::string token;
    std::string epoch;
    std::string pipe_path;
};

// The first of the three failures stops the rest. Trouble with the epoch or the pipe name is
// reported under the token_generation kind too, with its own text.
Result<RunIdentity, DaemonRunError> new_run_identity(const std::filesystem::path& home) {
    // Needs the lock already held, since it writes daemon.token in a home that another daemon may
    // be using.
    auto token = write_daemon_token(home);
    if (!token) return fail(lifecycle_failure(std::move(token).error()));
    // The epoch tells this run from earlier ones: release() compares it before removing
    // daemon.json.
    auto epoch = platform::new_uuid_v7_text();
    if (!epoch) {
        return fail(lifecycle_failure(
            LifecycleError{LifecycleError::Kind::token_generation, std::move(epoch).error()}));
    }
    auto pipe_path = new_pipe_endpoint();
    if (!pipe_path) {
        return fail(lifecycle_failure(
            LifecycleError{LifecycleError::Kind::token_generation, std::move(pipe_path).error()}));
    }
    return RunIdentity{std::move(*token), std::move(*epoch), std::move(*pipe_path)};
}

// The AHP endpoint's settings with its token, and its bound listener.
struct AhpBinding {
    AhpEndpointConfig config;
    platform::LoopbackListener listener;
    std::uint16_t port = 0;
};

// Has three outcomes: an error that fails the start, an empty optional when the endpoint is off,
// and a binding. Callers must test the result first and then the optional inside it.
Result<std::optional<AhpBinding>, DaemonRunError> bind_ahp_endpoint(
    const DaemonOptions& options, const std::filesystem::path& home,
    const asio::any_io_executor& executor) {
    std::optional<AhpEndpointConfig> config = decide_ahp(options, home);
    if (!config) return std::optional<AhpBinding>();
    // Loaded only when the endpoint is on, and before binding, so a token failure leaves no socket
    // to close.
    auto token = load_or_create_ahp_token(home);
    if (!token) return fail(lifecycle_failure(std::move(token).error()));
    config->token = std::move(*token);
    auto bound = bind_ahp_port(executor, *config, home);
    if (!bound) return fail(std::move(bound).error());
    // Read back from the listener because a request for port 0 does not tell which port was given.
    auto port = bound->port();
    if (!port) return fail(io_failure(port.error().message()));
    // Failing to save the port is no reason to stop: this run works, and only the next start loses
    // its hint in bind_ahp_port.
    if (auto remembered = write_ahp_port(home, *port); !remembered) {
        spdlog::warn("could not remember the AHP port err={}", remembered.error().text());
    }
    return std::optional<AhpBinding>(AhpBinding{std::move(*config), std::move(*bound), *port});
}

// Holds the bound sockets between binding and spawn_tasks, which moves each one into its accept
// loop. It can only be moved as a whole or taken apart once.
struct Listeners {
    platform::LoopbackListener ws;
    std::uint16_t ws_port = 0;
    std::optional<AhpBinding> ahp;
    platform::PipeListener pipe;
};

// The WebSocket listener on 127.0.0.1, the AHP endpoint when it is on, and the pipe: on Linux
// one listener serves every client.
Result<Listeners, DaemonRunError> bind_listeners(const DaemonOptions& options,
                                                 const std::filesystem::path& home,
                                                 const std::string& pipe_path,
                                                 const asio::any_io_executor& executor) {
    auto ws = platform::LoopbackListener::create(executor, options.ws_port);
    if (!ws) return fail(io_failure(ws.error().message()));
    // The number that goes into daemon.json must be the one really bound, which differs from the
    // option when that is 0.
    auto ws_port = ws->port();
    if (!ws_port) return fail(io_failure(ws_port.error().message()));
    auto ahp = bind_ahp_endpoint(options, home, executor);
    // An endpoint that is off is a success with an empty optional and passes this test. On an
    // error here or below, the listeners bound so far are closed as they go out of scope.
    if (!ahp) return fail(std::move(ahp).error());
    auto pipe = platform::PipeListener::create(executor, pipe_path);
    if (!pipe) return fail(io_failure(pipe.error().message()));
    return Listeners{std::move(*ws), *ws_port, std::move(*ahp), std::move(*pipe)};
}

// The one state every task of the daemon shares.
std::shared_ptr<DaemonState> build_state(const DaemonOptions& options,
                                         const std::filesystem::path& home, RunIdentity run,
                                         const asio::any_io_executor& executor,
                                         const asio::any_io_executor& blocking_executor) {
    auto state = std::make_shared<DaemonState>();
    state->home = home;
    // Moved out of `run`, which was passed by value. Its pipe path is not kept in the state;
    // start_daemon has its own copy.
    state->daemon_epoch = std::move(run.epoch);
    state->daemon_token = std::move(run.token);
    state->daemon_version = options.version.value_or(std::string(kDaemonVersion));
    state->python_worker = options.python_worker;
    state->rust_worker = options.rust_worker;
    // The git time limit is read from the environment once, here, so a later change of the
    // variable has no effect on this run.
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
    // spawn_tasks and spawn_ahp_endpoint take the executor from the state, so it has to be set
    // before either is called.
    state->executor = executor;
    state->blocking_executor = blocking_executor;
    return state;
}

// Consumes the binding: origins and token go to the server's settings, the listener to the accept
// loop. The trust limit is read here, so a bad value is warned about only when the endpoint is on.
runtime::TaskHandle<void> spawn_ahp_endpoint(const std::shared_ptr<DaemonState>& state,
                                             AhpBinding ahp) {
    AhpEndpointSettings settings;
    settings.allowed_origins = std::move(ahp.config.allowed_origins);
    settings.token = ahp.config.token.value_or("");
    settings.from_command_line = ahp.config.from_command_line;
    settings.home = state->home;
    settings.trust_time_limit = trust_time_limit_from_env();
    auto server = AhpServer::create(state, std::move(settings));
    return runtime::spawn_task(
        state->executor, run_ahp_accept_loop(std::move(ahp.listener), server), "ahp-accept-loop");
}

// The long-running tasks, in this order: the pipe and the WebSocket accept loops, the AHP
// endpoint when it is on, the idle watcher when a timeout is set.
std::vector<runtime::TaskHandle<void>> spawn_tasks(
    const std::shared_ptr<DaemonState>& state, Listeners listeners,
    std::optional<std::chrono::seconds> idle_timeout,
    const std::vector<asio::any_io_executor>& connection_executors) {
    const asio::any_io_executor& executor = state->executor;
    std::vector<runtime::TaskHandle<void>> tasks;
    // The pipe and WebSocket loops each get their own ConnectionExecutors made from the same list,
    // while the loops themselves run on the daemon's executor.
    tasks.push_back(
        runtime::spawn_task(executor,
                            run_pipe_accept_loop(std::move(listeners.pipe), state,
                                                 ConnectionExecutors(connection_executors)),
                            "pipe-accept-loop"));
    tasks.push_back(
        runtime::spawn_task(executor,
                            run_tcp_accept_loop(std::move(listeners.ws), state,
                                                ConnectionExecutors(connection_executors)),
                            "ws-accept-loop"));
    // With no AHP endpoint the idle watcher, if there is one, is third in the vector instead of
    // fourth, so a task's index does not identify it.
    if (listeners.ahp) tasks.push_back(spawn_ahp_endpoint(state, std::move(*listeners.ahp)));
    if (idle_timeout) {
        tasks.push_back(
            runtime::spawn_task(executor, run_idle_watcher(*idle_timeout, state), "idle-watcher"));
    }
    return tasks;
}

// daemon.json, last of the start-up files: clients wait for it.
Result<wire::DaemonDiscovery, DaemonRunError> write_discovery_record(
    const DaemonState& state, const std::string& pipe_path, std::uint16_t ws_port,
    std::optional<std::uint16_t> ahp_port) {
    wire::DaemonDiscovery discovery;
    discovery.pid = platform::current_process_id();
    discovery.daemon_epoch = state.daemon_epoch;
    discovery.daemon_version = state.daemon_version;
    discovery.protocol_version = std::string(wire::PROTOCOL_VERSION);
    discovery.ipc_endpoint = pipe_path;
    discovery.ws_port = ws_port;
    discovery.started_at_ms = now_epoch_ms();
    // Port and path are set together, so a client finds either both or neither.
    if (ahp_port) {
        discovery.ahp_port = *ahp_port;
        discovery.ahp_path = "/ahp";
    }
    // The file is written from the finished record, and the same record is returned for
    // StartedDaemon to keep.
    if (auto written = write_discovery_file(state.home, discovery); !written) {
        return fail(lifecycle_failure(std::move(written).error()));
    }
    return discovery;
}

}  // namespace

// Takes over only the lock and the state; start_daemon adds tasks and discovery later. release()
// therefore has to work with an empty task list.
StartedDaemon::StartedDaemon(DaemonLock held, std::shared_ptr<DaemonState> shared)
    : lock(std::move(held)), state(std::move(shared)) {}

// Marks the source as released, so its destructor does nothing. Without that, dropping the
// moved-from object would run release() a second time, while the daemon lives on in the new one.
StartedDaemon::StartedDaemon(StartedDaemon&& other) noexcept
    : lock(std::move(other.lock)),
      discovery(std::move(other.discovery)),
      tasks(std::move(other.tasks)),
      state(std::move(other.state)),
      released_(std::exchange(other.released_, true)) {}

StartedDaemon::~StartedDaemon() {
    release();
}

// May be called early by hand and again by the destructor: the flag is set before any work, so a
// second call returns at once. The order of the steps below matters.
void StartedDaemon::release() {
    if (released_) return;
    released_ = true;
    if (state) {
        // The signal comes before the aborts, so that code watching it learns of the shutdown
        // first.
        request_shutdown(*state);
        release_lifecycle_guard(*state);
    }
    for (runtime::TaskHandle<void>& task : tasks) task.abort();
    // Done while the lock is still held, so no new daemon can be writing its own daemon.json at
    // this moment. It needs the home and epoch from the state, which is why the state is dropped
    // last.
    if (state) remove_discovery_if_ours(state->home, state->daemon_epoch);
    // From here another daemon can take this home.
    lock.reset();
    tasks.clear();
    // Drops only this reference; others who share the state keep it alive until they let go.
    state.reset();
}

// Errors come back as values in the result. The options and executors are taken by value and so
// stay valid across the suspension at the end.
asio::awaitable<Result<StartedDaemon, DaemonRunError>> start_daemon(
    DaemonOptions options, asio::any_io_executor executor, asio::any_io_executor blocking_executor,
    std::vector<asio::any_io_executor> connection_executors) {
    // "Already running" shows up here, before anything is written or bound, so a second daemon
    // leaves the first one's files alone.
    auto held = take_home_and_lock(options);
    if (!held) co_return fail(std::move(held).error());
    auto run = new_run_identity(held->home);
    if (!run) co_return fail(std::move(run).error());
    // Copied now because `run` is moved into the state below, while the discovery record still
    // needs the path.
    const std::string pipe_path = run->pipe_path;
    auto listeners = bind_listeners(options, held->home, pipe_path, executor);
    if (!listeners) co_return fail(std::move(listeners).error());
    // Both ports are noted before `listeners` is moved into the tasks. No AHP binding gives an
    // empty ahp_port, and the record then leaves out the endpoint.
    const std::uint16_t ws_port = listeners->ws_port;
    const std::optional<std::uint16_t> ahp_port =
        listeners->ahp ? std::optional<std::uint16_t>(listeners->ahp->port) : std::nullopt;

    std::shared_ptr<DaemonState> state =
        build_state(options, held->home, std::move(*run), executor, blocking_executor);
    // From here each early return runs the destructor and with it release(), which stops the tasks
    // and closes the lock. It must exist before the first task is spawned, or a later failure
    // would leave tasks running.
    StartedDaemon started(std::move(held->lock), state);
    started.tasks =
        spawn_tasks(state, std::move(*listeners), options.idle_timeout, connection_executors);

    auto discovery = write_discovery_record(*state, pipe_path, ws_port, ahp_port);
    // The tasks are already running at this point; returning drops `started`, which aborts them.
    if (!discovery) co_return fail(std::move(discovery).error());
    started.discovery = std::move(*discovery);

    // None with the mock engine or during shutdown.
    co_await ensure_warm_standby(*state);
    // Moves the daemon into the result; the local is then marked as released, and its destructor
    // leaves the running tasks alone.
    co_return std::move(started);
}

}  // namespace kavrel::daemon
