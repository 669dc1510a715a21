#pragma once

// The files of a workspace whose relative path contains a text, for the app's file picker.
// Reads folder listings only, never file contents, so it needs no trust. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::daemon {

// At most this many entries are examined in one listing.
inline constexpr std::uint64_t kListingEntryLimit = 25000;

// Relative paths with "/" between components, depth first: a folder's files in descending
// name order, then its sub-folders in ascending order. `query` is already trimmed and lowered
// (empty or absent matches every file); `limit` is from 1 to 2000. Links are never followed
// and dependency, build and git folders never entered. Cannot fail: what cannot be read is
// passed over.
std::vector<std::string> list_workspace_files(const std::filesystem::path& root,
                                              const std::optional<std::string>& query,
                                              std::uint64_t limit);

}  // namespace kavrel::daemon
