#pragma once

// Carrying the legacy home ".tolv-python" over into ".kavrel". The legacy home is only read.
// A fresh ".kavrel" is assembled in a temporary folder beside it and renamed into place when
// complete, so it appears whole or not at all; into an existing ".kavrel" the files go one by
// one, and files already there stay unless forced. Transcripts are read under the lock their
// writers take, up to their last complete line.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavrel::home {

// Files by outcome, each as its path relative to the legacy home with "/" separators, in the
// order they were met.
struct LegacyMigration {
    std::string source;
    std::string target;
    std::vector<std::string> copied;
    std::vector<std::string> overwritten;
    std::vector<std::string> skipped_existing;
};

// The marker that tells the home resolution that a migration took place.
inline constexpr std::string_view kMigrationMarker = ".migrated-from-tolv-python";
inline constexpr std::string_view kMigratingPrefix = ".kavrel.migrating-";

// `user_home` is the folder holding both homes (the profile folder when absent). Errors are
// the system's message, or "could not determine OS home directory", or
// "legacy home directory does not exist: {}".
Result<LegacyMigration> migrate_legacy_home(const std::optional<std::filesystem::path>& user_home,
                                            bool force);

}  // namespace kavrel::home
