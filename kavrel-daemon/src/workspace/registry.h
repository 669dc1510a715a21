#pragma once

// The registry of the project folders the user has opened, in workspaces.json: each folder's
// canonical form with the moment it was first registered. Read at every request, never cached.
// Blocking: run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire/workspace_records.h"
#include "workspace/service.h"
#include "workspace/stored_json.h"

namespace kavrel::daemon {

using WorkspacesMap = std::map<std::string, std::uint64_t>;

// What reading workspaces.json found.
struct WorkspacesFile {
    using Outcome = StoredJson::Outcome;

    Outcome outcome = Outcome::missing;
    std::string error;      // unreadable: the system's message
    WorkspacesMap folders;  // loaded: folder key -> registration time in ms since 1970
};

WorkspacesFile read_workspaces_file(const std::filesystem::path& home);
Result<void, WorkspaceError> write_workspaces_file(const std::filesystem::path& home,
                                                   const WorkspacesMap& folders);

// Registers an existing folder, keeping the first registration time of one registered already.
Result<wire::WorkspaceRecord, WorkspaceError> register_blocking(const std::filesystem::path& home,
                                                                const std::filesystem::path& path);
// Removes every entry with the folder's path key; whether there was one.
Result<bool, WorkspaceError> remove_blocking(const std::filesystem::path& home,
                                             const std::filesystem::path& path);
// Every registered folder with its trust now, in byte order; empty when the file is missing,
// unreadable or not of its form.
std::vector<wire::WorkspaceRecord> list_blocking(const std::filesystem::path& home);

}  // namespace kavrel::daemon
