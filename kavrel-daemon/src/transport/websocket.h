#pragma once

// One app connection over the WebSocket on 127.0.0.1: the HTTP upgrade with its checks, then
// the same shape as a pipe connection, one text message per JSON-RPC message.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/daemon_state.h"
#include "transport/connection_state.h"
#include "transport/websocket_upgrade.h"

namespace kavrel::daemon {

inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kWebSocketFrameLimit = 16 * 1024 * 1024;

// Answers a refused upgrade with its HTTP status and a plain-text body, then ends the sending
// side.
boost::asio::awaitable<void> refuse_upgrade(boost::asio::ip::tcp::socket& socket, unsigned version,
                                            std::uint16_t status, std::string_view body);

// What sets one kind of WebSocket connection apart from another.
struct WebSocketRules {
    std::size_t message_limit = kWebSocketMessageLimit;
    std::size_t frame_limit = kWebSocketFrameLimit;
};

// The parts of an upgrade request its judge reads; a header is absent when the request has none.
struct UpgradeRequestView {
    std::string_view target;  // path and query as sent
    UpgradeHeaders headers;
};

// An upgraded connection as the body that serves it sees it.
struct WebSocketConnection {
    rpc::MessageSource& source;  // its text messages
    // Into its writer's queue: a message goes as one text message, lines as one each, and a
    // close is sent with its code and reason after what is queued before it.
    OutgoingSender outgoing;
    // Ends the connection at once, from any thread: its socket closes, so that the pending read
    // and write fail and what is still queued is dropped.
    std::function<void()> end;
};

using UpgradeJudge = std::function<std::optional<UpgradeRefusal>(const UpgradeRequestView&)>;
using WebSocketBody = std::function<boost::asio::awaitable<void>(WebSocketConnection&)>;

// The upgrade, from its first byte to the end of the response within the handshake limit and
// judged by `judge` (a refusal is answered with its status and body), then `body` until it
// returns, with one writer sending what it queues. An accepted connection counts in
// attached_clients until its writer has ended, which waits for every sender to go.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket socket,
                                             DaemonState& state, const WebSocketRules& rules,
                                             const UpgradeJudge& judge, const WebSocketBody& body);

// Runs the upgrade and then the connection to its end. A refused upgrade is answered with its
// HTTP status and body and never counts in attached_clients; an accepted one counts until its
// writer has ended.
boost::asio::awaitable<void> serve_websocket_connection(boost::asio::ip::tcp::socket socket,
                                                        std::shared_ptr<DaemonState> state);

}  // namespace kavrel::daemon
