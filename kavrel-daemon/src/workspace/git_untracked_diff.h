#pragma once

// The part of a working-tree diff that git leaves out: new files not yet added, written as
// diffs from nothing. Bounded, so that many or large new files cannot make a reply unbounded.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::daemon {

inline constexpr std::size_t kUntrackedFileLimit = 131072;
inline constexpr std::size_t kUntrackedTotalLimit = 1048576;

// Blocking. `names` are raw names relative to `root`, each ended by a NUL (git_name_list).
// Only regular text files of at most kUntrackedFileLimit bytes are read (links, folders,
// FIFOs, devices, files with a NUL byte and invalid UTF-8 are skipped); reading stops once the
// pieces reach kUntrackedTotalLimit, the first piece always kept. A name that is not UTF-8 or
// holds a control character is shown quoted, as git's own headers show it. Never fails.
std::string untracked_file_diff(const std::filesystem::path& root, std::string_view names);

}  // namespace kavrel::daemon
