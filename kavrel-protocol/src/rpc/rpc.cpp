/*
 * Builds JSON-RPC errors, responses and notifications and turns message records into text and
 * back. The named error builders pair a code with its message and go through one of the two
 * rpc_error overloads, which settle whether the error carries data. Such an error then travels in
 * an RpcResponse, or as the failed outcome given to reply_text, which picks a writer by outcome
 * instead of filling a response. Nothing here keeps state between calls.
 */
#include "rpc/rpc.h"

#include "rpc/frame.h"

namespace kavrel::rpc {

namespace {

std::string joined(std::string_view prefix, std::string_view rest) {
    std::string s(prefix);
    s += rest;
    return s;
}

}  // namespace

// The members written are those listed in the type's describe_json, so a new field must be added
// there too.
void RpcError::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}
void RpcRequest::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}
void RpcResponse::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}
void RpcNotification::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

Result<RpcRequest, json::ReadError> RpcRequest::parse_text(std::string_view text) {
    return json::from_text<RpcRequest>(text);
}

// Assigning makes the optional hold a value even when that value is null, so a null result still
// counts as a success; error stays unset.
RpcResponse rpc_success_response(RequestId id, json::Value result) {
    RpcResponse r;
    r.id = std::move(id);
    r.result = std::move(result);
    return r;
}

RpcResponse rpc_error_response(RequestId id, RpcError error) {
    RpcResponse r;
    r.id = std::move(id);
    r.error = std::move(error);
    return r;
}

std::string reply_text(const RequestId& id, const Result<json::Value, RpcError>& outcome) {
    return outcome ? result_text(id, *outcome) : error_text(id, outcome.error());
}

RpcNotification rpc_notification(std::string method, json::Value params) {
    RpcNotification n;
    n.method = std::move(method);
    n.params = std::move(params);
    return n;
}

RpcError rpc_error(std::int32_t code, std::string message) {
    return RpcError{code, std::move(message), std::nullopt};
}

// With reason "unauthorized" the data becomes {"reason":"unauthorized"}. The object starts empty,
// so the appended key cannot be a duplicate.
RpcError rpc_error(std::int32_t code, std::string message, std::string_view reason) {
    json::Object data;
    data.append_new("reason", json::Value(reason));
    return RpcError{code, std::move(message), json::Value(std::move(data))};
}

RpcError parse_error(std::string_view read_failure) {
    return rpc_error(code::parse_error, joined(message::invalid_json_rpc, read_failure));
}

RpcError method_not_found(std::string_view method) {
    return rpc_error(code::method_not_found, joined(message::method_not_found, method));
}

RpcError invalid_params(std::string_view reader_text) {
    return rpc_error(code::invalid_params, joined(message::invalid_params, reader_text));
}

RpcError internal_error(std::string message) {
    return rpc_error(code::internal_error, std::move(message));
}

// For "s1" the message reads "unknown session: s1"; without a reason argument the error has no
// data.
RpcError unknown_session(std::string_view session_id) {
    return rpc_error(code::unknown_session, joined(message::unknown_session, session_id));
}

RpcError untrusted_project_error(std::string_view folder) {
    return rpc_error(code::untrusted_project, joined(message::untrusted_project, folder),
                     reason::untrusted_project);
}

// Shares code and reason with invalid_daemon_token_error, so only the message tells the two apart.
RpcError handshake_required_error() {
    return rpc_error(code::unauthorized, std::string(message::handshake_required),
                     reason::unauthorized);
}

RpcError invalid_daemon_token_error() {
    return rpc_error(code::unauthorized, std::string(message::invalid_daemon_token),
                     reason::unauthorized);
}

RpcError remote_client_forbidden(std::string message) {
    return rpc_error(code::remote_client_forbidden, std::move(message),
                     reason::remote_client_forbidden);
}

}  // namespace kavrel::rpc
