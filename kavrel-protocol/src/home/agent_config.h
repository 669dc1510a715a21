#pragma once

// agent.toml in the home folder: the agent configuration that people edit by hand and that the
// settings pages change through the daemon.
//
// Reading never fails: a missing, unreadable or malformed file reads as an empty
// configuration, and a key of an unexpected type as a missing key. Changing is strict: the
// whole request is checked before anything is touched, and only the keys it names are edited
// in the file's own text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wire/config_documents.h"

namespace kavrel::home {

std::filesystem::path agent_config_path(const std::filesystem::path& home);

wire::AgentConfigDocument read_agent_config(const std::filesystem::path& home);
wire::AgentConfigOverview read_agent_config_overview(const std::filesystem::path& home);

// daemon.idle_timeout_secs when it is an integer of 0 or more.
std::optional<std::uint64_t> read_daemon_idle_timeout(const std::filesystem::path& home);
// daemon.remote_always_approve when it is a boolean, false otherwise.
bool read_remote_always_approve(const std::filesystem::path& home);

// Names of the environment variables whose secrets the configuration needs, in byte order,
// each once: the models' key variables, the ${NAME} references of the MCP servers' env and
// headers values, and the keys of local.env.
std::vector<std::string> required_secret_names(const std::filesystem::path& home);
// The same from what has been read already.
std::vector<std::string> required_secret_names(const wire::AgentConfigDocument& document,
                                               const std::vector<wire::McpServerConfig>& servers,
                                               const std::map<std::string, std::string>& local_env);

wire::ComputerUseConfigSummary default_computer_use_config();

// The variable that holds a provider's API key ("openai" gives "OPENAI_API_KEY"); exact match.
std::optional<std::string> default_api_key_env(std::string_view provider);

// The first error text, or nothing when the entry may be written.
std::optional<std::string> validate_model_entry(const wire::ModelEntryConfig& entry,
                                                bool is_primary);

// Checks the whole request, then edits agent.toml key by key (a new file starts from two
// comment lines) and gives the configuration as read back. Nothing is written when any step
// fails. Concurrent updates of one home are serialised.
Result<wire::AgentConfigDocument> update_agent_config(
    const std::filesystem::path& home, const wire::AgentConfigUpdateRequest& request);

}  // namespace kavrel::home
