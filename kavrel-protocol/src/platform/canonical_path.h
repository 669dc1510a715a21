#pragma once

// The final path of an existing file or folder.

#include <filesystem>

#include "base/result.h"

namespace kavrel::platform {

// The plain canonical path: absolute, every link resolved, no "." or ".." left. Fails with
// the system's message when the path or a part of it does not exist.
Result<std::filesystem::path> plain_canonical_path(const std::filesystem::path& path);

}  // namespace kavrel::platform
