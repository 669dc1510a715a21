#pragma once

// End-to-end sandboxes: a throw-away home and a small git repository under the system
// temporary folder, and the one way to write files into such a repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kavrel::wuvm::client_bridge {

// The folder name "kv-{label}-{pid}-{8 hex digits}"; a blank or absent label is "ovo". A label
// holding a path separator or ".." is refused, so that the sandbox stays in the temporary
// folder.
Result<std::string> sandbox_folder_name(const std::optional<std::string>& label);

// The sandbox {root, home, repo_path} as compact JSON text.
Result<std::string> create_e2e_sandbox(const std::optional<std::string>& label);

// Writes `content` to `rel_path` inside `repo_path`, which must lie in the temporary folder;
// links are followed when checking, so none can lead the write out of the repository.
Result<void> write_e2e_file(std::string_view repo_path, std::string_view rel_path,
                            std::string_view content);

// git with `args` in `folder`, its output discarded, waited for.
Result<void> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace kavrel::wuvm::client_bridge
