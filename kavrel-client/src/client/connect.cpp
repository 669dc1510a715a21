// Finding the daemon of a home, replacing it when it cannot serve us, starting one, and
// stopping it for an update.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "client/daemon_client.h"
#include "client/daemon_files.h"
#include "home/home.h"
#include "wire/methods.h"

namespace kavrel::client {

namespace fs = std::filesystem;

namespace {

using Opened = Result<std::shared_ptr<DaemonClient>, ClientError>;

asio::awaitable<Opened> open_recorded(const DiscoveryPair& pair, const std::string& client_name,
                                      bool require_compatible) {
    co_return co_await DaemonClient::open(
        OpenOptions::from_discovery(pair.record, pair.token, client_name, require_compatible));
}

// The open, given up at the deadline: a started daemon that accepts and never answers the
// handshake would otherwise hold the wait for ever. Nothing when the deadline came first.
asio::awaitable<std::optional<Opened>> open_recorded_before(
    const DiscoveryPair& pair, const std::string& client_name,
    std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto opened = open_recorded(pair, client_name, true);
    auto passed = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(opened) || std::move(passed));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Where the first look at daemon.json leads.
enum class Next { use, start, reopen };

// An older daemon with nothing to do makes way; one with work is used rather than
// interrupted, and so is one whose status cannot be read.
asio::awaitable<Next> replace_if_outdated(std::shared_ptr<DaemonClient>& client,
                                          const fs::path& home) {
    auto status = co_await client->status();
    if (!status || status->active_turns != 0 || status->pending_approvals != 0) {
        co_return Next::use;
    }
    const bool drained = co_await drain_daemon_and_wait(std::move(client), home, false);
    co_return drained ? Next::start : Next::reopen;
}

// Polls daemon.json until the daemon it names answers, at 20, 40, 80, 150, 150 … ms. A stale
// record of a daemon that has gone fails to open and the poll goes on. The deadline holds
// during an open too.
asio::awaitable<Opened> wait_until_ready(const fs::path& home, const ConnectOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.startup_timeout;
    std::chrono::nanoseconds backoff = kReadyFirstPause;
    for (;;) {
        if (auto pair = read_daemon_discovery(home)) {
            auto attempt = co_await open_recorded_before(*pair, options.client_name, deadline);
            if (!attempt) co_return fail(ClientError::startup_timeout(options.startup_timeout));
            Opened& opened = *attempt;
            if (opened) co_return std::move(opened);
            // A new daemon that speaks another protocol is not replaced again.
            if (opened.error().kind == ClientError::Kind::IncompatibleProtocol) {
                co_return std::move(opened);
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return fail(ClientError::startup_timeout(options.startup_timeout));
        }
        co_await pause(backoff);
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kReadyLongestPause);
    }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<DaemonClient>, ClientError>> DaemonClient::connect(
    ConnectOptions options) {
    std::optional<home::ResolvedHome> resolved = home::home_from_env(options.home);
    if (!resolved) co_return fail(ClientError::home_not_found());
    const fs::path home = resolved->write_path;

    if (auto pair = read_daemon_discovery(home)) {
        auto opened = co_await open_recorded(*pair, options.client_name, true);
        if (opened) {
            if (!options.replace_outdated ||
                !daemon_version_older((*opened)->handshake().daemon_version, kClientVersion)) {
                co_return opened;
            }
            switch (co_await replace_if_outdated(*opened, home)) {
                case Next::use:
                    co_return opened;
                case Next::start:
                    break;
                case Next::reopen: {
                    // It got work in between: use it after all, through the record read anew.
                    auto again = read_daemon_discovery(home);
                    if (again) co_return co_await open_recorded(*again, options.client_name, true);
                    break;
                }
            }
        } else if (opened.error().kind == ClientError::Kind::IncompatibleProtocol) {
            ClientError incompatible = std::move(opened).error();
            // The same daemon, accepted only to be drained.
            auto for_drain = co_await open_recorded(*pair, options.client_name, false);
            if (!for_drain) co_return fail(std::move(incompatible));
            const bool drained = co_await drain_daemon_and_wait(std::move(for_drain).value(), home,
                                                                options.force_drain);
            if (!drained) co_return fail(std::move(incompatible));
        }
        // Any other failure (the pipe is gone, another process serves it, the handshake
        // failed) reads as no daemon.
    }

    if (auto started = spawn_daemon(options.daemon_binary, home, options.daemon_args); !started) {
        co_return fail(std::move(started).error());
    }
    co_return co_await wait_until_ready(home, options);
}

asio::awaitable<Result<wire::DaemonStatusResponse, ClientError>> DaemonClient::status() {
    auto reply = co_await request(std::string(wire::method::daemon_status), json::Value());
    if (!reply) co_return fail(std::move(reply).error());
    auto decoded = codec::from_result<wire::DaemonStatusResponse>(std::move(reply).value());
    if (!decoded) co_return fail(ClientError::json(std::move(decoded).error()));
    co_return std::move(decoded).value();
}

asio::awaitable<Result<wire::DrainAndRestartResponse, ClientError>> DaemonClient::drain_and_restart(
    bool force) {
    wire::DrainAndRestartRequest params;
    params.force = force;
    co_return co_await call<wire::DrainAndRestartResponse>(params);
}

asio::awaitable<bool> drain_daemon_and_wait(std::shared_ptr<DaemonClient> client, fs::path home,
                                            bool force) {
    auto reply = co_await client->drain_and_restart(force);
    // Closed before the wait, so this client holds no pipe of the ending daemon.
    client.reset();
    if (!reply || !reply->drained) co_return false;
    // Agreed is agreed, even when the lock outlasts the wait.
    (void)co_await wait_for_daemon_exit(home, kConnectDrainWait);
    co_return true;
}

asio::awaitable<Result<codec::StopDaemonForUpdateResult, ClientError>>
DaemonClient::stop_for_update(fs::path home, bool force) {
    codec::StopDaemonForUpdateResult result;
    if (!probe_daemon_running(home)) {
        result.exited = true;
        co_return result;
    }
    result.was_running = true;
    // A locked daemon without a usable record is left alone.
    auto pair = read_daemon_discovery(home);
    if (!pair) co_return result;

    // Any protocol version can be stopped.
    auto opened = co_await open_recorded(*pair, std::string(kUpdateClientName), false);
    if (!opened) co_return fail(std::move(opened).error());
    std::shared_ptr<DaemonClient> client = std::move(opened).value();
    auto reply = co_await client->drain_and_restart(force);
    client.reset();
    if (!reply) co_return fail(std::move(reply).error());

    result.drained = reply->drained;
    result.active_turns = reply->active_turns;
    result.pending_approvals = reply->pending_approvals;
    if (result.drained) result.exited = co_await wait_for_daemon_exit(home, kUpdateExitWait);
    co_return result;
}

asio::awaitable<Result<codec::StopDaemonForUpdateResult, ClientError>> stop_daemon_for_update_task(
    fs::path home, bool force) {
    auto stopped = co_await DaemonClient::stop_for_update(std::move(home), force);
    if (stopped && stopped->drained && stopped->exited) co_await pause(kUpdateExitPause);
    co_return stopped;
}

}  // namespace kavrel::client
