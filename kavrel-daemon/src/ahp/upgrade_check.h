#pragma once

// Who may open the AHP WebSocket: the path "/ahp", an allowed Origin and the AHP token, in the
// query ("tkn=" or "token=") or under the Bearer scheme.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::daemon {

// The parts of an upgrade request the check reads; a header is absent when the request has
// none.
struct AhpUpgradeRequest {
    std::string_view target;  // path and query as sent
    std::optional<std::string_view> origin;
    std::optional<std::string_view> authorization;
};

struct AhpUpgradeRefusal {
    std::uint16_t status = 404;
    std::string_view reason;  // also the response body

    bool operator==(const AhpUpgradeRefusal&) const = default;
};

inline constexpr std::string_view kVscodeAppOrigin = "vscode-file://vscode-app";

// Nothing when the upgrade may go ahead. Path (404 "wrong path"), then Origin (403 "origin not
// allowed"), then token (401 "missing or wrong token"). Tokens are compared without stopping at
// the first differing byte.
std::optional<AhpUpgradeRefusal> check_ahp_upgrade(const AhpUpgradeRequest& request,
                                                   std::string_view token,
                                                   const std::vector<std::string>& allowed_origins);

}  // namespace kavrel::daemon
