/*
 * Asks the daemon to stop when the desktop program exits, and reports whether it agreed. Both
 * entry points start shutdown_daemon_for_exit as a task of its own and wait for its outcome under
 * a time limit: one suspends a coroutine and receives through a OneShot, the other blocks a thread
 * on a future. When the limit passes they give false, while the task goes on and keeps the client
 * alive through its own shared_ptr.
 */
#include "client/app_exit.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "client/bridge_runtime.h"
#include "client/daemon_client.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace kavrel::client {

namespace {

using Stop = Result<bool, ClientError>;

asio::awaitable<void> pause_for(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
}

// The sequence runs to its end even when nobody waits for it any more.
asio::awaitable<void> run_into(runtime::OneShot<Stop>::Sender outcome,
                               std::shared_ptr<DaemonClient> client, bool force,
                               std::chrono::milliseconds pause) {
    Stop stop = co_await shutdown_daemon_for_exit(std::move(client), force, pause);
    outcome.send(std::move(stop));
}

asio::awaitable<void> settle(std::shared_ptr<std::promise<bool>> done,
                             std::shared_ptr<DaemonClient> client) {
    Stop stop = co_await shutdown_daemon_for_exit(std::move(client), false, kAppExitSyncPause);
    done->set_value(stop && *stop);
}

}  // namespace

asio::awaitable<Result<bool, ClientError>> shutdown_daemon_for_exit(
    std::shared_ptr<DaemonClient> client, bool force, std::chrono::milliseconds pause) {
    auto status = co_await client->status();
    if (!status) co_return fail(std::move(status).error());
    // The count includes this client, so 1 passes and 2 gives false. Not even force overrides
    // this.
    if (status->attached_clients > 1) co_return false;
    if (!force && (status->active_turns != 0 || status->pending_approvals != 0)) co_return false;
    auto drained = co_await client->drain_and_restart(force);
    if (!drained) co_return fail(std::move(drained).error());
    // Work can begin between the status reply and the drain, so the daemon may still refuse.
    if (!drained->drained) co_return false;
    co_await pause_for(pause);
    co_return true;
}

asio::awaitable<Result<bool, ClientError>> shutdown_for_app_exit_task(
    std::shared_ptr<DaemonClient> client, bool force) {
    using namespace asio::experimental::awaitable_operators;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, kAppExitLimit);
    auto [sender, receiver] = runtime::OneShot<Stop>::make();
    // The handle is dropped: nothing joins the sequence.
    runtime::spawn_task(
        executor, run_into(std::move(sender), std::move(client), force, kAppExitPause), "app-exit");
    // The side that finishes first cancels the other, index 1 being the timer. Only the receive is
    // cancelled; the sequence is a separate task.
    auto first = co_await (receiver.recv() || limit.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return false;
    auto& outcome = std::get<0>(first);
    if (!outcome) co_return false;  // the sequence ended without an outcome
    co_return std::move(*outcome);
}

bool shutdown_for_app_exit_blocking(std::shared_ptr<DaemonClient> client) {
    // Taken before bridge_runtime() is called, so building the runtime on a first use counts
    // against the limit.
    const auto deadline = std::chrono::steady_clock::now() + kAppExitSyncLimit;
    // Shared with settle, which may set the value after this function has given up.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> stopped = done->get_future();
    runtime::spawn_task(bridge_runtime().executor(), settle(done, std::move(client)),
                        "app-exit-blocking");
    if (stopped.wait_until(deadline) != std::future_status::ready) return false;
    try {
        return stopped.get();
    } catch (const std::future_error&) {
        return false;  // the sequence ended without an outcome
    }
}

}  // namespace kavrel::client
