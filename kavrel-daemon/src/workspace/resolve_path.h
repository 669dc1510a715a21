#pragma once

// Paths that may not exist yet, made comparable with canonical folders.

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::daemon {

// Normalises the path by its text ("." dropped, ".." removes the part kept before it, never
// the root), then replaces its nearest ancestor that can be canonicalised (the path itself is
// not tried) by that canonical form and appends the rest. Without such an ancestor: the
// normalised path. Never fails.
std::filesystem::path resolve_path_lenient(const std::filesystem::path& path);

// The folder's canonical form as text (invalid UTF-8 replaced); the text unchanged when it
// cannot be resolved.
std::string canonical_folder_text(std::string_view folder);

}  // namespace kavrel::daemon
