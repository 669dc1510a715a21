#pragma once

// The configuration methods as the desktop program sends and reads them:
//
//   co_await client->request(std::string(wire::method::config_mcp_save),
//                            codec::mcp_save_params(servers));
//   auto servers = codec::mcp_servers_from_result(std::move(result));
//   std::string text = codec::js_text(*servers);               // for JavaScript
//
// The records are the wire's (wire/config_documents.h). A reply that does not decode fails the
// call with the client's JSON error; the defaults of the records fill whatever an acceptable
// reply leaves out. "kavrel/config/get" and "kavrel/config/skills_list" are not decoded: their
// results reach JavaScript as they came.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/value.h"
#include "wire/config_documents.h"

namespace kavrel::client::codec {

// "kavrel/config/update": the patch, its absent members left out ({} when nothing is set).
json::Value config_update_params(const wire::AgentConfigUpdateRequest& patch);
// "kavrel/config/mcp_save": {"servers": [...]}.
json::Value mcp_save_params(const std::vector<wire::McpServerConfig>& servers);
// "kavrel/config/skills_update": {"skills": {...}}.
json::Value skills_update_params(const wire::SkillsConfigSummary& skills);
// "kavrel/config/skills_list": {"cwd": the folder, or null}.
json::Value skills_list_params(const std::optional<std::string>& cwd);

// The whole result of "kavrel/config/update".
Result<wire::AgentConfigDocument, json::ReadError> config_document_from_result(
    json::Value&& result);
// The member "servers" of "kavrel/config/mcp_list" and "kavrel/config/mcp_save": a result that
// is no object or lacks it is the empty list; a member that is no array fails.
Result<std::vector<wire::McpServerConfig>, json::ReadError> mcp_servers_from_result(
    json::Value&& result);
// The whole result of "kavrel/config/skills_update".
Result<wire::SkillsConfigSummary, json::ReadError> skills_from_result(json::Value&& result);

}  // namespace kavrel::client::codec
