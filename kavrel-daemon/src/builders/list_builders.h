#pragma once

// Keyed daemon data as JSON lists or record lists for the wire: the parts of a context
// estimate, the name-value lists of an MCP server, and the registered workspaces.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "wire/workspace_records.h"

namespace kavrel::daemon {

// One category of a context estimate.
struct ContextPart {
    std::string kind;
    std::int32_t tokens = 0;
    std::optional<std::int32_t> count;  // items in the category

    bool operator==(const ContextPart&) const = default;
};

// One {"kind", "tokens", "method", "count"} object per part, in input order; "count" is left
// out when the part has none.
json::Array context_part_entries(const std::vector<ContextPart>& parts, std::string_view method);

// One {"name", "value"} object per entry in name order; values (never names) have their
// "${NAME}" references expanded.
json::Array name_value_entries(const std::map<std::string, std::string>& entries,
                               const std::map<std::string, std::string>& variables);

// Whether the project in a registered folder is trusted now (the workspace service's check).
using TrustCheck = std::function<bool(const std::string& path)>;

// One record per registered folder in path order; the trust check runs once per folder.
std::vector<wire::WorkspaceRecord> workspace_records_from_registry(
    const std::map<std::string, std::uint64_t>& registry, const TrustCheck& is_trusted);

}  // namespace kavrel::daemon
