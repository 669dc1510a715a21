#pragma once

// The home report of KavrelEnv.resolveHomeInfo: which home is in use and why, the legacy
// home's state, the home's well-known paths, and the programs the desktop program would start.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "home/home.h"
#include "json/record.h"

namespace kavrel::wuvm::client_bridge {

struct HomeInfoReport {
    std::string read_path;
    std::string write_path;
    std::string source;
    bool dual_home_notice = false;
    std::optional<std::string> legacy_path;
    bool legacy_exists = false;
    bool legacy_config_exists = false;
    bool needs_migration = false;
    std::string daemon_endpoint;
    std::string daemon_discovery_path;
    std::string trust_store_path;
    std::string config_path;
    bool config_exists = false;
    bool has_model = false;
    std::optional<std::string> daemon_binary;
    std::optional<std::string> agent_binary;
};

constexpr auto describe_json(json::Of<HomeInfoReport>) {
    using R = HomeInfoReport;
    constexpr auto null = json::null_when_absent;
    return json::record<R>("HomeInfoReport",                                        //
                           json::member("read_path", &R::read_path),                //
                           json::member("write_path", &R::write_path),              //
                           json::member("source", &R::source),                      //
                           json::member("dual_home_notice", &R::dual_home_notice),  //
                           json::member("legacy_path", &R::legacy_path, null),      //
                           json::member("legacy_exists", &R::legacy_exists),        //
                           json::member("legacy_config_exists", &R::legacy_config_exists),
                           json::member("needs_migration", &R::needs_migration),  //
                           json::member("daemon_endpoint", &R::daemon_endpoint),  //
                           json::member("daemon_discovery_path", &R::daemon_discovery_path),
                           json::member("trust_store_path", &R::trust_store_path),  //
                           json::member("config_path", &R::config_path),            //
                           json::member("config_exists", &R::config_exists),        //
                           json::member("has_model", &R::has_model),                //
                           json::member("daemon_binary", &R::daemon_binary, null),  //
                           json::member("agent_binary", &R::agent_binary, null));
}

inline constexpr std::string_view kNoHome = "could not resolve home directory";

// The home the KavrelEnv functions work on: `home_override` absent or blank means no explicit
// home; otherwise it is trimmed. Fails with kNoHome.
Result<home::ResolvedHome> resolve_home_override(const std::optional<std::string>& home_override);

Result<HomeInfoReport> resolve_home_info(const std::optional<std::string>& home_override);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace kavrel::wuvm::client_bridge
