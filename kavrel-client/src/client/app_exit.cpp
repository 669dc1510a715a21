#include "client/app_exit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "client/bridge_runtime.h"
#include "client/daemon_client.h"

namespace kavrel::client {

namespace {

using Stop = Result<bool, ClientError>;

asio::awaitable<void> pause_for(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
}

// What the sequence gave, once it ended.
struct Race {
    std::mutex mutex;
    std::optional<Stop> outcome;
};

asio::awaitable<void> run_into(std::shared_ptr<Race> race, std::shared_ptr<DaemonClient> client,
                               bool force, std::chrono::milliseconds pause) {
    Stop stop = co_await shutdown_daemon_for_exit(std::move(client), force, pause);
    std::lock_guard lock(race->mutex);
    race->outcome.emplace(std::move(stop));
}

asio::awaitable<void> settle(std::shared_ptr<std::promise<bool>> done,
                             std::shared_ptr<DaemonClient> client) {
    Stop stop = co_await shutdown_daemon_for_exit(std::move(client), false, kAppExitSyncPause);
    done->set_value(stop && *stop);
}

// How often the waiting side looks whether the sequence has ended.
constexpr std::chrono::milliseconds kLook{2};

}  // namespace

asio::awaitable<Result<bool, ClientError>> shutdown_daemon_for_exit(
    std::shared_ptr<DaemonClient> client, bool force, std::chrono::milliseconds pause) {
    auto status = co_await client->status();
    if (!status) co_return fail(std::move(status).error());
    if (status->attached_clients > 1) co_return false;
    if (!force && (status->active_turns != 0 || status->pending_approvals != 0)) co_return false;
    auto drained = co_await client->drain_and_restart(force);
    if (!drained) co_return fail(std::move(drained).error());
    if (!drained->drained) co_return false;
    co_await pause_for(pause);
    co_return true;
}

asio::awaitable<Result<bool, ClientError>> shutdown_for_app_exit_task(
    std::shared_ptr<DaemonClient> client, bool force) {
    const auto deadline = std::chrono::steady_clock::now() + kAppExitLimit;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>();
    asio::co_spawn(executor, run_into(race, std::move(client), force, kAppExitPause),
                   asio::detached);
    asio::steady_timer timer(executor);
    for (;;) {
        {
            std::lock_guard lock(race->mutex);
            if (race->outcome) co_return std::move(*race->outcome);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        timer.expires_at(std::min(deadline, now + kLook));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

bool shutdown_for_app_exit_blocking(std::shared_ptr<DaemonClient> client) {
    const auto deadline = std::chrono::steady_clock::now() + kAppExitSyncLimit;
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> stopped = done->get_future();
    asio::co_spawn(bridge_runtime().executor(), settle(done, std::move(client)), asio::detached);
    if (stopped.wait_until(deadline) != std::future_status::ready) return false;
    try {
        return stopped.get();
    } catch (const std::future_error&) {
        return false;  // the sequence ended without an outcome
    }
}

}  // namespace kavrel::client
