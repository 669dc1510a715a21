#pragma once

// The warm spare: one worker of the default engine kind started ahead of need, because starting
// a worker and waiting for its "initialize" answer takes a while. `DaemonState` keeps its
// starter in `warm_standby`; these fill, take and replace it:
//
//   co_await ensure_warm_standby(*state);                 // start-up, after a session opens
//   auto worker = co_await start_session_worker(*state, EngineKind::python);
//   co_await apply_config(*state);                        // after a configuration change

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "config/worker_command.h"
#include "engine/acp_error.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

// Starts a spare (KAVREL_WARM_STANDBY=1); its result waits in the starter's handle.
boost::asio::awaitable<WarmSpare> warm_standby_task(WorkerCommand command,
                                                    std::filesystem::path home);

// Starts a warm spare of the default engine kind unless one exists or is starting, the mock
// engine is on, or the daemon is stopping.
boost::asio::awaitable<void> ensure_warm_standby(DaemonState& state);

// The worker for a new session of that kind (python or rust): the spare when it fits, else a
// fresh process. Starts no next spare.
boost::asio::awaitable<Result<std::shared_ptr<SpawnedWorker>, AcpError>> start_session_worker(
    DaemonState& state, EngineKind kind);

// Lets new workers see a changed configuration: the warm spare is thrown away and the next one
// started.
boost::asio::awaitable<void> apply_config(DaemonState& state);

// Empties the slot: a starter still running is aborted and awaited, a finished spare is shut
// down. Whatever it made is dropped.
boost::asio::awaitable<void> discard_warm_standby(DaemonState& state);

}  // namespace kavrel::daemon
