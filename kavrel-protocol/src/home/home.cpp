#include "home/home.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "platform/canonical_path.h"
#include "platform/owner_only.h"
#include "platform/user_profile.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point starting at `text[pos]`; `len` is its byte length.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    std::size_t n;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kInvalid;
    }
    if (pos + n > text.size()) return kInvalid;
    for (std::size_t i = 1; i < n; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    len = n;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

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
    return "default_kavrel";
}

Result<void> create_home_dir(const fs::path& home) {
    if (auto r = platform::create_dir_owner_only_when_new(home); !r) {
        return fail(fmt::format("create home dir: {}", r.error()));
    }
    return {};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 0;
        if (decode_at(text, pos, len) == kInvalid) return false;
        pos += len;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 0;
        const char32_t c = decode_at(text, start, len);
        if (c == kInvalid || !is_white_space(c)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && end - begin < 4 &&
               (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        std::size_t len = 0;
        const char32_t c = decode_at(text, begin, len);
        if (c == kInvalid || begin + len != end || !is_white_space(c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 1;
        const char32_t c = decode_at(text, pos, len);
        if (c != kInvalid && is_white_space(c)) {
            if (pos > start) pieces.push_back(text.substr(start, pos - start));
            start = pos + len;
        }
        pos += len;
    }
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    return pieces;
}

fs::path expand_tilde(std::string_view text, const std::optional<fs::path>& user_home) {
    if (!user_home) return fs::path(std::string(text));
    if (text == "~") return *user_home;
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
        fs::path out = *user_home;
        std::string_view rest = text.substr(2);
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
        if (is_valid_utf8(**value)) {
            const std::string_view trimmed = trim_white_space(**value);
            if (trimmed.empty()) continue;
            chosen = expand_tilde(trimmed, user_home);
        } else {
            chosen = fs::path(**value);
        }
        return ResolvedHome{chosen, chosen, source, false, std::nullopt};
    }

    if (!user_home) return std::nullopt;
    auto canonical = platform::plain_canonical_path(*user_home);
    const fs::path base = canonical ? std::move(canonical).value() : *user_home;
    const fs::path current = base / ".kavrel";
    const fs::path legacy = base / ".tolv-python";
    const bool current_exists = exists_following_links(current);
    const bool legacy_exists = exists_following_links(legacy);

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
fs::path trust_path(const fs::path& home) {
    return home / "agent" / "trust.json";
}
fs::path mcp_config_path(const fs::path& home) {
    return home / "mcp.json";
}

}  // namespace kavrel::home
