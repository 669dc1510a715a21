/*
 * Describes a session's permission mode and thinking level as a JSON schema with current values,
 * and checks a proposed change to them. One constant table of modes feeds both the schema's enum
 * and the check, so what is offered and what is accepted stay in step. The thinking levels come
 * from the caller; an empty list drops that setting from the schema and from the values read out
 * of the metadata, and makes the check refuse it. No state is kept here: an accepted change is
 * returned, not applied.
 */
#include "projection/settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/record.h"

namespace kavrel::ahp {

namespace {

struct PermissionMode {
    std::string_view value;
    std::string_view label;
    std::string_view description;
};

constexpr PermissionMode kPermissionModes[] = {
    {"ask", "Ask", "Ask before a tool call that writes or runs something."},
    {"auto", "Auto",
     "A classifier judges each call that writes or runs something, when it runs, and asks when "
     "it is not sure. It does not guard what a call reads or sends. It is not a sandbox."},
    {"always-approve", "Always approve",
     "Run every tool call without a question. Only in a trusted folder."},
};

}  // namespace

json::Value session_config_schema(const std::vector<std::string>& thinking_levels) {
    // Parallel arrays: index 1 holds "auto", "Auto" and that mode's sentence. Filling them in one
    // pass keeps the rows aligned.
    json::Array values, labels, descriptions;
    for (const auto& mode : kPermissionModes) {
        values.emplace_back(mode.value);
        labels.emplace_back(mode.label);
        descriptions.emplace_back(mode.description);
    }
    json::Object permission;
    permission.insert("type", "string");
    permission.insert("title", "Permissions");
    permission.insert("description",
                      "When the agent asks before a tool call. kavrel's own permission modes.");
    permission.insert("enum", std::move(values));
    permission.insert("enumLabels", std::move(labels));
    permission.insert("enumDescriptions", std::move(descriptions));
    permission.insert("sessionMutable", true);

    json::Object properties;
    properties.insert(std::string(kPermissionModeKey), std::move(permission));
    if (!thinking_levels.empty()) {
        json::Object thinking;
        thinking.insert("type", "string");
        thinking.insert("title", "Thinking");
        thinking.insert("description", "How much the model thinks before it answers.");
        thinking.insert("enum", json::to_value(thinking_levels));
        thinking.insert("sessionMutable", true);
        properties.insert(std::string(kThinkingLevelKey), std::move(thinking));
    }
    json::Object schema;
    schema.insert("type", "object");
    schema.insert("properties", std::move(properties));
    return schema;
}

json::Value session_config_values(const std::optional<std::string>& permission_mode,
                                  const std::optional<std::string>& thinking_level) {
    json::Object values;
    if (permission_mode) values.insert(std::string(kPermissionModeKey), *permission_mode);
    if (thinking_level) values.insert(std::string(kThinkingLevelKey), *thinking_level);
    return values;
}

json::Value config_values(const wire::SessionMeta& meta) {
    std::optional<std::string> thinking;
    // With no levels offered the schema has no thinking property, so a level held in the metadata
    // is left out to keep values and schema consistent.
    if (!meta.thinking_levels.empty()) thinking = meta.thinking_level;
    return session_config_values(meta.permission_mode, thinking);
}

json::Value session_config_state(const wire::SessionMeta& meta) {
    json::Object state;
    state.insert("schema", session_config_schema(meta.thinking_levels));
    state.insert("values", config_values(meta));
    return state;
}

Result<SessionConfigValues, std::string> apply_config_change(
    const json::Object& proposal, const std::vector<std::string>& thinking_levels) {
    // Leaves the function only after the loop has passed the whole proposal, so a valid mode
    // followed by an unknown key is lost with the error. An empty proposal succeeds with both
    // members absent.
    SessionConfigValues out;
    for (const auto& member : proposal) {
        // Null when the value is not a string. Both branches test it before reading it, so a
        // number is refused like an unknown word.
        const std::string* text = member.value.if_string();
        if (member.key == kThinkingLevelKey) {
            if (!text || std::find(thinking_levels.begin(), thinking_levels.end(), *text) ==
                             thinking_levels.end()) {
                return fail(fmt::format("{}: unknown thinking level", member.key));
            }
            out.thinking_level = *text;
        } else if (member.key == kPermissionModeKey) {
            // The match is exact, so "Ask" is refused where "ask" passes.
            bool known =
                text && std::any_of(std::begin(kPermissionModes), std::end(kPermissionModes),
                                    [&](const auto& m) { return m.value == *text; });
            if (!known) return fail(fmt::format("{}: unknown permission mode", member.key));
            out.permission_mode = *text;
        } else {
            return fail(fmt::format("{}: unknown setting", member.key));
        }
    }
    return out;
}

}  // namespace kavrel::ahp
