#pragma once

// The final path of an existing file or folder.

#include <filesystem>

#include "base/result.h"

namespace kavrel::platform {

// Whether the system treats file names that differ only in letter case as the same file, so
// that keys made from paths fold case: on Windows, not on Linux.
#if defined(_WIN32)
inline constexpr bool kPathsIgnoreCase = true;
#else
inline constexpr bool kPathsIgnoreCase = false;
#endif

// The plain canonical path: absolute, every link resolved, no "." or ".." left. Fails with
// the system's message when the path or a part of it does not exist.
Result<std::filesystem::path> plain_canonical_path(const std::filesystem::path& path);

}  // namespace kavrel::platform
