/*
 * Implements the parts of the shared state that daemon tasks use to stop and to tell each other
 * about sessions. Shutdown is a watched boolean: a request sets it, and each waiter follows it
 * through its own receiver. Session notices go out on broadcast channels, and an addition goes to
 * both of them.
 */
#include "state/daemon_state.h"

#include "home/agent_config.h"
#include "wire/control.h"

namespace kavrel::daemon {

DaemonOptions DaemonOptions::defaults() {
    DaemonOptions options;
    options.python_worker = default_python_worker_command();
    options.rust_worker = default_rust_worker_command();
    return options;
}

ShutdownSignal::ShutdownSignal() {
    auto [tx, rx] = runtime::Watch<bool>::make(false);
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
}

bool ShutdownSignal::is_set() const {
    return sender_.get();
}

void ShutdownSignal::request() const {
    sender_.send(true);
}

asio::awaitable<void> ShutdownSignal::wait() const {
    // A fresh receiver per call lets several tasks wait at once without sharing one. The current
    // value counts, so a request made before this line is not missed.
    runtime::Watch<bool>::Receiver rx = sender_.subscribe();
    // The state holds a sender as long as anyone can wait here, so this never reads Closed.
    (void)co_await rx.wait_for([](bool set) { return set; });
}

void request_shutdown(const DaemonState& state) {
    state.shutdown.request();
}

void release_lifecycle_guard(DaemonState& state) {
    auto slot = state.warm_standby.try_lock();
    if (!slot) return;
    // The exchange empties the slot before the abort, so a second call finds nothing to stop.
    if (std::optional<runtime::TaskHandle<WarmSpare>> starter =
            std::exchange(**slot, std::nullopt)) {
        starter->abort();
    }
}

void notify_session_added(const DaemonState& state, const std::string& session_id) {
    state.session_added.send(session_id);
    state.sessions_changed.send(wire::SessionsChangedNotification::added(session_id));
}

void notify_session_removed(const DaemonState& state, const std::string& session_id) {
    state.sessions_changed.send(wire::SessionsChangedNotification::removed(session_id));
}

runtime::Broadcast<std::string>::Receiver subscribe_daemon_events(const DaemonState& state) {
    return state.session_added.subscribe();
}

bool DaemonState::remote_always_approve_enabled() const {
    return home::read_remote_always_approve(home);
}

std::string_view DaemonState::engine_default() const {
    // Mock wins over the Rust flag: with both set, the answer is "mock".
    if (mock_engine) return "mock";
    return default_engine_rust ? "rust" : "python";
}

}  // namespace kavrel::daemon
