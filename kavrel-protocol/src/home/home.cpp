/*
 * Chooses the home folder and builds the paths inside it. home_from_env gathers the environment
 * variables and the profile folder and hands them to resolve_home, which takes the first usable
 * text and otherwise picks a default folder by which of the two exist. Resolving creates nothing:
 * create_home_dir is a separate step for the caller. The path builders neither check nor create
 * what they name.
 */
#include "home/home.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "platform/canonical_path.h"
#include "platform/owner_only.h"
#include "platform/user_profile.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;

// An error counts as absent, and so does a link that leads to nothing.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A variable that is set but empty gives an empty string, not an absent value; resolve_home passes
// over both.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::string_view home_source_text(HomeSource source) {
    switch (source) {
        case HomeSource::override_path:
            return "override";
        case HomeSource::kavrel_home:
            return "KAVREL_HOME";
        case HomeSource::tolv_home:
            return "TOLV_HOME";
        case HomeSource::default_kavrel:
            return "default_kavrel";
        case HomeSource::legacy_tolv_python:
            return "legacy_tolv_python";
    }
    // Reached only by a value outside the enumerators. With no default label in the switch, a
    // compiler can still warn about an enumerator without a case.
    return "default_kavrel";
}

Result<void> create_home_dir(const fs::path& home) {
    if (auto r = platform::create_dir_owner_only_when_new(home); !r) {
        return fail(fmt::format("create home dir: {}", r.error()));
    }
    return {};
}

fs::path expand_tilde(std::string_view text, const std::optional<fs::path>& user_home) {
    if (!user_home) return fs::path(std::string(text));
    if (text == "~") return *user_home;
    // Only a separator may follow the tilde, so "~name/x" is not expanded and stays as written.
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
        fs::path out = *user_home;
        std::string_view rest = text.substr(2);
        // Splitting at both separators makes "~\a\b" and "~/a/b" give the same path. Empty pieces
        // are dropped, so "~//x/" adds only "x"; appending "/x" whole would replace the user's
        // home, as joining an absolute path does.
        while (!rest.empty()) {
            const std::size_t cut = rest.find_first_of("/\\");
            const std::string_view piece = rest.substr(0, cut);
            if (!piece.empty()) out /= std::string(piece);
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        return out;
    }
    return fs::path(std::string(text));
}

std::optional<ResolvedHome> resolve_home(const std::optional<std::string>& explicit_path,
                                         const std::optional<std::string>& kavrel_home,
                                         const std::optional<std::string>& tolv_home,
                                         const std::optional<fs::path>& user_home) {
    const std::pair<const std::optional<std::string>*, HomeSource> candidates[] = {
        {&explicit_path, HomeSource::override_path},
        {&kavrel_home, HomeSource::kavrel_home},
        {&tolv_home, HomeSource::tolv_home},
    };
    for (const auto& [value, source] : candidates) {
        if (!value->has_value() || (*value)->empty()) continue;
        fs::path chosen;
        if (text::utf8::is_valid(**value)) {
            const std::string_view trimmed = text::trim_white_space(**value);
            // A text of nothing but white space counts as unset, and the next candidate gets its
            // turn.
            if (trimmed.empty()) continue;
            chosen = expand_tilde(trimmed, user_home);
        } else {
            // Bytes that are not UTF-8 may still name a real folder, so they are used exactly,
            // without trimming or tilde expansion.
            chosen = fs::path(**value);
        }
        return ResolvedHome{chosen, chosen, source, false, std::nullopt};
    }

    if (!user_home) return std::nullopt;
    auto canonical = platform::plain_canonical_path(*user_home);
    // If the profile folder cannot be canonicalised, its path is used as it was given.
    const fs::path base = canonical ? std::move(canonical).value() : *user_home;
    const fs::path current = base / ".kavrel";
    const fs::path legacy = base / ".tolv-python";
    const bool current_exists = exists_following_links(current);
    const bool legacy_exists = exists_following_links(legacy);

    // The legacy folder is chosen only while the current one is absent. With neither there, the
    // result is the current path, which does not exist yet.
    if (!current_exists && legacy_exists) {
        return ResolvedHome{legacy, legacy, HomeSource::legacy_tolv_python, false, legacy};
    }
    ResolvedHome home{current, current, HomeSource::default_kavrel, false, std::nullopt};
    if (current_exists && legacy_exists) {
        home.legacy_path = legacy;
        home.dual_home_notice = !exists_following_links(current / ".migrated-from-tolv-python");
    }
    return home;
}

std::optional<ResolvedHome> home_from_env(const std::optional<std::string>& explicit_path) {
    return resolve_home(explicit_path, env_value("KAVREL_HOME"), env_value("TOLV_HOME"),
                        platform::user_profile_dir());
}

fs::path daemon_dir(const fs::path& home) {
    return home / "daemon";
}
fs::path daemon_lock_path(const fs::path& home) {
    return daemon_dir(home) / "daemon.lock";
}
fs::path daemon_token_path(const fs::path& home) {
    return daemon_dir(home) / "daemon.token";
}
fs::path daemon_json_path(const fs::path& home) {
    return daemon_dir(home) / "daemon.json";
}
fs::path ahp_port_path(const fs::path& home) {
    return daemon_dir(home) / "ahp.port";
}
fs::path ahp_token_path(const fs::path& home) {
    return daemon_dir(home) / "ahp.token";
}
fs::path ahp_json_path(const fs::path& home) {
    return daemon_dir(home) / "ahp.json";
}
fs::path ahp_folder_path(const fs::path& home) {
    return daemon_dir(home) / "ahp-folder.json";
}
fs::path workspaces_path(const fs::path& home) {
    return daemon_dir(home) / "workspaces.json";
}
// This file lies in "agent", not in the daemon folder; remove_stale_temporary_files takes its
// parent as one of the folders to scan.
fs::path trust_path(const fs::path& home) {
    return home / "agent" / "trust.json";
}
fs::path mcp_config_path(const fs::path& home) {
    return home / "mcp.json";
}

}  // namespace kavrel::home
