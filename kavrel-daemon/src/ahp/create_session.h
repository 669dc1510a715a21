#pragma once

// createSession, which asks the creating connection whether it trusts the folder before the
// daemon starts the session, and disposeSession, which takes back a session nobody used.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "ahp/server.h"
#include "base/result.h"
#include "json/value.h"
#include "rpc/peer.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

// The trust question goes to the creating connection through its peer.
boost::asio::awaitable<Result<json::Value, rpc::RpcError>> ahp_create_session(
    std::shared_ptr<AhpServer> server, std::shared_ptr<rpc::Peer> peer, std::uint64_t connection,
    json::Value params);
boost::asio::awaitable<Result<json::Value, rpc::RpcError>> ahp_dispose_session(AhpServer& server,
                                                                               json::Value params);

}  // namespace kavrel::daemon
