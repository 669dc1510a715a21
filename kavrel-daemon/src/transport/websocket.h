#pragma once

// One app connection over the WebSocket on 127.0.0.1: the HTTP upgrade with its checks, then
// the same shape as a pipe connection, one text message per JSON-RPC message.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "state/daemon_state.h"

namespace kavrel::daemon {

inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kWebSocketFrameLimit = 16 * 1024 * 1024;

// Answers a refused upgrade with its HTTP status and a plain-text body, then ends the sending
// side.
boost::asio::awaitable<void> refuse_upgrade(boost::asio::ip::tcp::socket& socket, unsigned version,
                                            std::uint16_t status, std::string_view body);

// Runs the upgrade and then the connection to its end. A refused upgrade is answered with its
// HTTP status and body and never counts in attached_clients; an accepted one counts until its
// writer has ended.
boost::asio::awaitable<void> serve_websocket_connection(boost::asio::ip::tcp::socket socket,
                                                        std::shared_ptr<DaemonState> state);

}  // namespace kavrel::daemon
