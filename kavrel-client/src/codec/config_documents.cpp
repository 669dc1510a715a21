/*
 * Builds the params of the configuration requests and decodes replies to them. Params functions
 * turn a record or list into a JSON value, bare or as the one member of an object. Result
 * functions consume the value they are given and return the decoded data or a read error. No state
 * is kept between calls.
 */
#include "codec/config_documents.h"

#include <utility>

#include "codec/replies.h"
#include "json/record.h"

namespace kavrel::client::codec {

namespace {
// Both arguments are taken by value and moved on, so a temporary list or record is not copied
// again here.
json::Value wrapped(std::string member, json::Value value) {
    json::Object o;
    o.append_new(std::move(member), std::move(value));
    return json::Value(std::move(o));
}
}  // namespace

json::Value config_update_params(const wire::AgentConfigUpdateRequest& patch) {
    return json::to_value(patch);
}

json::Value mcp_save_params(const std::vector<wire::McpServerConfig>& servers) {
    return wrapped("servers", json::to_value(servers));
}

json::Value skills_update_params(const wire::SkillsConfigSummary& skills) {
    return wrapped("skills", json::to_value(skills));
}

json::Value skills_list_params(const std::optional<std::string>& cwd) {
    return wrapped("cwd", cwd ? json::Value(*cwd) : json::Value());
}

Result<wire::AgentConfigDocument, json::ReadError> config_document_from_result(
    json::Value&& result) {
    return from_result<wire::AgentConfigDocument>(std::move(result));
}

Result<std::vector<wire::McpServerConfig>, json::ReadError> mcp_servers_from_result(
    json::Value&& result) {
    return list_from_result<wire::McpServerConfig>(std::move(result), "servers");
}

Result<wire::SkillsConfigSummary, json::ReadError> skills_from_result(json::Value&& result) {
    return from_result<wire::SkillsConfigSummary>(std::move(result));
}

}  // namespace kavrel::client::codec
