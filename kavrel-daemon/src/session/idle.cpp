/*
 * Ends the daemon by requesting shutdown, either after an unbroken idle stretch or shortly after a
 * drain. The watcher wakes once per tick, weighs session activity and attached clients, and starts
 * the stretch over when it sees work. Both coroutines share ownership of the state, so it outlives
 * their waits.
 */
#include "session/idle.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "session/registry_access.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::chrono::nanoseconds idle_tick(std::chrono::nanoseconds timeout) {
    using namespace std::chrono_literals;
    // A timeout of 2 s gives 500 ms; 60 s would give 15 s and is cut to 5 s; 40 ms would give 10
    // ms and is raised to 25 ms.
    return std::clamp<std::chrono::nanoseconds>(timeout / 4, 25ms, 5s);
}

asio::awaitable<void> run_idle_watcher(std::chrono::nanoseconds timeout,
                                       std::shared_ptr<DaemonState> state) {
    const std::chrono::nanoseconds tick = idle_tick(timeout);
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(tick);
        // Whichever wait finishes first cancels the other; index 0 is the shutdown signal.
        auto woke = co_await (state->shutdown.wait() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 0) co_return;

        const SessionActivity activity = co_await count_activity(*state);
        const bool busy = activity.active_turns != 0 || activity.pending_approvals != 0 ||
                          state->attached_clients.load() != 0;
        if (busy) {
            idle_since.reset();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!idle_since) idle_since = now;
        // With a 2 s timeout and 500 ms ticks, a first idle check at 0.5 s leads to shutdown at
        // about 2.5 s.
        if (now - *idle_since >= timeout) {
            request_shutdown(*state);
            co_return;
        }
    }
}

asio::awaitable<void> run_drain_shutdown(std::shared_ptr<DaemonState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    request_shutdown(*state);
}

}  // namespace kavrel::daemon
