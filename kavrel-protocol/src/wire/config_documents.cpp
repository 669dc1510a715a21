/*
 * Turns the params of three configuration calls into typed records through the generic reader
 * rpc::from_params. The skills and server-list readers first unwrap an optional enclosing member,
 * while the agent update is read from the params as they stand.
 */
#include "wire/config_documents.h"

namespace kavrel::wire {
namespace {

// The member `key` of a params object that has it; otherwise the params themselves.
const json::Value& member_or_whole(const json::Value& params, std::string_view key) {
    if (const json::Object* o = params.if_object()) {
        if (const json::Value* inner = o->find(key)) return *inner;
    }
    // Non-objects end here too, so a bare array of servers is read as the list itself.
    return params;
}

}  // namespace

Result<SkillsConfigSummary, rpc::RpcError> SkillsConfigSummary::from_params(
    const json::Value& params) {
    return rpc::from_params<SkillsConfigSummary>(member_or_whole(params, "skills"));
}

Result<std::vector<McpServerConfig>, rpc::RpcError> McpServerConfig::list_from_params(
    const json::Value& params) {
    return rpc::from_params<std::vector<McpServerConfig>>(member_or_whole(params, "servers"));
}

Result<AgentConfigUpdateRequest, rpc::RpcError> AgentConfigUpdateRequest::from_params(
    const json::Value& params) {
    return rpc::from_params<AgentConfigUpdateRequest>(params);
}

}  // namespace kavrel::wire
