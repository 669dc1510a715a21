/*
 * Starts an editor on a project path and answers with a sentence for the user. The path is checked
 * first, then a launcher name is chosen and compared with the fixed list, and only then is a
 * process spawned. Each failure comes back as text.
 */
#include "client_bridge/ide_handoff.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::wuvm::client_bridge {

namespace {

std::string choose_launcher(const std::optional<std::string>& ide) {
    if (ide) {
        const std::string_view t = text::trim_white_space(*ide);
        if (!t.empty()) return std::string(t);
    }
    // Blank or invalid UTF-8 in the variable counts as unset, so the default still applies.
    if (const char* env = std::getenv("KAVREL_IDE"); env != nullptr && text::utf8::is_valid(env)) {
        const std::string_view t = text::trim_white_space(env);
        if (!t.empty()) return std::string(t);
    }
    return std::string(kIdeLaunchers[0]);
}

bool is_launcher(std::string_view name) {
    for (std::string_view l : kIdeLaunchers) {
        if (l == name) return true;
    }
    return false;
}

}  // namespace

Result<std::string> open_in_ide(const std::string& project_path,
                                const std::optional<std::string>& ide) {
    std::error_code ec;
    const auto status = std::filesystem::status(project_path, ec);
    // Only existence is tested, so a single file passes as well as a folder.
    if (ec || status.type() == std::filesystem::file_type::not_found)
        return fail(fmt::format("workspace path does not exist: {}", project_path));

    const std::string launcher = choose_launcher(ide);
    // The check comes after the choice, so it covers the argument and the environment alike:
    // KAVREL_IDE=vim is refused. The match is exact, so "Code" is refused too.
    if (!is_launcher(launcher)) {
        return fail(fmt::format("unsupported IDE launcher '{}' (expected one of: {})", launcher,
                                fmt::join(kIdeLaunchers, ", ")));
    }
    platform::Command cmd(launcher);
    cmd.arg(project_path);
    if (auto r = platform::spawn_detached(cmd); !r) {
        return fail(fmt::format("failed to launch '{}' for {}: {}", launcher, project_path,
                                r.error().message()));
    }
    return fmt::format("opened {} in {}", project_path, launcher);
}

}  // namespace kavrel::wuvm::client_bridge
