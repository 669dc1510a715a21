#pragma once

// Project trust, kept per folder in trust.json with the fingerprint of the project's agent
// resources (fingerprint.h). A folder is trusted while its stored fingerprint matches the
// current one. Nothing is cached: every check reads the file and fingerprints the folder.
// Blocking: run on the blocking pool.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "json/value.h"
#include "workspace/service.h"
#include "workspace/stored_json.h"

namespace kavrel::daemon {

// What reading trust.json found.
struct TrustFile {
    using Outcome = StoredJson::Outcome;

    Outcome outcome = Outcome::missing;
    std::string error;                            // unreadable: the system's message
    std::map<std::string, json::Value> projects;  // loaded: by stored key, in byte order
};

TrustFile read_trust_file(const std::filesystem::path& path);

// Whether the folder itself is trusted now; a trusted parent does not count.
bool is_trusted(const std::filesystem::path& home, const std::filesystem::path& path);

// Grants or revokes trust of an existing folder and gives the value set. Revoking removes the
// entries of every spelling of the folder.
Result<bool, WorkspaceError> set_trust_blocking(const std::filesystem::path& home,
                                                const std::filesystem::path& path, bool trusted);

// The gate of every git operation: the folder's canonical form once it is trusted and exists.
Result<std::filesystem::path, WorkspaceError> trusted_root_blocking(
    const std::filesystem::path& home, const std::filesystem::path& path);

// The nearest trusted folder at or above the path, written as in the path.
std::optional<std::filesystem::path> find_trusted_project(const std::filesystem::path& home,
                                                          const std::filesystem::path& path);

inline constexpr std::string_view kCannotFingerprint =
    "project resources cannot be fingerprinted (too large or unreadable)";

}  // namespace kavrel::daemon
