#pragma once

// The read-modify-write of the service's own JSON files (workspaces.json, trust.json): one
// lock per file across threads and processes, a reading that tells a missing file from one
// that cannot be read or parsed, the corrupt file kept aside, and the atomic replacement.
//
//   auto lock = lock_for_change(path);          // held until the write is done
//   StoredJson stored = read_stored_json(path); // missing / unreadable / corrupt / loaded
//   if (stored.outcome == StoredJson::Outcome::corrupt) set_aside_corrupt(path);
//   write_stored_json(path, value);

#include <filesystem>
#include <string>

#include "base/result.h"
#include "json/value.h"
#include "platform/file_lock.h"
#include "workspace/service.h"

namespace kavrel::daemon {

struct StoredJson {
    enum class Outcome { missing, unreadable, corrupt, loaded };

    Outcome outcome = Outcome::missing;
    std::string error;  // unreadable: the system's message
    json::Value value;  // loaded: the parsed document, whose form the caller still checks
};

// Not UTF-8 or not JSON counts as corrupt; whether a parsed document has the right form is
// the caller's to judge.
StoredJson read_stored_json(const std::filesystem::path& path);

// Takes the file's change lock (".{name}.lock" beside it; the file itself cannot carry it,
// since every write replaces it), creating the folder when needed. Waits for another holder.
Result<platform::FileLock, WorkspaceError> lock_for_change(const std::filesystem::path& path);

// Renames the file to its own name followed by ".corrupt", replacing an older one.
Result<void, WorkspaceError> set_aside_corrupt(const std::filesystem::path& path);

// Two-space indentation, no final line feed, replaced atomically and owner-only.
Result<void, WorkspaceError> write_stored_json(const std::filesystem::path& path,
                                               const json::Value& document);

}  // namespace kavrel::daemon
