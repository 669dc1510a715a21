#pragma once

// JSON-RPC 2.0 messages of the app protocol and the table of its error codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "json/record.h"
#include "rpc/request_id.h"

namespace kavrel::rpc {

// Error codes the daemon sends.
namespace code {
inline constexpr std::int32_t parse_error = -32700;
inline constexpr std::int32_t method_not_found = -32601;
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t internal_error = -32603;
inline constexpr std::int32_t unauthorized = -32001;
inline constexpr std::int32_t untrusted_project = -32010;
inline constexpr std::int32_t unknown_session = -32020;
inline constexpr std::int32_t agent_failure = -32050;
inline constexpr std::int32_t remote_client_forbidden = -32060;
}  // namespace code

// Machine words carried in data.reason.
namespace reason {
inline constexpr std::string_view session_already_exists = "session_already_exists";
inline constexpr std::string_view unknown_engine = "unknown_engine";
inline constexpr std::string_view git_timeout = "git_timeout";
inline constexpr std::string_view unauthorized = "unauthorized";
inline constexpr std::string_view untrusted_project = "untrusted_project";
inline constexpr std::string_view remote_client_forbidden = "remote_client_forbidden";
}  // namespace reason

// Fixed messages, and the prefixes of the formatted ones ("{}" follows the prefix).
namespace message {
inline constexpr std::string_view invalid_json_rpc = "invalid JSON-RPC: ";
inline constexpr std::string_view method_not_found = "method not found: ";
inline constexpr std::string_view invalid_params = "invalid params: ";
inline constexpr std::string_view bad_handshake = "bad handshake: ";
inline constexpr std::string_view unknown_client_scope = "unknown client_scope: ";
inline constexpr std::string_view missing_boolean_trusted = "missing boolean 'trusted'";
inline constexpr std::string_view invalid_session_id = "invalid session_id";
inline constexpr std::string_view count_not_local_or_provider =
    "count must be \"local\" or \"provider\", not ";
inline constexpr std::string_view unknown_thinking_level = "unknown thinking level: ";
inline constexpr std::string_view unknown_model = "unknown model: ";
inline constexpr std::string_view session_already_exists = "session already exists: ";
inline constexpr std::string_view handshake_required =
    "must complete kavrel/daemon/handshake with valid daemon.token";
inline constexpr std::string_view invalid_daemon_token = "invalid daemon token";
inline constexpr std::string_view untrusted_project =
    "Project is not trusted for git/worktree operations: ";
inline constexpr std::string_view always_approve_untrusted =
    "cannot enable always-approve in an untrusted workspace";
inline constexpr std::string_view unknown_session = "unknown session: ";
inline constexpr std::string_view remote_may_not_call = "a remote client may not call ";
inline constexpr std::string_view remote_always_approve_off =
    "a remote client may not turn on always-approve (the daemon's [daemon] "
    "remote_always_approve is off)";
inline constexpr std::string_view remote_allow_always =
    "a remote client may not choose an allow-always option";
inline constexpr std::string_view remote_project_trust =
    "a remote client may not answer the project trust question";
inline constexpr std::string_view remote_stays_remote = "a remote connection stays remote";
}  // namespace message

struct RpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<json::Value> data;

    // Appends the compact JSON text.
    void serialize_text(std::string& out) const;
};

constexpr auto describe_json(json::Of<RpcError>) {
    using R = RpcError;
    return json::record<R>("RpcError",                            //
                           json::member("code", &R::code),        //
                           json::member("message", &R::message),  //
                           // A client reads the array form whole: [code, message, data].
                           json::member("data", &R::data, json::required_in_array));
}

struct RpcRequest {
    std::string jsonrpc;
    RequestId id;  // any JSON value, echoed in the response as it was written
    std::string method;
    json::Value params;  // null when absent

    // One line or WebSocket message; errors carry " at line L column C".
    static Result<RpcRequest, json::ReadError> parse_text(std::string_view text);
    void serialize_text(std::string& out) const;
};

constexpr auto describe_json(json::Of<RpcRequest>) {
    using R = RpcRequest;
    return json::record<R>("RpcRequest",                          //
                           json::member("jsonrpc", &R::jsonrpc),  //
                           json::member("id", &R::id),            //
                           json::member("method", &R::method),    //
                           json::member("params", &R::params, json::defaulted));
}

struct RpcResponse {
    std::string jsonrpc = "2.0";
    RequestId id;
    // A success holds a result even when it is null; it is then written "result":null.
    std::optional<json::Value> result;
    std::optional<RpcError> error;

    void serialize_text(std::string& out) const;
};

constexpr auto describe_json(json::Of<RpcResponse>) {
    using R = RpcResponse;
    return json::record<R>("RpcResponse",                         //
                           json::member("jsonrpc", &R::jsonrpc),  //
                           json::member("id", &R::id),            //
                           json::member("result", &R::result),    //
                           json::member("error", &R::error));
}

struct RpcNotification {
    std::string jsonrpc = "2.0";
    std::string method;
    json::Value params;

    void serialize_text(std::string& out) const;
};

constexpr auto describe_json(json::Of<RpcNotification>) {
    using R = RpcNotification;
    return json::record<R>("RpcNotification",                     //
                           json::member("jsonrpc", &R::jsonrpc),  //
                           json::member("method", &R::method),    //
                           json::member("params", &R::params));
}

RpcResponse rpc_success_response(RequestId id, json::Value result);
RpcResponse rpc_error_response(RequestId id, RpcError error);
RpcNotification rpc_notification(std::string method, json::Value params);
// The text of the reply to a call with this id: its result, or its error (rpc/frame.h writes
// it).
std::string reply_text(const RequestId& id, const Result<json::Value, RpcError>& outcome);

// An error with no data, and one whose data is {"reason": reason}.
RpcError rpc_error(std::int32_t code, std::string message);
RpcError rpc_error(std::int32_t code, std::string message, std::string_view reason);

// Rows of the error table that callers build often.
RpcError parse_error(std::string_view read_failure);        // -32700 "invalid JSON-RPC: {}"
RpcError method_not_found(std::string_view method);         // -32601
RpcError invalid_params(std::string_view reader_text);      // -32602 "invalid params: {}"
RpcError internal_error(std::string message);               // -32603
RpcError unknown_session(std::string_view session_id);      // -32020
RpcError untrusted_project_error(std::string_view folder);  // -32010, reason untrusted_project
RpcError handshake_required_error();                        // -32001, reason unauthorized
RpcError invalid_daemon_token_error();                      // -32001, reason unauthorized
RpcError remote_client_forbidden(std::string message);  // -32060, reason remote_client_forbidden

namespace detail {
template <class R>
Result<R, RpcError> params_result(Result<R, json::ReadError> r, std::string_view prefix) {
    if (!r) {
        std::string text(prefix);
        text += r.error().text();
        return fail(rpc_error(code::invalid_params, std::move(text)));
    }
    return std::move(r).value();
}
}  // namespace detail

// The params-reading rule: params (null when absent) read as R in object or array form; a
// failure is -32602 with prefix followed by the reader's text and no data.
template <class R>
Result<R, RpcError> from_params(const json::Value& params,
                                std::string_view prefix = message::invalid_params) {
    return detail::params_result<R>(json::from_value<R>(params), prefix);
}
// The same from params the caller gives up: their texts move into the record.
template <class R>
Result<R, RpcError> from_params(json::Value&& params,
                                std::string_view prefix = message::invalid_params) {
    return detail::params_result<R>(json::from_value<R>(std::move(params)), prefix);
}

}  // namespace kavrel::rpc
