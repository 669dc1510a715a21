#pragma once

// Reading the registry of open sessions: lookups by id and the activity summed over them. Each
// takes the registry lock only to copy references out; buses are locked after it is released.
//
//   std::shared_ptr<SessionBus> bus = co_await find_session(*state, id);   // null: none
//   auto engine = co_await require_engine(*state, id);                     // or -32020

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "rpc/rpc.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

// The bus of the registered session with exactly this id; null when there is none.
boost::asio::awaitable<std::shared_ptr<SessionBus>> find_session(DaemonState& state,
                                                                 std::string id);
// The handle, or its engine alone; -32020 "unknown session: {}" when no session has the id.
boost::asio::awaitable<Result<SessionHandle, rpc::RpcError>> require_session(DaemonState& state,
                                                                             std::string id);
boost::asio::awaitable<Result<std::shared_ptr<Engine>, rpc::RpcError>> require_engine(
    DaemonState& state, std::string id);
// Busy sessions (and the turns of closed ones still running), pending approvals and the
// number of sessions. Looks for the registry lock without queueing for a moment, then queues
// for it in its turn; takes no bus's lock.
boost::asio::awaitable<SessionActivity> count_activity(DaemonState& state);
// The same when the registry lock is free at once; nothing when someone holds or waits for it.
std::optional<SessionActivity> try_count_activity(DaemonState& state);

}  // namespace kavrel::daemon
