/*
 * Builds one JSON report from the home's agent configuration, trust store, skills folder and
 * driver lookup, reading the disk directly. read_config_summary resolves the home, turns the
 * overview into a JSON object and then adds members to it in a fixed order. The helpers answer a
 * missing or unreadable source with zero, an empty list or no path, so resolving the home is the
 * one step whose failure reaches the caller.
 */
#include "client_bridge/config_summary.h"

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "client_bridge/home_info.h"
#include "client_bridge/images.h"
#include "home/agent_config.h"
#include "home/home.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/file.h"
#include "platform/search_path.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"
#include "wire/config_documents.h"

namespace fs = std::filesystem;

namespace kavrel::wuvm::client_bridge {

namespace {

// Looks at the whole line in lower case, key and value alike, and prefers leaving out too much:
// "max_tokens = 4096" contains "token" and is dropped.
bool may_hold_secret(std::string_view line) {
    const std::string lower = text::ascii_lower(line);
    for (std::string_view word : {"api_key", "token", "secret", "password"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Counts the members of the "projects" object without looking into them. A missing file, broken
// JSON and a "projects" that is no object all give 0, so 0 does not tell these apart.
std::uint64_t trusted_project_count(const fs::path& trust_file) {
    auto text = platform::read_whole_file(trust_file);
    if (!text) return 0;
    auto value = json::from_text<json::Value>(*text);
    if (!value || !value->is_object()) return 0;
    const json::Value* projects = value->find("projects");
    if (projects == nullptr || !projects->is_object()) return 0;
    return projects->as_object().size();
}

// Counts files and folders directly inside, not those deeper down. An error midway ends the walk
// with the count reached so far.
std::uint64_t entry_count(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++n;
    }
    return n;
}

// Follows links, so a link to nothing counts as absent; an error while looking also reads as
// absent instead of throwing.
bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The computer_use command decides when it is set; else the first usable variable; else the
// driver's usual name. Whichever decides is final, found or not.
std::optional<fs::path> locate_driver(const wire::ComputerUseConfigSummary& cu) {
    if (!text::trim_white_space(cu.command).empty()) return find_cua_driver(cu.command);
    for (const char* name : {"TOLV_CUA_DRIVER_CMD", "CUA_DRIVER_BIN"}) {
        const char* raw = std::getenv(name);
        // An unset, blank or non-UTF-8 variable is passed over and the next name gets its chance.
        if (raw == nullptr || !text::utf8::is_valid(raw)) continue;
        if (text::trim_white_space(raw).empty()) continue;
        return find_cua_driver(raw);
    }
    return find_cua_driver("cua-driver.exe");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> config_setting_lines(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline: then end is npos, the line is all that remains and
        // the text becomes empty, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (line.empty() || line.front() == '#' || may_hold_secret(line)) continue;
        // The first '=' splits, so later ones stay in the value: url = "a=b" gives url and "a=b"
        // with its quotes. A table header such as [engine] has no '=' and is skipped, so the keys
        // below it appear without their table.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(text::trim_white_space(line.substr(0, eq))),
                         std::string(text::trim_white_space(line.substr(eq + 1))));
    }
    return out;
}

std::optional<fs::path> find_cua_driver(std::string_view command) {
    const std::string_view name = text::trim_white_space(command);
    if (name.empty()) return std::nullopt;
    const fs::path expanded = expand_home_prefix(name);
    // Either kind of slash makes the command a path, and PATH is then not consulted even when
    // nothing is there.
    if (name.find_first_of("/\\") != std::string_view::npos || expanded.is_absolute()) {
        if (something_at(expanded)) return expanded;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    // In each folder "cua-driver" is tried first as it stands and then as "cua-driver.exe", before
    // the next folder; a name already ending in .exe, in any case, is tried once.
    const bool has_exe = text::ascii_lower(name).ends_with(".exe");
    for (const std::string_view folder : platform::search_path_folders(path)) {
        const fs::path candidate = fs::path(folder) / fs::path(expanded);
        if (something_at(candidate)) return candidate;
        if (!has_exe) {
            fs::path with_exe = candidate;
            with_exe += ".exe";
            if (something_at(with_exe)) return with_exe;
        }
    }
    return std::nullopt;
}

Result<std::string> read_config_summary(const std::optional<std::string>& home_override) {
    auto resolved = resolve_home_override(home_override);
    if (!resolved) return fail(std::move(resolved).error());
    const fs::path* home = &resolved->read_path;

    const auto overview = home::read_agent_config_overview(*home);
    // The overview as its own record writes it, with where the trust store and the skills are
    // before its computer_use, and the driver and the settings after it.
    json::Value report = json::to_value(overview);
    json::Object& members = report.as_object();
    // Taken out and appended again further down, since the members keep the order in which they
    // are added. The dereference relies on the overview's record writing computer_use every time.
    json::Value computer_use = std::move(*members.find("computer_use"));
    members.erase("computer_use");
    const fs::path trust = home::trust_path(*home);
    members.append_new("trust_store_path", path_text(trust));
    members.append_new("trusted_project_count", trusted_project_count(trust));
    members.append_new("skills_dir", path_text(*home / "skills"));
    members.append_new("skills_count", entry_count(*home / "skills"));
    members.append_new("computer_use", std::move(computer_use));
    const std::optional<fs::path> driver = locate_driver(overview.computer_use);
    members.append_new("cua_driver_binary",
                       driver ? json::Value(path_text(*driver)) : json::Value());
    // A list of pairs keeps the file's order and any repeated key, which a JSON object would not.
    std::vector<std::vector<std::string>> settings;  // [key, value] pairs
    // A configuration that cannot be read or is not valid UTF-8 leaves the settings an empty list;
    // the report is still made.
    if (auto text = platform::read_whole_file(home::agent_config_path(*home));
        text && text::utf8::is_valid(*text)) {
        for (auto& [key, value] : config_setting_lines(*text)) {
            settings.push_back({std::move(key), std::move(value)});
        }
    }
    members.append_new("settings", json::to_value(settings));
    return json::to_text(report);
}

}  // namespace kavrel::wuvm::client_bridge
