#pragma once

// The steps every writer of agent.toml shares, each under lock_file_changes: the current text
// (never an unreadable file taken for an empty one), and a replacement that is parsed again
// before it is written.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::home {

// The text of agent.toml at `path`, or `new_file_text` when there is none. Fails with
// "read {}: {}", also for a file that is not UTF-8.
Result<std::string> read_agent_config_for_edit(const std::filesystem::path& path,
                                               std::string_view new_file_text);

// Parses `text` again ("agent.toml round-trip failed: {}") and replaces the file atomically
// ("write {}: {}").
Result<void> write_edited_agent_config(const std::filesystem::path& path, std::string_view text);

}  // namespace kavrel::home
