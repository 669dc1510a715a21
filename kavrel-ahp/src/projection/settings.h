#pragma once

// The two session settings an IDE may show and change: the permission mode and, when the agent
// offers levels, the thinking level.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "wire/session_records.h"

namespace kavrel::ahp {

inline constexpr std::string_view kPermissionModeKey = "kavrel.permissionMode";
inline constexpr std::string_view kThinkingLevelKey = "kavrel.thinkingLevel";

// A proposal that passed the check; a member is present when the proposal named it.
struct SessionConfigValues {
    std::optional<std::string> permission_mode;
    std::optional<std::string> thinking_level;
    bool operator==(const SessionConfigValues&) const = default;
};

json::Value session_config_schema(const std::vector<std::string>& thinking_levels);
json::Value session_config_values(const std::optional<std::string>& permission_mode,
                                  const std::optional<std::string>& thinking_level);
// The values the session's metadata holds; the thinking level only when levels are offered.
json::Value config_values(const wire::SessionMeta& meta);
// {"schema", "values"}.
json::Value session_config_state(const wire::SessionMeta& meta);

// Checks the members of a proposed values object in order; the first refused member ends the
// check with "<key>: unknown setting", "<key>: unknown thinking level" or
// "<key>: unknown permission mode", and nothing of the proposal counts.
Result<SessionConfigValues, std::string> apply_config_change(
    const json::Object& proposal, const std::vector<std::string>& thinking_levels);

}  // namespace kavrel::ahp
