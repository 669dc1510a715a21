#pragma once

// The local files an IDE may browse and read: inside the folders of followed sessions,
// trusted projects, the home folder and the start folder, judged on canonical paths.

#include <cstdint>
#include <string>
#include <string_view>

#include "ahp/server.h"
#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

inline constexpr std::uint64_t kResourceReadLimit = 8 * 1024 * 1024;

Result<json::Value, rpc::RpcError> resource_list(AhpServer& server, const json::Value& params);
Result<json::Value, rpc::RpcError> resource_read(AhpServer& server, const json::Value& params);
Result<json::Value, rpc::RpcError> resource_resolve(AhpServer& server, const json::Value& params);

std::string encode_base64(std::string_view bytes);

}  // namespace kavrel::daemon
