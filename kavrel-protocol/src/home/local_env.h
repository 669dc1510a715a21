#pragma once

// local.env in the home folder: KEY=VALUE lines handed to every agent worker, and the
// fallback store of provider secrets.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::home {

struct EnvEntry {
    std::string_view key;
    std::string_view value;  // trimmed, still quoted
};

// A first character that is an ASCII letter or "_", then ASCII letters, digits or "_".
bool is_valid_env_name(std::string_view name);

// The key of a line, also for a line whose value is empty.
std::optional<std::string_view> parse_env_line(std::string_view line);

// Key and value of a line; the value may be empty here, readers skip such lines.
std::optional<EnvEntry> parse_env_entry(std::string_view line);

// Removes one pair of matching outer quotes (both ' or both ") from a text of two or more
// characters; anything else is returned as it is.
std::string_view strip_matching_quotes(std::string_view text);

std::filesystem::path local_env_path(const std::filesystem::path& home);

// Entries sorted by key, the last line of a key winning. Empty when the file is missing or
// cannot be read as UTF-8 text.
std::map<std::string, std::string> read_local_env(const std::filesystem::path& home);

// Whether a line has exactly this key and a non-empty value.
bool local_env_contains(const std::filesystem::path& home, std::string_view name);

// Replaces the first line of the key (dropping later ones) or appends one. Every other line
// is kept byte for byte. Returns the path of local.env. A local.env that exists but cannot be
// read is refused, never replaced.
Result<std::filesystem::path> set_local_env_value(const std::filesystem::path& home,
                                                  std::string_view name, std::string_view value);

// Drops every line of the key; whether one was dropped. Nothing is written when none was, or
// when local.env cannot be read.
Result<bool> remove_local_env_value(const std::filesystem::path& home, std::string_view name);

}  // namespace kavrel::home
