// Who may open the app WebSocket: the loopback host rule and the upgrade check.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transport/websocket_upgrade.h"

namespace kavrel::daemon {
namespace {

// Checks the two decisions behind opening the app WebSocket: whether a host text names loopback,
// and whether a set of upgrade headers is accepted or which refusal it gets. The first is a plain
// table walked in one test. The second is a parameterized test, where each row supplies three
// optional headers and the expected outcome, and the check runs against one fixed token.
TEST(IsLoopbackHost, Table) {
    // Port edges: 65535 passes and 65536 fails. A leading plus passes with digits after it, but a
    // bare "+" or an empty port fails. IPv6 loopback passes only in brackets.
    const std::pair<std::string, bool> cases[] = {
        {"localhost", true},
        {"LOCALHOST:8080", true},
        {"127.0.0.1", true},
        {"127.0.0.1:+80", true},
        {"  localhost:1  ", true},
        {"[::1]", true},
        {"[::1]:1", true},
        {"[::1]:65535", true},
        {"", false},
        {"   ", false},
        {"::1", false},
        {"[::1]:65536", false},
        {"[::1]x", false},
        {"[::1]:", false},
        {"127.0.0.2", false},
        {"localhost:", false},
        {"localhost:+", false},
        {"localhost:-1", false},
        {"localhost:80:80", false},
        {"localhost.evil.com", false},
        {"user@localhost", false},
        {"localhost/x", false},
        {"0.0.0.0", false},
    };
    for (const auto& [text, loopback] : cases) {
        // The quotes in the message keep the empty and blank inputs visible when a row fails.
        EXPECT_EQ(is_loopback_host(text), loopback) << "'" << text << "'";
    }
}

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An absent header is nullopt, which is not the same as an empty one: a missing origin is let
// through, while "" is refused with kOrigin.
struct UpgradeCase {
    std::string name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    // nullopt means the upgrade is accepted.
    std::optional<UpgradeRefusal> refusal;
};

const std::string kBearer = "Bearer " + std::string(kToken);
const UpgradeRefusal kHost{403, "forbidden host"};
const UpgradeRefusal kOrigin{403, "forbidden origin"};
const UpgradeRefusal kAuth{401, "unauthorized"};

class UpgradeCheck : public ::testing::TestWithParam<UpgradeCase> {};

// Rows with several faults pin the order. "host_wins_over_origin" has a bad host, a "null" origin
// and no authorization, and must yield kHost; "origin_wins_over_authorization" must yield the 403
// of kOrigin, not the 401 of kAuth.
TEST_P(UpgradeCheck, DecidesInOrderHostOriginAuthorization) {
    const UpgradeCase& c = GetParam();
    // Takes its argument by reference because the returned view points into the string held by the
    // test parameter; a by-value copy would leave it dangling.
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    const UpgradeHeaders headers{view(c.host), view(c.origin), view(c.authorization)};
    EXPECT_EQ(check_app_websocket_upgrade(headers, kToken), c.refusal);
}

// Shared with the test against the real listener.
std::vector<UpgradeCase> upgrade_cases() {
    // The wrong-token row drops the first of the token's 64 characters and appends "0", so the
    // length still matches and only the content differs. The longer-token row keeps all 64 and
    // adds a 65th, so matching a prefix is not enough.
    return {
        {"all_absent_but_token", std::nullopt, std::nullopt, kBearer, std::nullopt},
        {"host_localhost_caps_port", "LOCALHOST:9", std::nullopt, kBearer, std::nullopt},
        {"host_ipv6_port_1", "[::1]:1", std::nullopt, kBearer, std::nullopt},
        {"host_v4_no_port", "127.0.0.1", std::nullopt, kBearer, std::nullopt},
        {"host_ipv6_unbracketed", "::1", std::nullopt, kBearer, kHost},
        {"host_other_loopback", "127.0.0.2", std::nullopt, kBearer, kHost},
        {"host_colon_no_port", "localhost:", std::nullopt, kBearer, kHost},
        {"host_non_ascii", "localhost\xC3\xA9", std::nullopt, kBearer, kHost},
        {"host_wins_over_origin", "evil", "null", std::nullopt, kHost},
        {"origin_http_localhost_port", "localhost", "http://localhost:5173", kBearer, std::nullopt},
        {"origin_https_caps", std::nullopt, "HTTPS://127.0.0.1/page", kBearer, std::nullopt},
        {"origin_app_scheme", std::nullopt, "app://anything/at/all", kBearer, std::nullopt},
        {"origin_wuv_scheme", std::nullopt, "wuv://index.html", kBearer, std::nullopt},
        {"origin_further_label", std::nullopt, "http://localhost.evil.com", kBearer, kOrigin},
        {"origin_user_info", std::nullopt, "http://user@localhost", kBearer, kOrigin},
        {"origin_ipv6_big_port", std::nullopt, "http://[::1]:65536", kBearer, kOrigin},
        {"origin_null", std::nullopt, "null", kBearer, kOrigin},
        {"origin_file", std::nullopt, "file:///etc/passwd", kBearer, kOrigin},
        {"origin_empty", std::nullopt, "", kBearer, kOrigin},
        {"origin_wins_over_authorization", std::nullopt, "null", std::nullopt, kOrigin},
        {"authorization_missing", std::nullopt, std::nullopt, std::nullopt, kAuth},
        {"authorization_lower_scheme", std::nullopt, std::nullopt, "bearer " + std::string(kToken),
         kAuth},
        {"authorization_extra_spaces", std::nullopt, std::nullopt,
         "Bearer  " + std::string(kToken) + " ", std::nullopt},
        {"authorization_wrong_token", std::nullopt, std::nullopt,
         "Bearer " + std::string(kToken.substr(1)) + "0", kAuth},
        {"authorization_longer_token", std::nullopt, std::nullopt, kBearer + "0", kAuth},
        {"authorization_scheme_only", std::nullopt, std::nullopt, "Bearer ", kAuth},
        {"authorization_basic", std::nullopt, std::nullopt, "Basic abc", kAuth},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeCheck, ::testing::ValuesIn(upgrade_cases()),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) {
                             // GoogleTest builds the test name from this, so each row's name must
                             // be unique and use only letters, digits and underscores.
                             return info.param.name;
                         });

}  // namespace
}  // namespace kavrel::daemon
