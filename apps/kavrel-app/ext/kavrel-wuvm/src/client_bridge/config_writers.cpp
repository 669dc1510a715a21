/*
 * Wraps the home-writing functions for JavaScript: each takes plain text arguments, calls one
 * writer in the home module and turns its result into JSON text. The two configuration writers
 * parse the payload first, then resolve the home and only then write, so a malformed payload or an
 * unresolved home changes nothing on disk. Failures come back as text at the step where they
 * occur.
 */
#include "client_bridge/config_writers.h"

#include <fmt/format.h>

#include "client_bridge/home_info.h"
#include "codec/js_args.h"
#include "codec/local_results.h"
#include "home/agent_config.h"
#include "home/legacy_migration.h"
#include "home/local_env.h"
#include "home/setup_config.h"
#include "json/record.h"
#include "text/characters.h"
#include "wire/config_documents.h"

namespace fs = std::filesystem;

namespace kavrel::wuvm::client_bridge {

Result<std::string> migrate_legacy_home_report(const std::optional<std::string>& user_home_override,
                                               bool force) {
    std::optional<fs::path> user_home;
    // A blank override counts as none: "  " leaves user_home empty, while " /home/a " becomes
    // /home/a.
    if (user_home_override) {
        const std::string_view t = text::trim_white_space(*user_home_override);
        if (!t.empty()) user_home = fs::path(std::string(t));
    }
    auto m = home::migrate_legacy_home(user_home, force);
    if (!m) return fail(std::move(m).error());
    // Filled by position, so the order here must follow the report's fields.
    client::codec::LegacyHomeMigrationReport report{std::move(m->source), std::move(m->target),
                                                    std::move(m->copied), std::move(m->overwritten),
                                                    std::move(m->skipped_existing)};
    return json::to_text(report);
}

Result<std::string> save_initial_config_report(std::string_view config_json,
                                               const std::optional<std::string>& home_override) {
    auto request = client::codec::InitialConfigRequest::from_json_text(config_json);
    // The prefix tells the caller that the payload was at fault and not the home or the write.
    if (!request) return fail(fmt::format("invalid setup payload: {}", request.error().text()));
    auto resolved = resolve_home_override(home_override);
    if (!resolved) return fail(std::move(resolved).error());
    const fs::path& home = resolved->read_path;
    auto wrote = home::save_initial_config(home, *request);
    if (!wrote) return fail(std::move(wrote).error());
    // Names the home and both files by path; the last field passes on what save_initial_config
    // returned.
    client::codec::InitialConfigSaveResult result{path_text(home),
                                                  path_text(home::agent_config_path(home)),
                                                  path_text(home::local_env_path(home)), *wrote};
    return json::to_text(result);
}

Result<std::string> save_computer_use_config_report(
    std::string_view config_json, const std::optional<std::string>& home_override) {
    // Same order as in save_initial_config_report, with a prefix of its own for a bad payload.
    auto request = client::codec::ComputerUseConfigRequest::from_json_text(config_json);
    if (!request) {
        return fail(fmt::format("invalid computer_use payload: {}", request.error().text()));
    }
    auto resolved = resolve_home_override(home_override);
    if (!resolved) return fail(std::move(resolved).error());
    const fs::path& home = resolved->read_path;
    if (auto r = home::save_computer_use_config(home, *request); !r) {
        return fail(std::move(r).error());
    }
    // The writer gives nothing but success or an error, so the result holds just the two paths.
    client::codec::ComputerUseConfigSaveResult result{path_text(home),
                                                      path_text(home::agent_config_path(home))};
    return json::to_text(result);
}

}  // namespace kavrel::wuvm::client_bridge
