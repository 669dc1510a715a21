#pragma once

// The ways a typed request reads the daemon's result, each taking the request's outcome
// whole so that a request error passes through unchanged:
//
//   auto reply = co_await request(method, params);
//   co_return reading::decoded<wire::WorkspaceRecord>(std::move(reply));
//   co_return reading::member_flag(std::move(reply), "removed");
//
// Records and lists fail with Json when they do not decode; texts and flags never fail.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "client/client_error.h"
#include "codec/replies.h"
#include "json/value.h"

namespace kavrel::client::reading {

using Reply = Result<json::Value, ClientError>;

// The whole result decoded as T.
template <class T>
Result<T, ClientError> decoded(Reply&& reply) {
    if (!reply) return fail(std::move(reply).error());
    auto record = codec::from_result<T>(std::move(reply).value());
    if (!record) return fail(ClientError::json(std::move(record).error()));
    return std::move(record).value();
}

// The list under `member`; empty when the result has no such member.
template <class T>
Result<std::vector<T>, ClientError> member_list(Reply&& reply, std::string_view member) {
    if (!reply) return fail(std::move(reply).error());
    auto list = codec::list_from_result<T>(std::move(reply).value(), member);
    if (!list) return fail(ClientError::json(std::move(list).error()));
    return std::move(list).value();
}

// The member's string, else `fallback`.
Result<std::string, ClientError> member_text(Reply&& reply, std::string_view member,
                                             std::string fallback);

// True only when the member is the JSON value true.
Result<bool, ClientError> member_flag(Reply&& reply, std::string_view member);

// Success means only that the daemon answered without an error.
Result<void, ClientError> ignored(Reply&& reply);

// Params built in place: the members in the order given.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members);

}  // namespace kavrel::client::reading
