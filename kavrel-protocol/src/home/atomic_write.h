#pragma once

// Whole-file replacement: a reader sees the old content or the new, never a mix, and a
// failed write leaves the target as it was.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file.h"

namespace kavrel::home {

// For files that people edit (agent.toml, mcp.json, local.env). A link at the target is
// followed, so the file it leads to gets the new content; a dangling link is replaced. The
// temporary file ".kavrel-tmp-" + six random letters or digits is made beside the file with
// `access` from its creation on. Errors are the system's message.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               platform::FileAccess access = platform::FileAccess::inherited);

// For the daemon's own files (daemon.json, daemon.token, ahp.token, ahp.port, workspaces.json,
// trust.json). The temporary file ".{name}.tmp-{pid}-{uuid}" is owner-only from its creation
// on; a link at the destination is replaced, not followed. Fails with
// "destination has no parent" for a path such as "/".
Result<void> write_file_atomically(const std::filesystem::path& destination,
                                   std::string_view bytes);

// A temporary file is stale once it has not changed for this long: no write takes that long,
// and the desktop program writes in the home too, so a younger one may be under way.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Whether `name` is one that the writers above give their temporary files.
bool is_temporary_file_name(std::string_view name);

// Removes the temporary files that writers killed between creating and renaming them left
// behind in the folders they write in: the home, its daemon and agent folders, and the
// folders that a linked agent.toml, mcp.json or local.env leads to. Only regular files with
// a temporary file's name that are stale go; links, folders and every other name stay.
// Gives the paths removed.
std::vector<std::filesystem::path> remove_stale_temporary_files(const std::filesystem::path& home);

namespace testing {
// Called with each temporary file's path right after the file is created, before any byte is
// written to it. Tests use it to look at the file while it exists; null turns it off.
using TemporaryFileObserver = void (*)(const std::filesystem::path& temporary);
void set_temporary_file_observer(TemporaryFileObserver observer);
}  // namespace testing

}  // namespace kavrel::home
