#pragma once

// Stopping the daemon together with the desktop program, through the daemon's own drain, and
// only when nothing else needs it: no other app client attached and, unless forced, no turn
// running and no approval waiting.
//
//   bool stopped = co_await shutdown_for_app_exit_task(client, force);  // 400 ms at most
//   bool stopped = shutdown_for_app_exit_blocking(client);              // 160 ms at most
//
// Both give false when their limit passes first or the daemon fails a request; the sequence
// then still runs to its end on the bridge runtime.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/result.h"
#include "client/client_error.h"

namespace kavrel::client {

namespace asio = boost::asio;

class DaemonClient;

inline constexpr std::chrono::milliseconds kAppExitLimit{400};
inline constexpr std::chrono::milliseconds kAppExitPause{90};
inline constexpr std::chrono::milliseconds kAppExitSyncLimit{160};
inline constexpr std::chrono::milliseconds kAppExitSyncPause{75};

// Status, the rules above, the drain, and `pause` after a drain the daemon agreed to.
asio::awaitable<Result<bool, ClientError>> shutdown_daemon_for_exit(
    std::shared_ptr<DaemonClient> client, bool force, std::chrono::milliseconds pause);

// The sequence with its 400 ms limit, counted from the task's first run.
asio::awaitable<Result<bool, ClientError>> shutdown_for_app_exit_task(
    std::shared_ptr<DaemonClient> client, bool force);

// The unforced sequence with its 75 ms pause; blocks the calling thread (never one of the
// bridge runtime's) for 160 ms at most while the runtime drives the connection.
bool shutdown_for_app_exit_blocking(std::shared_ptr<DaemonClient> client);

}  // namespace kavrel::client
