#pragma once

// The warm spare: one worker of the default engine kind started ahead of need, because starting
// a worker and waiting for its "initialize" answer takes a while. `DaemonState` keeps its
// starter in `warm_standby`; the members that fill, take and replace it are defined in
// warm_spare.cpp:
//
//   co_await state->ensure_warm_standby();                 // start-up, after a session opens
//   auto worker = co_await state->start_session_worker(EngineKind::python);
//   co_await state->apply_config();                        // after a configuration change

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "config/worker_command.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

// Starts a spare (KAVREL_WARM_STANDBY=1); its result waits in the starter's handle.
boost::asio::awaitable<WarmSpare> warm_standby_task(WorkerCommand command,
                                                    std::filesystem::path home);

// Empties the slot: a starter still running is aborted and awaited, a finished spare is shut
// down. Whatever it made is dropped.
boost::asio::awaitable<void> discard_warm_standby(DaemonState& state);

}  // namespace kavrel::daemon
