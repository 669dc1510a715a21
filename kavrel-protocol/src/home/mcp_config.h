#pragma once

// mcp.json in the home folder: the MCP servers that the agent workers are to use.
//
// Reading never fails: a missing, unreadable or malformed file reads as no servers. Saving is
// strict: every entry is checked and normalised first, and the file is replaced only when all
// of them pass.

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "wire/config_documents.h"

namespace kavrel::home {

using wire::default_mcp_transport;

// The servers as the file holds them (an object with "servers", or a bare list of entries),
// neither checked nor normalised.
std::vector<wire::McpServerConfig> load_mcp_config(const std::filesystem::path& home);

// Checks and normalises the entries in order, stopping at the first failure, then replaces
// mcp.json with the normalised list and gives it back. Nothing is written when a check fails.
Result<std::vector<wire::McpServerConfig>> validate_mcp_config(
    const std::filesystem::path& home, const std::vector<wire::McpServerConfig>& servers);

}  // namespace kavrel::home
