#pragma once

// The AHP endpoint's listener: the accept loop that follows every daemon session and gives
// each IDE connection its own task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "ahp/server.h"
#include "platform/loopback_listener.h"

namespace kavrel::daemon {

inline constexpr std::size_t kAhpMessageLimit = 4 * 1024 * 1024;

// Runs until the shutdown signal is set or the session-added broadcast closes, in the shape of
// transport/accept_loop.h; it follows the sessions the broadcast names between its clients.
boost::asio::awaitable<void> run_ahp_accept_loop(platform::LoopbackListener listener,
                                                 std::shared_ptr<AhpServer> server);

// Takes a closed connection out; its client's last connection takes its active-client marks
// along. True when it had been ended for its backlog.
bool drop_ahp_connection(AhpServer& server, std::uint64_t connection);

// One accepted TCP stream, from the upgrade check to the close.
boost::asio::awaitable<void> serve_ahp_connection(boost::asio::ip::tcp::socket socket,
                                                  std::string peer,
                                                  std::shared_ptr<AhpServer> server);

}  // namespace kavrel::daemon
