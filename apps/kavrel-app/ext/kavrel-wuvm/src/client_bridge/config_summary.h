#pragma once

// KavrelEnv.readConfigSummary: a read-only picture of the home's configuration without the
// daemon. Every missing or unreadable file contributes nothing; secrets never appear.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kavrel::wuvm::client_bridge {

// The summary as compact JSON text; fails only with "could not resolve home directory".
Result<std::string> read_config_summary(const std::optional<std::string>& home_override);

// The plain key and value lines of an agent.toml text, lines that may hold a secret left out.
std::vector<std::pair<std::string, std::string>> config_setting_lines(std::string_view text);

// A driver command with a folder separator or an absolute path is taken as it stands;
// a bare name is searched on PATH, also with ".exe" appended.
std::optional<std::filesystem::path> find_cua_driver(std::string_view command);

}  // namespace kavrel::wuvm::client_bridge
