/*
 * Carries the workspace records to JSON and their requests from params by handing each type to the
 * shared json and rpc templates, which work from the describe_json functions of the header.
 */
#include "wire/workspace_records.h"

#include <utility>

namespace kavrel::wire {

// HandoffOpenRequest::target is initialized from this, so a new text changes what a missing
// "target" means on the wire.
std::string default_handoff_target() {
    return "ide";
}

json::Value WorkspaceRecord::serialize_value() const {
    return json::to_value(*this);
}

json::Value WorkspaceRecord::into_value() && {
    // The value has to be built before the reset, which puts each field back to its initializer;
    // the other way round would return an empty record.
    json::Value v = json::to_value(*this);
    *this = {};
    return v;
}

json::Value WorktreeInfo::serialize_value() const {
    return json::to_value(*this);
}

json::Value WorktreeInfo::into_value() && {
    json::Value v = json::to_value(*this);
    *this = {};
    return v;
}

json::Value GitStatusSummary::serialize_value() const {
    return json::to_value(*this);
}

json::Value GitStatusSummary::into_value() && {
    json::Value v = json::to_value(*this);
    *this = {};
    return v;
}

json::Value WorkspaceCreatePrResponse::serialize_value() const {
    return json::to_value(*this);
}

Result<WorkspaceRevertRequest, rpc::RpcError> WorkspaceRevertRequest::from_params(
    json::Value params) {
    return rpc::from_params<WorkspaceRevertRequest>(params);
}

Result<WorkspaceCreatePrRequest, rpc::RpcError> WorkspaceCreatePrRequest::from_params(
    json::Value params) {
    return rpc::from_params<WorkspaceCreatePrRequest>(params);
}

Result<WorkspaceListFilesRequest, rpc::RpcError> WorkspaceListFilesRequest::from_params(
    json::Value params) {
    return rpc::from_params<WorkspaceListFilesRequest>(params);
}

Result<HandoffOpenRequest, rpc::RpcError> HandoffOpenRequest::from_params(json::Value params) {
    return rpc::from_params<HandoffOpenRequest>(params);
}

}  // namespace kavrel::wire
