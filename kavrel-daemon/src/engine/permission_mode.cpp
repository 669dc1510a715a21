#include "engine/permission_mode.h"

#include "home/home.h"

namespace kavrel::daemon {

Result<void, AcpError> validate_permission_mode(const std::optional<std::string>& mode) {
    if (!mode || *mode == "always-approve" || *mode == "auto" || *mode == "ask") return {};
    return fail(AcpError::rpc(-32602, "unknown permission mode: " + *mode));
}

bool is_always_approve(std::optional<std::string_view> mode) {
    if (!mode) return false;
    constexpr std::string_view kAlwaysApprove = "always-approve";
    std::string_view trimmed = home::trim_white_space(*mode);
    if (trimmed.size() != kAlwaysApprove.size()) return false;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kAlwaysApprove[i]) return false;
    }
    return true;
}

}  // namespace kavrel::daemon
