#pragma once

// Restricting files and folders to the current user.

#include <filesystem>

#include "base/result.h"

namespace kavrel::platform {

enum class PathKind { file, folder };

// Gives the current user full access to `path` and takes every other access away
// (0700 for a folder, 0600 for a file). Links are followed.
Result<void> restrict_to_current_user(const std::filesystem::path& path, PathKind kind);

// Creates the folder `path` (its parents as usual) so that it is never open to others:
// a new last level is made owner-only at creation and an existing one is restricted.
Result<void> create_owner_only_dir(const std::filesystem::path& path);

// The same creation, but a folder that is already there keeps the access its owner gave it.
Result<void> create_dir_owner_only_when_new(const std::filesystem::path& path);

}  // namespace kavrel::platform
