#pragma once

// Keyed daemon data as JSON lists for the wire: the parts of a context estimate and the
// name-value lists of an MCP server.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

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

}  // namespace kavrel::daemon
