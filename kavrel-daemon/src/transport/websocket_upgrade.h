#pragma once

// Who may open the app protocol's WebSocket: a loopback Host, an allowed Origin and the
// daemon token under the Bearer scheme.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrel::daemon {

// The first value of each header the check reads; absent when the request has none.
struct UpgradeHeaders {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> authorization;
};

struct UpgradeRefusal {
    std::uint16_t status = 403;
    std::string_view body;  // "forbidden host", "forbidden origin" or "unauthorized"

    bool operator==(const UpgradeRefusal&) const = default;
};

// Nothing when the upgrade may go ahead; otherwise the HTTP answer. Checked in this order:
// Host (403 "forbidden host"), Origin (403 "forbidden origin"), Authorization (401
// "unauthorized"). The token is compared in constant time.
std::optional<UpgradeRefusal> check_app_websocket_upgrade(const UpgradeHeaders& headers,
                                                          std::string_view token);

// "localhost", "127.0.0.1" or "[::1]", in any ASCII case, each with an optional port.
bool is_loopback_host(std::string_view text);

}  // namespace kavrel::daemon
