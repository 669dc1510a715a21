// The exit and update stops of the daemon: shutdownForAppExit, shutdownForAppExitSync and
// stopDaemonForUpdate.

#include "client/app_exit.h"

#include "client_bridge/native_client_bodies.h"
#include "home/home.h"

namespace kavrel::wuvm::client_bridge {

namespace {

// Text of the rejection when home_from_env gives no home; nothing has been asked of the daemon by
// then.
constexpr std::string_view kHomeUnresolved = "could not resolve kavrel home directory";

}  // namespace

// Taking the client out of the state means a second call finds none and answers false. The borrow
// ends with its block, before the co_await, so the cell is not held while the bridge task runs.
host::UiTask shutdown_for_app_exit(host::Host& host, Cell cell, bool force) {
    Client client;
    {
        auto state = cell->borrow_mut();
        if (!state) co_return host::Value(false);
        client = (*state)->take_client();
    }
    if (!client) co_return host::Value(false);
    auto stopped =
        co_await on_bridge(host, client::shutdown_for_app_exit_task(std::move(client), force));
    // Three layers: the task gave an outcome, the outcome is no error, and its value is true. A
    // lost worker or a client error thus reads as false, not as a rejection.
    co_return host::Value(stopped && *stopped && **stopped);
}

// Blocks the calling thread until the client call returns; no UI task or bridge hand-over is
// involved.
bool shutdown_for_app_exit_sync(NativeClientState& state) {
    Client client = state.take_client();
    if (!client) return false;
    return client::shutdown_for_app_exit_blocking(std::move(client));
}

host::UiTask stop_daemon_for_update(host::Host& host, Cell cell, std::optional<std::string> home,
                                    bool force) {
    std::optional<kavrel::home::ResolvedHome> resolved = kavrel::home::home_from_env(trimmed(home));
    if (!resolved) co_return fail(rejection(kHomeUnresolved));
    auto report =
        co_await on_bridge(host, client::stop_daemon_for_update_task(resolved->write_path, force));
    if (!report) co_return fail(rejection(kWorkerCancelled));
    if (!*report) co_return fail(rejection(client_error_message(report->error())));
    // The stored connection is dropped only after a drained report; otherwise it stays in place.
    if ((*report)->drained) {
        auto state = cell->borrow_mut();
        if (!state) co_return fail(rejection(std::move(state).error().text));
        (*state)->clear_connection();
    }
    co_return host::Value(client::codec::js_text(**report));
}

}  // namespace kavrel::wuvm::client_bridge
