#pragma once

// Project folders as the workspace service compares and stores them.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::daemon {

// The path as text, ill-formed sequences replaced by U+FFFD: for messages and replies, never
// for telling two folders apart.
std::string path_text(const std::filesystem::path& path);

// Whether the path names an existing folder, links followed.
bool is_existing_folder(const std::filesystem::path& path);

// The canonical form of a folder: links, "." and ".." resolved. Fails with the system's
// message when it does not exist or cannot be reached.
Result<std::filesystem::path> canonical_form(const std::filesystem::path& path);

// The bytes under which two paths name the same project: the canonical form, or the path as
// given when it cannot be resolved; letter case folded only where the system ignores it (so on
// Linux /w/Proj and /w/proj stay two projects). Never lossy: names that are not UTF-8 keep
// their own bytes, so two such folders never share a key.
std::string normalize_path_key(const std::filesystem::path& path);

// The JSON text a folder is stored under: its path when that is UTF-8, which is every key
// written so far; otherwise a "file://" address of its bytes, every byte outside ASCII letters,
// digits, "-._~/" and well-formed characters above ASCII written as %XX (so "%" itself too).
// No canonical folder begins with "file:", so neither form can be read as the other.
std::string stored_folder_key(const std::filesystem::path& folder);

// The folder a stored key names: the bytes of an address stored_folder_key wrote (one that
// decodes to an absolute path that is not UTF-8), else the key's text itself.
std::filesystem::path folder_of_stored_key(std::string_view key);

}  // namespace kavrel::daemon
