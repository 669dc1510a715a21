#pragma once

// Whole-file replacement: a reader sees the old content or the new, never a mix, and a
// failed write leaves the target as it was.

#include <filesystem>
#include <string_view>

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

namespace testing {
// Called with each temporary file's path right after the file is created, before any byte is
// written to it. Tests use it to look at the file while it exists; null turns it off.
using TemporaryFileObserver = void (*)(const std::filesystem::path& temporary);
void set_temporary_file_observer(TemporaryFileObserver observer);
}  // namespace testing

}  // namespace kavrel::home
