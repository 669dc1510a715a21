#pragma once

// How a connection comes to receive a channel's actions: initialize, reconnect (a replay of
// what it missed, or fresh snapshots), subscribe and unsubscribe.

#include <cstdint>

#include "ahp/server.h"
#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

Result<json::Value, rpc::RpcError> ahp_initialize(AhpServer& server, std::uint64_t connection,
                                                  const json::Value& params);
Result<json::Value, rpc::RpcError> ahp_reconnect(AhpServer& server, std::uint64_t connection,
                                                 const json::Value& params);
Result<json::Value, rpc::RpcError> ahp_subscribe(AhpServer& server, std::uint64_t connection,
                                                 const json::Value& params);
Result<json::Value, rpc::RpcError> ahp_unsubscribe(AhpServer& server, std::uint64_t connection,
                                                   const json::Value& params);

}  // namespace kavrel::daemon
