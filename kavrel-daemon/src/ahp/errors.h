/*
 * Pairs failure cases with JSON-RPC codes and message texts. Callers pick a function by the
 * failure they met; it fills in the message and passes it to `make`, directly or through
 * `invalid_params`, and `make` hands code and text to rpc::rpc_error. The string_view arguments
 * are copied into the message, so they need not outlive the call.
 */
#pragma once

// The endpoint's JSON-RPC error codes and the errors built from them. None carries data but
// the unsupported-version error, which lists the versions on offer.

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/rpc.h"

namespace kavrel::daemon::ahp_error {

namespace code {
// JSON-RPC's own, as the app protocol has them.
inline constexpr std::int32_t invalid_json = rpc::code::parse_error;
inline constexpr std::int32_t method_not_found = rpc::code::method_not_found;
inline constexpr std::int32_t invalid_params = rpc::code::invalid_params;
inline constexpr std::int32_t internal_error = rpc::code::internal_error;
// The number JSON-RPC 2.0 reserves for an invalid request, written out here while its neighbours
// come from rpc::code.
inline constexpr std::int32_t invalid_request = -32600;
// The endpoint's.
inline constexpr std::int32_t not_initialised = -32000;
// Shared by unknown_channel(), unknown_chat() and unknown_session(), so a client can tell the
// three apart by the message alone.
inline constexpr std::int32_t unknown_channel = -32001;  // a channel, a chat or a session
inline constexpr std::int32_t unknown_provider = -32002;
inline constexpr std::int32_t session_exists = -32003;
inline constexpr std::int32_t unsupported_version = -32005;
inline constexpr std::int32_t not_readable = -32008;  // a local resource or kept content
inline constexpr std::int32_t refused = -32009;
// Goes out with session_gone(), not with unknown_session(), which answers with unknown_channel.
inline constexpr std::int32_t session_gone = rpc::code::unknown_session;
}  // namespace code

inline rpc::RpcError make(std::int32_t code, std::string message) {
    return rpc::rpc_error(code, std::move(message));
}

// The constant has the same name as this function, so the code:: in front is needed; without it
// the name would mean the function. The same holds for the other pairs below.
inline rpc::RpcError invalid_json(std::string_view fault) {
    return make(code::invalid_json, "Invalid JSON: " + std::string(fault));
}
inline rpc::RpcError jsonrpc_must_be_2() {
    return make(code::invalid_request, "jsonrpc must be 2.0");
}
inline rpc::RpcError first_method() {
    return make(code::not_initialised, "initialize or reconnect must be the first method");
}
inline rpc::RpcError method_not_found(std::string_view method) {
    return make(code::method_not_found, "Method not found: " + std::string(method));
}
inline rpc::RpcError invalid_params(std::string message) {
    return make(code::invalid_params, std::move(message));
}
// "<name> is required"
inline rpc::RpcError required(std::string_view name) {
    // A missing parameter has the same code as a malformed one: required("offset") gives
    // invalid_params with "offset is required".
    return invalid_params(std::string(name) + " is required");
}
inline rpc::RpcError internal_error(std::string message) {
    return make(code::internal_error, std::move(message));
}
inline rpc::RpcError unknown_channel(std::string_view channel) {
    return make(code::unknown_channel, "Unknown channel " + std::string(channel));
}
inline rpc::RpcError unknown_chat(std::string_view channel) {
    return make(code::unknown_channel, "Unknown chat " + std::string(channel));
}
inline rpc::RpcError unknown_session(std::string_view channel) {
    return make(code::unknown_channel, "Unknown session " + std::string(channel));
}
inline rpc::RpcError unknown_provider(std::string_view provider) {
    return make(code::unknown_provider, "Unknown provider " + std::string(provider));
}
inline rpc::RpcError session_exists() {
    return make(code::session_exists, "Session already exists");
}
inline rpc::RpcError not_readable(std::string message) {
    return make(code::not_readable, std::move(message));
}
inline rpc::RpcError refused(std::string message) {
    return make(code::refused, std::move(message));
}
// Takes a session id, where unknown_session() takes the channel the client named.
inline rpc::RpcError session_gone(std::string_view session_id) {
    return make(code::session_gone, "session not found: " + std::string(session_id));
}

}  // namespace kavrel::daemon::ahp_error
