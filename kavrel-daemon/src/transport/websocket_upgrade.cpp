/*
 * Decides from three request headers whether an upgrade may go ahead and, when it may not, yields
 * the refusal to answer with. The checks run in a fixed order and stop at the first failure, so a
 * bad Host together with a bad token gives 403, not 401. Host and the authority of a web Origin go
 * through the same loopback test and so accept the same names and ports. Nothing is kept between
 * calls.
 */
#include "transport/websocket_upgrade.h"

#include <string>

#include "text/ascii.h"
#include "text/characters.h"
#include "text/number.h"
#include "text/utf8.h"
#include "transport/token_compare.h"

namespace kavrel::daemon {

namespace {

constexpr UpgradeRefusal kForbiddenHost{403, "forbidden host"};
constexpr UpgradeRefusal kForbiddenOrigin{403, "forbidden origin"};
constexpr UpgradeRefusal kUnauthorized{401, "unauthorized"};

// Visible ASCII and tab only, as a header value must be to be read as text.
bool is_header_text(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

// Text that is not valid UTF-8 loses only spaces and tabs at its ends, as the wider white-space
// trim is used only on text that decodes.
std::string_view trim(std::string_view text) {
    if (text::utf8::is_valid(text)) return text::trim_white_space(text);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_valid_port(std::string_view port) {
    return !port.empty() && text::parse_u16_text(port).ok();
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool is_loopback_host(std::string_view text) {
    const std::string host = text::ascii_lower(trim(text));
    if (host.empty()) return false;
    if (host.find_first_of("@/") != std::string::npos) return false;
    const std::string_view view(host);
    if (starts_with(view, "[::1]")) {
        // The prefix is five characters, so "[::1]:8080" leaves ":8080" and "[::1]x" is refused.
        // This form is handled first because the colon search below would cut inside the brackets.
        const std::string_view rest = view.substr(5);
        if (rest.empty()) return true;
        return rest.front() == ':' && is_valid_port(rest.substr(1));
    }
    const std::size_t colon = view.find(':');
    const std::string_view name = view.substr(0, colon);
    if (name != "localhost" && name != "127.0.0.1") return false;
    return colon == std::string_view::npos || is_valid_port(view.substr(colon + 1));
}

std::optional<UpgradeRefusal> check_app_websocket_upgrade(const UpgradeHeaders& headers,
                                                          std::string_view token) {
    // A missing Host or Origin passes its check; only Authorization must be there.
    if (headers.host) {
        if (!is_header_text(*headers.host) || !is_loopback_host(*headers.host)) {
            return kForbiddenHost;
        }
    }
    if (headers.origin) {
        if (!is_header_text(*headers.origin)) return kForbiddenOrigin;
        const std::string origin = text::ascii_lower(trim(*headers.origin));
        const std::string_view view(origin);
        // The page schemes of the desktop application framework.
        const bool app_page = starts_with(view, "app://") || starts_with(view, "wuv://");
        if (!app_page) {
            std::string_view authority;
            if (starts_with(view, "http://")) {
                authority = view.substr(7);
            } else if (starts_with(view, "https://")) {
                authority = view.substr(8);
            } else {
                return kForbiddenOrigin;
            }
            // With the scheme gone, "localhost:3000/x" leaves "localhost:3000". Without a slash,
            // find gives npos and substr keeps the whole text.
            authority = authority.substr(0, authority.find('/'));
            if (!is_loopback_host(authority)) return kForbiddenOrigin;
        }
    }
    if (!headers.authorization) return kUnauthorized;
    const std::string_view authorization = *headers.authorization;
    if (!is_header_text(authorization) || authorization.size() <= 6 ||
        !starts_with(authorization, "Bearer ")) {
        return kUnauthorized;
    }
    // The prefix test has shown at least seven characters, so substr(7) cannot throw.
    if (!constant_time_eq(trim(authorization.substr(7)), token)) return kUnauthorized;
    return std::nullopt;
}

}  // namespace kavrel::daemon
