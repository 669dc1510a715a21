#pragma once

// The current user's profile folder.

#include <filesystem>
#include <optional>

namespace kavrel::platform {

// The profile folder the system records for the current user (on Linux the home folder of
// the passwd entry, not $HOME); absent when the system knows none.
std::optional<std::filesystem::path> user_profile_dir();

}  // namespace kavrel::platform
