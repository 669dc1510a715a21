#pragma once

// What an IDE asks of the followed sessions without changing them: completions, turns, the
// session list and the session configuration's schema.

#include <string>
#include <vector>

#include "ahp/server.h"
#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

Result<json::Value, rpc::RpcError> ahp_completions(AhpServer& server, const json::Value& params);
Result<json::Value, rpc::RpcError> ahp_fetch_turns(AhpServer& server, const json::Value& params);
json::Value ahp_list_sessions(AhpServer& server);
// The thinking levels the followed sessions last reported, or the default ones.
std::vector<std::string> ahp_thinking_levels(AhpServer& server);
json::Value ahp_resolve_session_config(AhpServer& server, const json::Value& params);

}  // namespace kavrel::daemon
