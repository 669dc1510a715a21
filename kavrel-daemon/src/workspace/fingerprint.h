#pragma once

// The fingerprint of a project's agent resources: the files through which a project can change
// what the agent does (worker extensions and workflows, the system-prompt files, the skill
// folders agent.toml names relative to the project). Trust is granted to a fingerprint, so any
// change to those files lapses it. Blocking: it reads and hashes files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::daemon {

struct ProjectResource {
    std::string kind;     // "extensions", "workflows", "prompt" or "skills"
    std::string display;  // relative to the project, as ".tolv/SYSTEM.md"
    std::filesystem::path path;
};

// What one fingerprint may read, shared by all resources of the project.
struct FingerprintBudget {
    std::uint64_t entries_left = 2000;
    std::uint64_t bytes_left = 67108864;
};

struct ProjectFingerprint {
    std::string fingerprint;             // "sha256:" and 64 lowercase hexadecimal digits
    std::vector<std::string> resources;  // "{kind}: {display}" in discovery order
};

// Nothing when the project cannot be fingerprinted: a resource that is too large, cannot be
// read, or holds something other than folders and regular files (a FIFO, a socket, a device).
std::optional<ProjectFingerprint> project_fingerprint(const std::filesystem::path& home,
                                                      const std::filesystem::path& project);

// The resources of the project, in discovery order.
std::vector<ProjectResource> project_resources(const std::filesystem::path& home,
                                               const std::filesystem::path& root);

// The SHA-256 of a regular file's content as 64 lowercase hexadecimal digits, charged to the
// budget; nothing when it cannot be read, is not a regular file or exceeds the budget.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path,
                                           FingerprintBudget& budget);

// The text as a JSON string literal in ASCII: every character above U+007F as "\u" escapes
// of its UTF-16 units, so that the digest does not depend on how a writer spells them.
std::string ascii_json_literal(std::string_view text);

}  // namespace kavrel::daemon
