/*
 * Looks for each program in a fixed order of places and returns the first path that is a regular
 * file. A place that fails gives none and the search moves on, so a variable naming a missing file
 * does not end it.
 */
#include "client_bridge/program_discovery.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/search_path.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace kavrel::wuvm::client_bridge {

namespace {

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    // The error_code form gives false for a missing or unreadable path where the other form would
    // throw.
    return fs::is_regular_file(p, ec);
}

// A variable that is set, valid UTF-8, not blank, and names an existing regular file once
// trimmed.
std::optional<fs::path> from_variable(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !text::utf8::is_valid(raw)) return std::nullopt;
    const std::string_view trimmed = text::trim_white_space(raw);
    if (trimmed.empty() || !regular_file_at(fs::path(trimmed))) return std::nullopt;
    return fs::path(trimmed);
}

std::optional<fs::path> beside_module(const char* program) {
    auto folder = own_folder();
    if (!folder || !regular_file_at(*folder / program)) return std::nullopt;
    return *folder / program;
}

std::optional<fs::path> on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    for (const std::string_view folder : platform::search_path_folders(path)) {
        if (regular_file_at(fs::path(folder) / program)) return fs::path(folder) / program;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> own_folder() {
    Dl_info info{};
    // The address of a function in this module makes dladdr name the module's own file, not the
    // host executable; 0 means no match.
    if (::dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
        return std::nullopt;
    }
    std::error_code ec;
    // Symbolic links are resolved, so a linked addon looks beside the real file, not beside the
    // link.
    fs::path file = fs::canonical(info.dli_fname, ec);
    if (ec || !file.has_parent_path()) return std::nullopt;
    return file.parent_path();
}

std::optional<fs::path> discover_daemon_binary() {
    if (auto p = from_variable("KAVREL_DAEMON_BIN")) return p;
    if (auto p = beside_module("kavrel-daemon")) return p;
    return on_path("kavrel-daemon");
}

std::optional<fs::path> discover_agent_binary() {
    // The order is the precedence: the first variable that names a file wins.
    for (const char* name : {"KAVREL_AGENT_BIN", "TOLV_PYTHON", "TOLV_E2E_PYTHON"}) {
        if (auto p = from_variable(name)) return p;
    }
    return beside_module("kavrel-agent");
}

}  // namespace kavrel::wuvm::client_bridge
