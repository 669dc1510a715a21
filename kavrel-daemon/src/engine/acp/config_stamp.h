#pragma once

// The bytes of a home's configuration files at one moment, so that a worker started earlier
// can tell whether what it read at its start is still current.

#include <filesystem>
#include <optional>
#include <string>

namespace kavrel::daemon {

struct ConfigStamp {
    std::optional<std::string> agent_toml;
    std::optional<std::string> config_toml;  // read only when agent.toml cannot be
    std::optional<std::string> local_env;
    std::optional<std::string> mcp_json;

    // Reads the files whole; a file that cannot be read (missing, a folder, refused) leaves its
    // slot absent. Never fails.
    static ConfigStamp capture(const std::filesystem::path& home);

    bool operator==(const ConfigStamp&) const = default;
};

}  // namespace kavrel::daemon
