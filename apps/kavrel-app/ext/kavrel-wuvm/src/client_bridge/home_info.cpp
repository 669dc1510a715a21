/*
 * Gathers what is known about the home in use into one flat report of text and flags. The override
 * is resolved first, and the whole report rests on that one result: the read path gives the config
 * overview, the daemon endpoint and the well-known files. The legacy folder is probed on disk only
 * when the resolved home names one.
 */
#include "client_bridge/home_info.h"

#include <system_error>

#include "client_bridge/program_discovery.h"
#include "home/agent_config.h"
#include "home/home.h"
#include "home/pipe_name_for_home.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace kavrel::wuvm::client_bridge {

std::string path_text(const fs::path& p) {
    return text::utf8::replace_invalid(p.native());
}

namespace {

std::optional<std::string> optional_text(const std::optional<fs::path>& p) {
    if (!p) return std::nullopt;
    return path_text(*p);
}

}  // namespace

Result<home::ResolvedHome> resolve_home_override(const std::optional<std::string>& home_override) {
    std::optional<std::string> explicit_path;
    if (home_override) {
        const std::string_view trimmed = text::trim_white_space(*home_override);
        if (!trimmed.empty()) explicit_path = std::string(trimmed);
    }
    // A blank override arrives here as nullopt, so "  " and an absent argument resolve alike.
    auto home = home::home_from_env(explicit_path);
    if (!home) return fail(std::string(kNoHome));
    return std::move(*home);
}

Result<HomeInfoReport> resolve_home_info(const std::optional<std::string>& home_override) {
    auto home = resolve_home_override(home_override);
    if (!home) return fail(std::move(home).error());

    const auto overview = home::read_agent_config_overview(home->read_path);
    HomeInfoReport r;
    r.read_path = path_text(home->read_path);
    r.write_path = path_text(home->write_path);
    r.source = std::string(home::home_source_text(home->source));
    r.dual_home_notice = home->dual_home_notice;
    // Without a legacy path the three flags below keep their false defaults and legacy_path goes
    // out as null.
    if (home->legacy_path) {
        // With an error code these checks do not throw; a folder that cannot be examined counts as
        // absent.
        std::error_code ec;
        r.legacy_path = path_text(*home->legacy_path);
        r.legacy_exists = fs::is_directory(*home->legacy_path, ec);
        r.legacy_config_exists = fs::is_regular_file(*home->legacy_path / "agent.toml", ec);
        // A legacy folder must exist before migration is offered: with the source
        // legacy_tolv_python but the folder gone, this stays false.
        r.needs_migration =
            r.legacy_exists &&
            (home->dual_home_notice || home->source == home::HomeSource::legacy_tolv_python);
    }
    r.daemon_endpoint = home::daemon_pipe_name_for_home(home->read_path);
    r.daemon_discovery_path = path_text(home::daemon_json_path(home->read_path));
    r.trust_store_path = path_text(home::trust_path(home->read_path));
    r.config_path = overview.config_path;
    r.config_exists = overview.config_exists;
    r.has_model = overview.has_model;
    // A program that is not found leaves its field null and does not fail the report.
    r.daemon_binary = optional_text(discover_daemon_binary());
    r.agent_binary = optional_text(discover_agent_binary());
    return r;
}

}  // namespace kavrel::wuvm::client_bridge
