#pragma once

// The one task per followed session that calls the session service for IDE clients: turns,
// settings, cancel, approval answers and steering, one request at a time in queue order.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ahp/server.h"
#include "projection/session_projection.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

boost::asio::awaitable<void> run_session_action_task(std::string session_id,
                                                     std::shared_ptr<AhpServer> server,
                                                     SessionActionQueue::Receiver requests);
// Queued for the session's action task; nothing for no request.
void send_session_request(AhpServer& server, const std::string& session_id,
                          std::optional<ahp::SessionActionRequest> request);
// The turn queued next, when the session has one, starts.
void start_queued_turn(AhpServer& server, const std::string& session_id);
// The turn ends as the agent refused it, and the next queued one starts.
void report_turn_failure(AhpServer& server, const std::string& session_id,
                         const rpc::RpcError& error);

}  // namespace kavrel::daemon
