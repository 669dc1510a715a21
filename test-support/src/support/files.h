#pragma once

// Writing and reading the files a test prepares or checks.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::testing {

// Creates the parent folders, then replaces the file's bytes.
void write_text(const std::filesystem::path& path, const std::string& text);

// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The file's bytes; nothing when it cannot be opened, so a test can tell absent from empty.
std::optional<std::string> read_text_if_any(const std::filesystem::path& path);

// A "#!/bin/sh" script with that body, executable by its owner unless `perms` says otherwise.
void write_script(const std::filesystem::path& path, const std::string& body,
                  std::filesystem::perms perms = std::filesystem::perms::owner_all);

// A fake program for a test's PATH that writes its arguments, one a line, then its working
// folder to `record`, whole or not at all (so a test may wait for the file while the program
// runs detached), and then runs `then`.
void write_recording_script(const std::filesystem::path& path, const std::filesystem::path& record,
                            const std::string& then = "");

// Permission bits of the entry (links followed); 01000000 when it cannot be read.
unsigned mode_of(const std::filesystem::path& path);

// The names in the folder, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

std::string canonical_text(const std::filesystem::path& path);

}  // namespace kavrel::testing
