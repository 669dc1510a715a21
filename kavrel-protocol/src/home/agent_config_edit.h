#pragma once

// The steps every writer of agent.toml shares: the file opened for one change under its lock
// (lock_file_changes), with the current text (never an unreadable file taken for an empty one),
// and a replacement that is parsed again before it is written.
//
//   auto edit = open_agent_config_edit(home, kNewFileText);
//   if (!edit) return fail(std::move(edit).error());
//   ... change edit->document ...
//   return write_edited_agent_config(edit->path, edit->document.text());

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "home/toml_edit.h"
#include "platform/file_lock.h"

namespace kavrel::home {

// agent.toml of one home, held under its lock until this goes.
struct AgentConfigEdit {
    platform::FileLock lock;
    std::filesystem::path path;
    toml_edit::Document document;
};

// Creates the home folder, takes agent.toml's lock and reads the file, or starts from
// `new_file_text` when there is none. Fails with the home folder's or the lock's error,
// "read {}: {}" (also for a file that is not UTF-8) or "parse {}: {}".
Result<AgentConfigEdit> open_agent_config_edit(const std::filesystem::path& home,
                                               std::string_view new_file_text);

// Parses `text` again ("agent.toml round-trip failed: {}") and replaces the file atomically
// ("write {}: {}").
Result<void> write_edited_agent_config(const std::filesystem::path& path, std::string_view text);

}  // namespace kavrel::home
