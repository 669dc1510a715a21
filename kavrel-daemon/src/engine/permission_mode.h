#pragma once

// The permission modes a session may run in, as clients name them.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/acp_error.h"

namespace kavrel::daemon {

// Absent, "always-approve", "auto" or "ask"; otherwise Rpc -32602 "unknown permission mode: {}".
Result<void, AcpError> validate_permission_mode(const std::optional<std::string>& mode);

// The mode, trimmed, is "always-approve" in any ASCII case.
bool is_always_approve(std::optional<std::string_view> mode);

}  // namespace kavrel::daemon
