#pragma once

// Where the skills that ship with the product are.

#include <filesystem>
#include <optional>

namespace kavrel::config {

// The first existing folder of: $KAVREL_BUILTIN_SKILLS_DIR (trimmed; a value that names no
// folder is passed over), "builtin_skills", "resources/builtin_skills" and
// "../Resources/builtin_skills" beside the running program, and the skills folder of a
// development checkout the program was built in. Nothing when none exists.
std::optional<std::filesystem::path> builtin_skills_dir();

// The same with the running program's folder given (absent when it is not known).
std::optional<std::filesystem::path> builtin_skills_dir(
    const std::optional<std::filesystem::path>& executable_folder);

}  // namespace kavrel::config
