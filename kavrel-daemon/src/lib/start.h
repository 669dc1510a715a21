#pragma once

// Turning options into a running daemon: home, lock, token, epoch, listeners, shared state,
// tasks, and daemon.json last, because clients wait for it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "runtime/task.h"
#include "startup/daemon_lock.h"
#include "startup/lifecycle_error.h"
#include "state/daemon_state.h"
#include "wire/discovery.h"

namespace kavrel::daemon {

// What a successful start hands to the entry. Releasing it (at the latest when it is dropped)
// sets the shutdown signal, discards a warm-spare starter still in its slot, aborts the
// listed tasks, removes daemon.json when it is still this run's and closes daemon.lock. It
// never fails and never waits.
struct StartedDaemon {
    StartedDaemon(DaemonLock lock, std::shared_ptr<DaemonState> state);
    StartedDaemon(StartedDaemon&& other) noexcept;
    StartedDaemon& operator=(StartedDaemon&&) = delete;
    ~StartedDaemon();

    void release();

    std::optional<DaemonLock> lock;
    wire::DaemonDiscovery discovery;
    // Pipe accept loop, WebSocket accept loop, (AHP accept loop), (idle watcher).
    std::vector<runtime::TaskHandle<void>> tasks;
    std::shared_ptr<DaemonState> state;

  private:
    bool released_ = false;
};

// Must run on the daemon's runtime: `executor` is that runtime, `blocking_executor` its pool
// for blocking work, `connection_executors` the runtimes the app connections are spread over
// (none: the daemon's runtime). "Already running" comes back as the lifecycle error of that
// kind.
boost::asio::awaitable<Result<StartedDaemon, DaemonRunError>> start_daemon(
    DaemonOptions options, boost::asio::any_io_executor executor,
    boost::asio::any_io_executor blocking_executor,
    std::vector<boost::asio::any_io_executor> connection_executors = {});

}  // namespace kavrel::daemon
