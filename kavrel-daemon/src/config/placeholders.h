#pragma once

// "${NAME}" references in configured texts (MCP server headers and environment).

#include <map>
#include <string>
#include <string_view>

namespace kavrel::daemon {

// Replaces every "${NAME}" (NAME: one or more ASCII letters, digits or underscores) by the
// variable's value, else by the process environment variable of that name, else by nothing.
// A "${" that opens no such reference stays as it is and scanning goes on after it.
std::string expand_placeholders(std::string_view text,
                                const std::map<std::string, std::string>& variables);

}  // namespace kavrel::daemon
