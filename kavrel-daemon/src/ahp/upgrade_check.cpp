/*
 * Decides whether a WebSocket upgrade may go ahead, testing path, Origin and token in that order
 * and returning the first refusal. The helpers cut token candidates out of the query and the
 * Authorization header as views into the request, so its text must outlive the check.
 */
#include "ahp/upgrade_check.h"

#include <algorithm>

#include "transport/token_compare.h"

namespace kavrel::daemon {

namespace {

bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7f);
    });
}

// The first matching piece wins, whichever key it uses: "a=1&token=x&tkn=y" gives "x". The value
// is returned as sent, with no percent-decoding.
std::optional<std::string_view> query_token(std::string_view query) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        for (std::string_view key : {std::string_view("tkn="), std::string_view("token=")}) {
            if (piece.starts_with(key)) return piece.substr(key.size());
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> header) {
    // Seven is the length of "Bearer ", whose case must match exactly. Blanks around the token are
    // trimmed below.
    if (!header || !printable_ascii(*header) || header->size() < 7) return std::nullopt;
    if (!header->starts_with("Bearer ")) return std::nullopt;
    std::string_view rest = header->substr(7);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
    return rest;
}

}  // namespace

std::optional<AhpUpgradeRefusal> check_ahp_upgrade(
    const AhpUpgradeRequest& request, std::string_view token,
    const std::vector<std::string>& allowed_origins) {
    const std::size_t mark = request.target.find('?');
    std::string_view path = request.target.substr(0, mark);
    if (path.empty() && mark == std::string_view::npos) path = "/";
    // The match is exact: "/ahp?tkn=x" passes, "/ahp/" does not.
    if (path != "/ahp") return AhpUpgradeRefusal{404, "wrong path"};

    // A request without an Origin header goes straight on to the token.
    if (request.origin) {
        const std::string_view origin = printable_ascii(*request.origin) ? *request.origin : "";
        const bool allowed = origin == kVscodeAppOrigin ||
                             std::find(allowed_origins.begin(), allowed_origins.end(), origin) !=
                                 allowed_origins.end();
        if (!allowed) return AhpUpgradeRefusal{403, "origin not allowed"};
    }

    const std::optional<std::string_view> candidates[] = {
        mark == std::string_view::npos ? std::nullopt
                                       : query_token(request.target.substr(mark + 1)),
        bearer_token(request.authorization)};
    // Either place is enough: a wrong token in the query does not rule out a right one in the
    // header.
    for (const auto& candidate : candidates) {
        if (candidate && constant_time_eq(*candidate, token)) return std::nullopt;
    }
    return AhpUpgradeRefusal{401, "missing or wrong token"};
}

}  // namespace kavrel::daemon
