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

struct ConfigSummaryReport {
    std::string config_path;
    bool config_exists = false;
    bool has_model = false;
    std::optional<std::string> provider;
    std::optional<std::string> model_id;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key_env;
    std::optional<std::string> permission;
    std::optional<std::string> thinking_level;
    bool has_api_key = false;
    std::string trust_store_path;
    std::uint64_t trusted_project_count = 0;
    std::string skills_dir;
    std::uint64_t skills_count = 0;
    wire::ComputerUseConfigSummary computer_use;
    std::optional<std::string> cua_driver_binary;
    std::vector<std::vector<std::string>> settings;  // [key, value] pairs
};

constexpr auto describe_json(json::Of<ConfigSummaryReport>) {
    using R = ConfigSummaryReport;
    constexpr auto null = json::null_when_absent;
    return json::record<R>("ConfigSummaryReport",                                     //
                           json::member("config_path", &R::config_path),              //
                           json::member("config_exists", &R::config_exists),          //
                           json::member("has_model", &R::has_model),                  //
                           json::member("provider", &R::provider, null),              //
                           json::member("model_id", &R::model_id, null),              //
                           json::member("base_url", &R::base_url, null),              //
                           json::member("api_key_env", &R::api_key_env, null),        //
                           json::member("permission", &R::permission, null),          //
                           json::member("thinking_level", &R::thinking_level, null),  //
                           json::member("has_api_key", &R::has_api_key),              //
                           json::member("trust_store_path", &R::trust_store_path),    //
                           json::member("trusted_project_count", &R::trusted_project_count),
                           json::member("skills_dir", &R::skills_dir),      //
                           json::member("skills_count", &R::skills_count),  //
                           json::member("computer_use", &R::computer_use),  //
                           json::member("cua_driver_binary", &R::cua_driver_binary, null),
                           json::member("settings", &R::settings));
}

bool may_hold_secret(std::string_view line) {
    const std::string lower = text::ascii_lower(line);
    for (std::string_view word : {"api_key", "token", "secret", "password"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

std::uint64_t trusted_project_count(const fs::path& trust_file) {
    auto text = platform::read_whole_file(trust_file);
    if (!text) return 0;
    auto value = json::from_text<json::Value>(*text);
    if (!value || !value->is_object()) return 0;
    const json::Value* projects = value->find("projects");
    if (projects == nullptr || !projects->is_object()) return 0;
    return projects->as_object().size();
}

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
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (line.empty() || line.front() == '#' || may_hold_secret(line)) continue;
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
    if (name.find_first_of("/\\") != std::string_view::npos || expanded.is_absolute()) {
        if (something_at(expanded)) return expanded;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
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
    ConfigSummaryReport r;
    r.config_path = overview.config_path;
    r.config_exists = overview.config_exists;
    r.has_model = overview.has_model;
    r.provider = overview.provider;
    r.model_id = overview.model_id;
    r.base_url = overview.base_url;
    r.api_key_env = overview.api_key_env;
    r.permission = overview.permission;
    r.thinking_level = overview.thinking_level;
    r.has_api_key = overview.has_api_key;
    const fs::path trust = home::trust_path(*home);
    r.trust_store_path = path_text(trust);
    r.trusted_project_count = trusted_project_count(trust);
    r.skills_dir = path_text(*home / "skills");
    r.skills_count = entry_count(*home / "skills");
    r.computer_use = overview.computer_use;
    if (auto driver = locate_driver(overview.computer_use))
        r.cua_driver_binary = path_text(*driver);
    if (auto text = platform::read_whole_file(home::agent_config_path(*home));
        text && text::utf8::is_valid(*text)) {
        for (auto& [key, value] : config_setting_lines(*text)) {
            r.settings.push_back({std::move(key), std::move(value)});
        }
    }
    return json::to_text(r);
}

}  // namespace kavrel::wuvm::client_bridge
