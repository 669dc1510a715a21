#pragma once

// What the desktop program reads from a reply, over the records of the wire headers:
//
//   auto status = codec::from_result<wire::DaemonStatusResponse>(std::move(result));
//   auto sessions = codec::list_from_result<wire::SessionMeta>(std::move(result),
//                                                             codec::kSessionsMember);
//
// A result that does not decode fails the call with the client's JSON error ("JSON error: {}",
// DaemonClient::call); no partial record or list is handed on.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "rpc/rpc.h"
#include "wire/control.h"

namespace kavrel::client::codec {

// A reply's result as record T, taking its texts over.
template <class T>
Result<T, json::ReadError> from_result(json::Value&& result) {
    return json::from_value<T>(std::move(result));
}

// The handshake answer. A daemon that does not name the connection's scope serves it as
// "local": a missing client_scope (or a five-element array) reads as "local"; null does not.
Result<wire::HandshakeResponse, json::ReadError> handshake_from_result(json::Value&& result);

// The attach answer. A snapshot in its array form must reach its in_flight_assistant
// element (null when there is none), so an array that ends before it fails there, at 6.
Result<wire::AttachResponse, json::ReadError> attach_from_result(json::Value&& result);

// The member of a list reply that holds the list.
inline constexpr std::string_view kSessionsMember = "sessions";  // session/list and /history
inline constexpr std::string_view kWorktreesMember = "worktrees";
inline constexpr std::string_view kWorkspacesMember = "workspaces";

namespace detail {
// The list member of a result: nothing when the result is no object or lacks the member.
json::Value* list_member(json::Value& result, std::string_view member);
}  // namespace detail

// A list reply: the list under `member` of the result, each element read as T. A result that
// is not an object, or has no such member, is the empty list; a member that is not an array
// (null included) fails with "a sequence" expected.
template <class T>
Result<std::vector<T>, json::ReadError> list_from_result(json::Value&& result,
                                                         std::string_view member) {
    json::Value* list = detail::list_member(result, member);
    if (!list) return std::vector<T>{};
    return json::from_value<std::vector<T>>(std::move(*list));
}

// The "error" member of a reply. One that does not decode as an error object still fails the
// call: with -32603, its compact text as the message, and no data.
rpc::RpcError rpc_error_from_reply(const json::Value& error);

}  // namespace kavrel::client::codec
