/*
 * Reads JSON texts from JavaScript into free values, lists and records. The typed readers share
 * the from_json_text template, while the free value drives a reader itself under the same policy.
 * The configuration patch gets one more pass after decoding, which turns cleared settings into
 * absent ones.
 */
#include "codec/js_args.h"

#include "text/characters.h"

namespace kavrel::client::codec {

Result<json::Value, json::ReadError> json_value_from_json_text(std::string_view text) {
    json::Reader r(text);
    r.set_policy(kJsTextPolicy);
    json::Value v;
    // finish() runs only after a successful read and fails on leftover text, so "1 2" is refused
    // although its first value reads well.
    if (!r.read_value(v) || !r.finish()) return fail(r.error());
    return v;
}

Result<std::vector<json::Value>, json::ReadError> json_values_from_json_text(
    std::string_view text) {
    return from_json_text<std::vector<json::Value>>(text);
}

Result<std::vector<std::string>, json::ReadError> string_list_from_json_text(
    std::string_view text) {
    return from_json_text<std::vector<std::string>>(text);
}

Result<std::vector<wire::McpServerConfig>, json::ReadError> mcp_servers_from_json_text(
    std::string_view text) {
    return from_json_text<std::vector<wire::McpServerConfig>>(text);
}

Result<std::vector<wire::PromptAttachment>, json::ReadError> prompt_attachments_from_json_text(
    std::string_view text) {
    return from_json_text<std::vector<wire::PromptAttachment>>(text);
}

Result<wire::SkillsConfigSummary, json::ReadError> skills_config_from_json_text(
    std::string_view text) {
    return from_json_text<wire::SkillsConfigSummary>(text);
}

Result<wire::AgentConfigUpdateRequest, json::ReadError> agent_config_update_from_json_text(
    std::string_view text) {
    auto patch = from_json_text<wire::AgentConfigUpdateRequest>(text);
    if (!patch) return patch;
    // The record's reader takes null as "clear"; from JavaScript it means "leave as it is".
    auto absent_when_cleared = [](auto& setting) {
        // The outer optional says whether the member was given, the inner one whether it holds a
        // value. Null gives a set outer and an empty inner, and the reset makes it absent. The
        // test is for presence, so a given false or 0 stays.
        if (setting && !*setting) setting.reset();
    };
    absent_when_cleared(patch->auto_compact);
    absent_when_cleared(patch->daemon_idle_timeout_secs);
    return patch;
}

bool is_blank(std::string_view text) {
    return text::trim_white_space(text).empty();
}

}  // namespace kavrel::client::codec
