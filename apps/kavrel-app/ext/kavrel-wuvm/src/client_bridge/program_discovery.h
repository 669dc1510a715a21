#pragma once

// Finding kavrel-daemon and the agent worker program on this machine. Every call reads the
// environment and the file system afresh; a result is always an existing regular file.

#include <filesystem>
#include <optional>

namespace kavrel::wuvm::client_bridge {

// $KAVREL_DAEMON_BIN, then "kavrel-daemon" beside the module, then on PATH.
std::optional<std::filesystem::path> discover_daemon_binary();
// $KAVREL_AGENT_BIN, $TOLV_PYTHON, $TOLV_E2E_PYTHON, then "kavrel-agent" beside the module;
// PATH is not searched.
std::optional<std::filesystem::path> discover_agent_binary();

// The folder of the file this code was loaded from: the addon's own folder in Node.
std::optional<std::filesystem::path> own_folder();

}  // namespace kavrel::wuvm::client_bridge
