#pragma once

// The one task per followed session that calls the session service for IDE clients: turns,
// settings, cancel, approval answers and steering, one request at a time in queue order.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "ahp/server.h"

namespace kavrel::daemon {

boost::asio::awaitable<void> run_session_action_task(std::string session_id,
                                                     std::shared_ptr<AhpServer> server,
                                                     SessionActionQueue::Receiver requests);

}  // namespace kavrel::daemon
