#pragma once

// Project folders as the workspace service compares and stores them.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kavrel::daemon {

// The path as text, ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether the path names an existing folder, links followed.
bool is_existing_folder(const std::filesystem::path& path);

// The canonical form of a folder: links, "." and ".." resolved. Fails with the system's
// message when it does not exist or cannot be reached.
Result<std::filesystem::path> canonical_form(const std::filesystem::path& path);

// The text under which two paths name the same project: the canonical form, or the path as
// given when it cannot be resolved, as text; letter case folded only where the system ignores
// it (so on Linux /w/Proj and /w/proj stay two projects).
std::string normalize_path_key(const std::filesystem::path& path);

}  // namespace kavrel::daemon
