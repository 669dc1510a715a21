#pragma once

// The two tasks that end the daemon from the inside: the idle watcher and the drain. Both only
// set the shutdown signal; the entry takes the daemon down.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "state/daemon_state.h"

namespace kavrel::daemon {

// A quarter of the timeout, held between 25 ms and 5 s.
std::chrono::nanoseconds idle_tick(std::chrono::nanoseconds timeout);

// Checks every tick whether any session is busy, any approval pending or any app connection
// open; once nothing has been for `timeout` (measured from the first idle check), requests
// shutdown. Ends at once when the signal is set by anyone else.
boost::asio::awaitable<void> run_idle_watcher(std::chrono::nanoseconds timeout,
                                              std::shared_ptr<DaemonState> state);

// Requests shutdown 50 ms from now, so that the reply to the drain can leave first.
boost::asio::awaitable<void> run_drain_shutdown(std::shared_ptr<DaemonState> state);

}  // namespace kavrel::daemon
