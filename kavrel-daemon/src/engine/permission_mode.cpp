/*
 * Accepts or rejects a permission mode by exact spelling, and separately tests for
 * "always-approve" with surrounding white space and ASCII case ignored, so " Always-Approve "
 * fails the first check but passes the second.
 */
#include "engine/permission_mode.h"

#include "text/ascii.h"
#include "text/characters.h"

namespace kavrel::daemon {

Result<void, AcpError> validate_permission_mode(const std::optional<std::string>& mode) {
    if (!mode || *mode == "always-approve" || *mode == "auto" || *mode == "ask") return {};
    return fail(AcpError::rpc(-32602, "unknown permission mode: " + *mode));
}

bool is_always_approve(std::optional<std::string_view> mode) {
    if (!mode) return false;
    constexpr std::string_view kAlwaysApprove = "always-approve";
    return text::equal_ignoring_ascii_case(text::trim_white_space(*mode), kAlwaysApprove);
}

}  // namespace kavrel::daemon
