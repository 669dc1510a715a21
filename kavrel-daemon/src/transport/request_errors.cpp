/*
 * Turns absent or mistyped request parameters and workspace failures into JSON-RPC errors. Each
 * check returns either the usable value or an invalid_params error, while the workspace mapping
 * picks the error by the failure's kind.
 */
#include "transport/request_errors.h"

#include "workspace/service.h"

namespace kavrel::daemon {

Result<std::string, rpc::RpcError> require_string_param(const json::Value& params,
                                                        std::string_view name) {
    const json::Value* member = params.find(name);
    if (!member || !member->is_string()) {
        std::string message = "missing string parameter '";
        message += name;
        message += '\'';
        return fail(rpc::rpc_error(rpc::code::invalid_params, std::move(message)));
    }
    return member->as_string();
}

Result<std::string, rpc::RpcError> working_directory_uri_error(std::optional<std::string> path) {
    if (!path) {
        return fail(rpc::rpc_error(rpc::code::invalid_params,
                                   "the working directory must be a local file: URI"));
    }
    return std::move(*path);
}

Result<bool, rpc::RpcError> trusted_flag_required(std::optional<bool> trusted) {
    // Tests presence, not the value: an explicit false passes and is returned as false.
    if (!trusted) {
        return fail(rpc::rpc_error(rpc::code::invalid_params,
                                   std::string(rpc::message::missing_boolean_trusted)));
    }
    return *trusted;
}

rpc::RpcError workspace_error_to_rpc(const WorkspaceError& error) {
    using Kind = WorkspaceError::Kind;
    switch (error.kind) {
        case Kind::not_trusted:
            return rpc::untrusted_project_error(error.text);
        // Faults in the caller's input carry the bare text; the internal errors below use
        // display() instead.
        case Kind::path_missing:
        case Kind::invalid_argument:
            return rpc::rpc_error(rpc::code::invalid_params, error.text);
        // Shares internal_error with the kinds below, so the git_timeout reason is what tells a
        // timeout apart.
        case Kind::timeout:
            return rpc::rpc_error(rpc::code::internal_error, error.display(),
                                  rpc::reason::git_timeout);
        // Named rather than left to a default, so that a compiler's switch warning can point out a
        // Kind added later.
        case Kind::git_failed:
        case Kind::io:
        case Kind::json:
            break;
    }
    return rpc::internal_error(error.display());
}

}  // namespace kavrel::daemon
