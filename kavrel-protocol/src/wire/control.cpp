/*
 * Parses and compares dotted version texts, and converts the daemon-level messages between JSON
 * and their records. The conversions hold no field logic: they hand over to the generic JSON
 * functions, which work from each record's descriptor. Readers return a Result carrying the error,
 * except the lenient drain reader, which falls back to a default request.
 */
#include "wire/control.h"

#include <charconv>
#include <system_error>

namespace kavrel::wire {
namespace {

// One "+" may lead; then one or more decimal digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_version_number(std::string_view part) {
    // std::from_chars accepts no plus sign, so one is dropped here; a second one, as in "++1",
    // still fails below.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const char* end = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), end, n);
    // A number past 64 bits sets ec, and trailing characters leave ptr short of end, so "4-beta"
    // is refused.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_version_major_minor(
    std::string_view version) {
    std::size_t dot = version.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view rest = version.substr(dot + 1);
    auto major = parse_version_number(version.substr(0, dot));
    // The minor stops at a second dot, or runs to the end without one; later parts go unchecked,
    // so "1.4.2-beta" gives (1, 4).
    auto minor = parse_version_number(rest.substr(0, rest.find('.')));
    if (!major || !minor) return std::nullopt;
    return std::pair{*major, *minor};
}

bool versions_compatible(std::string_view a, std::string_view b) {
    auto va = parse_version_major_minor(a);
    auto vb = parse_version_major_minor(b);
    // A version that does not parse is incompatible even with an identical text.
    if (!va || !vb) return false;
    // "1.2" and "1.9" match on the major alone; "0.9" and "1.9" fail here, and "0.2" and "0.3"
    // fail on the minor below.
    if (va->first != 0 || vb->first != 0) return va->first == vb->first;
    return va->second == vb->second;
}

Result<HandshakeRequest, json::ReadError> HandshakeRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<HandshakeRequest>(params);
}

json::Value HandshakeResponse::serialize_value() const {
    return json::to_value(*this);
}

json::Value DaemonStatusResponse::serialize_value() const {
    return json::to_value(*this);
}

Result<DrainAndRestartRequest, json::ReadError> DrainAndRestartRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<DrainAndRestartRequest>(params);
}

DrainAndRestartRequest DrainAndRestartRequest::from_params_or_default(const json::Value& params) {
    auto r = deserialize_object(params);
    return r ? *r : DrainAndRestartRequest{};
}

json::Value DrainAndRestartResponse::serialize_value() const {
    return json::to_value(*this);
}

Result<AttachRequest, json::ReadError> AttachRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<AttachRequest>(params);
}

Result<AttachRequest, rpc::RpcError> AttachRequest::from_params(const json::Value& params) {
    return rpc::from_params<AttachRequest>(params);
}

json::Value AttachResponse::into_value() && {
    AttachResponse self = std::move(*this);
    return json::to_value(self);
}

json::Value SessionsChangedNotification::serialize_value() const {
    return json::to_value(*this);
}

}  // namespace kavrel::wire
