#pragma once

// The members of a method's params that every handler reads the same way.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

// The member when it is a JSON string, else -32602 "<name> is required".
Result<std::string, rpc::RpcError> required_string_param(const json::Value& params,
                                                         std::string_view name);
// The string elements of an array value; anything else gives none.
std::vector<std::string> string_array(const json::Value* value);

}  // namespace kavrel::daemon
