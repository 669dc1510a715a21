#pragma once

// The JSON-RPC errors that the daemon's method arms (app and AHP) share, with the checks that
// give them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

struct WorkspaceError;

// -32020 "unknown session: {}" when the session (a pointer or an optional) is absent.
template <class Session>
Result<Session, rpc::RpcError> session_or_unknown_error(Session session,
                                                        std::string_view session_id) {
    if (!session) return fail(rpc::unknown_session(session_id));
    return session;
}

// The member as text (the empty one included); -32602 "missing string parameter '{}'" when
// params is no object, or the member is missing or no JSON string.
Result<std::string, rpc::RpcError> require_string_param(const json::Value& params,
                                                        std::string_view name);

// -32602 "the working directory must be a local file: URI" when there is no local path.
Result<std::string, rpc::RpcError> working_directory_uri_error(std::optional<std::string> path);

// -32602 "workingDirectories is required" when there are none.
template <class List>
Result<List, rpc::RpcError> working_directories_required(std::optional<List> list) {
    if (!list) {
        return fail(rpc::rpc_error(rpc::code::invalid_params, "workingDirectories is required"));
    }
    return std::move(*list);
}

// -32602 "missing boolean 'trusted'" when the flag is absent.
Result<bool, rpc::RpcError> trusted_flag_required(std::optional<bool> trusted);

// A blocking job's outcome: its value, or -32603 with the text of why the job failed.
template <class T>
Result<T, rpc::RpcError> internal_error_from_display(Result<T, std::string> outcome) {
    if (!outcome) return fail(rpc::internal_error(std::move(outcome).error()));
    return std::move(outcome).value();
}

rpc::RpcError workspace_error_to_rpc(const WorkspaceError& error);

}  // namespace kavrel::daemon
