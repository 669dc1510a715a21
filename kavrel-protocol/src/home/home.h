#pragma once

// The per-user home folder: which folder it is, and where each of its files lives.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::home {

// Which rule chose the home, in the order the rules are tried.
enum class HomeSource {
    override_path,       // the explicit path (--home)
    kavrel_home,         // $KAVREL_HOME
    tolv_home,           // $TOLV_HOME
    default_kavrel,      // ".kavrel" in the user's profile folder
    legacy_tolv_python,  // ".tolv-python" in the user's profile folder
};

// "override", "KAVREL_HOME", "TOLV_HOME", "default_kavrel", "legacy_tolv_python".
std::string_view home_source_text(HomeSource source);

struct ResolvedHome {
    std::filesystem::path read_path;
    std::filesystem::path write_path;  // the daemon uses this one for everything
    HomeSource source = HomeSource::default_kavrel;
    // Both default folders exist and the current one has no migration marker.
    bool dual_home_notice = false;
    std::optional<std::filesystem::path> legacy_path;  // the legacy folder, when it exists

    bool operator==(const ResolvedHome&) const = default;
};

inline constexpr std::string_view kHomeNotResolvable = "could not resolve kavrel home directory";

// Resolves the home from the explicit path (raw text of --home), $KAVREL_HOME, $TOLV_HOME and
// the profile folder the system records for the user. Absent when no rule applies.
std::optional<ResolvedHome> home_from_env(const std::optional<std::string>& explicit_path);

// The resolution rule itself. Each text is raw (possibly not UTF-8). Reads the file system
// only to test which default folders exist and to canonicalise `user_home`.
std::optional<ResolvedHome> resolve_home(const std::optional<std::string>& explicit_path,
                                         const std::optional<std::string>& kavrel_home,
                                         const std::optional<std::string>& tolv_home,
                                         const std::optional<std::filesystem::path>& user_home);

// Expands a leading "~", "~/..." or "~\..." against `user_home`; anything else, or no
// `user_home`, gives the text unchanged.
std::filesystem::path expand_tilde(std::string_view text,
                                   const std::optional<std::filesystem::path>& user_home);

// Creates the home folder and its missing parents. A new home is the current user's alone from
// its creation on, as it holds secrets (mcp.json, local.env); an existing one keeps its access.
// Fails with "create home dir: {}" and the system's error text.
Result<void> create_home_dir(const std::filesystem::path& home);

// Layout of the home. Each builder only joins paths.
std::filesystem::path daemon_dir(const std::filesystem::path& home);
std::filesystem::path daemon_lock_path(const std::filesystem::path& home);
std::filesystem::path daemon_token_path(const std::filesystem::path& home);
std::filesystem::path daemon_json_path(const std::filesystem::path& home);
std::filesystem::path ahp_port_path(const std::filesystem::path& home);
std::filesystem::path ahp_token_path(const std::filesystem::path& home);
std::filesystem::path ahp_json_path(const std::filesystem::path& home);
std::filesystem::path ahp_folder_path(const std::filesystem::path& home);
std::filesystem::path workspaces_path(const std::filesystem::path& home);
std::filesystem::path trust_path(const std::filesystem::path& home);
std::filesystem::path mcp_config_path(const std::filesystem::path& home);

}  // namespace kavrel::home
