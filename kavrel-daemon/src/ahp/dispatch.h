#pragma once

// One incoming text frame of an AHP connection through the JSON-RPC 2.0 layer: envelope
// rules, answers to the endpoint's own requests, the first-method rule and the method table.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ahp/server.h"

namespace kavrel::daemon {

// The reply text, or nothing for notifications, client responses and ignored frames.
boost::asio::awaitable<std::optional<std::string>> dispatch_ahp_message(
    std::shared_ptr<AhpServer> server, std::uint64_t connection, std::string text);

// Whether the text parses and its "method" is "createSession": that request runs in a task of
// its own so that the answer to its trust question can be read meanwhile.
bool is_create_session_message(std::string_view text);

void log_failed_call(std::string_view method, const rpc::RpcError& error);

}  // namespace kavrel::daemon
