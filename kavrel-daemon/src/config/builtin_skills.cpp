/*
 * Tests candidate folders in a fixed order and returns the first that is a directory. The overload
 * without arguments reads the running program's link in /proc and hands its folder to the other
 * one, which consults the environment first, so an override works even when that folder is
 * unknown. Nothing is cached: each call looks at the environment and the file system again. A file
 * system error counts as a missing candidate, not as a failure.
 */
#include "config/builtin_skills.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "home/home.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::config {
namespace {

namespace fs = std::filesystem;

// The folder of a development checkout's source packages, whose "target" folder holds the
// built program.
constexpr std::string_view kSourcePackagesFolder = "crates";

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::optional<fs::path> from_environment() {
    const char* raw = std::getenv("KAVREL_BUILTIN_SKILLS_DIR");
    if (!raw || !text::utf8::is_valid(raw)) return std::nullopt;
    const std::string_view value = text::trim_white_space(raw);
    if (value.empty()) return std::nullopt;
    fs::path folder{std::string(value)};
    if (!is_folder(folder)) return std::nullopt;
    return folder;
}

std::optional<fs::path> running_program_folder() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !program.has_parent_path()) return std::nullopt;
    return program.parent_path();
}

}  // namespace

std::optional<fs::path> builtin_skills_dir() {
    return builtin_skills_dir(running_program_folder());
}

std::optional<fs::path> builtin_skills_dir(const std::optional<fs::path>& executable_folder) {
    if (auto folder = from_environment()) return folder;
    if (!executable_folder) return std::nullopt;
    const fs::path& e = *executable_folder;
    for (const fs::path& candidate : {e / "builtin_skills", e / "resources" / "builtin_skills",
                                      e / ".." / "Resources" / "builtin_skills"}) {
        if (is_folder(candidate)) return candidate;
    }
    // Climbs towards the root. From /r/crates/target/debug, the second pass has f at
    // /r/crates/target and p at /r/crates, so the candidate lies under /r. The root is its own
    // parent, which ends the loop.
    for (fs::path f = e; f.has_parent_path() && f.parent_path() != f; f = f.parent_path()) {
        const fs::path p = f.parent_path();
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        if (f.filename() != "target" || p.filename() != kSourcePackagesFolder) continue;
        if (!p.has_parent_path() || p.parent_path() == p) continue;
        const fs::path candidate =
            p.parent_path() / "packages" / "tolv-agent-cli" / "tolv_agent_cli" / "builtin_skills";
        // Matching names without the skills folder do not stop the climb.
        if (is_folder(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace kavrel::config
