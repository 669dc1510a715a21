#pragma once

// The desktop program's own writers of the configuration, for use before any daemon runs:
// the first-run choices (agent.toml's permission, thinking_level and model table, and the API
// key line of local.env) and the computer_use table. Each checks the whole request before it
// touches a file and changes only its own keys; every other byte of agent.toml stays.

#include <filesystem>

#include "base/result.h"
#include "wire/config_documents.h"

namespace kavrel::home {

// Whether the API key went into local.env; errors are the texts the settings page shows.
// agent.toml is written before local.env, so a local.env failure leaves the new agent.toml.
Result<bool> save_initial_config(const std::filesystem::path& home,
                                 const wire::InitialConfigRequest& request);

Result<void> save_computer_use_config(const std::filesystem::path& home,
                                      const wire::ComputerUseConfigSummary& request);

}  // namespace kavrel::home
