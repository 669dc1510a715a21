/*
 * Reads and edits local.env line by line, with one line splitter behind both the readers and the
 * editors, so they agree on which lines belong to a key. Readers treat a missing or undecodable
 * file as empty. Editors take the change lock, read the file, rebuild the list of lines and write
 * the whole text back atomically. The lines are views into the text that was read, so that text
 * must stay alive until the new one is joined.
 */
#include "home/local_env.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "home/atomic_write.h"
#include "home/change_lock.h"
#include "home/home.h"
#include "platform/file.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;

// The trailing space is part of the match: "export A=1" loses the prefix, while "export=1" is an
// entry whose key is "export".
constexpr std::string_view kExportPrefix = "export ";

// Splits without copying. "A=1\r\n\nB=2\n" gives "A=1", "" and "B=2": blank lines are kept so that
// a rewrite can put them back, and the final newline adds no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

// The line up to its "=": the trimmed key and the untrimmed rest after "=".
std::optional<std::pair<std::string_view, std::string_view>> split_entry(std::string_view line) {
    std::string_view t = text::trim_white_space(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    if (t.size() >= kExportPrefix.size() && t.substr(0, kExportPrefix.size()) == kExportPrefix) {
        // Trimmed again because more spaces may follow the prefix. "export =x" becomes "=x" here
        // and is then rejected for its empty key.
        t = text::trim_white_space(t.substr(kExportPrefix.size()));
    }
    // The first "=" divides the line, so "A=b=c" has the key "A" and the rest "b=c".
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = text::trim_white_space(t.substr(0, eq));
    if (key.empty()) return std::nullopt;
    return std::pair{key, t.substr(eq + 1)};
}

std::string invalid_name(std::string_view trimmed) {
    return fmt::format("invalid environment variable name '{}'", trimmed);
}

// The file's text; nullopt content for a missing file. An existing file that cannot be read as
// UTF-8 text is an error naming the file.
Result<std::optional<std::string>> read_for_change(const fs::path& path) {
    // Separates a file that is absent, which an editor may create, from one that is there but
    // cannot be read, which it must not overwrite because its entries would be lost.
    auto text = platform::read_whole_file(path);
    if (!text) {
        std::error_code ec;
        // symlink_status does not follow the link, so a link to a missing target is seen as a link
        // and counts as an absent file. Any other read error is reported.
        const auto status = fs::symlink_status(path, ec);
        const bool dangling_or_missing =
            text.error() == std::errc::no_such_file_or_directory &&
            (status.type() == fs::file_type::not_found || fs::is_symlink(status));
        if (dangling_or_missing) return std::optional<std::string>();
        return fail(fmt::format("read {}: {}", path.string(), text.error().message()));
    }
    if (!text::utf8::is_valid(*text)) {
        return fail(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
    }
    return std::optional<std::string>(std::move(text).value());
}

Result<void> write_local_env(const fs::path& path, std::string_view text) {
    // Created owner-only, so the secrets in it are never readable by others.
    if (auto r = write_file_atomic(path, text, platform::FileAccess::owner_only); !r) {
        return fail(fmt::format("write {}: {}", path.string(), r.error()));
    }
    return {};
}

// Puts newlines between the lines but none after the last; callers add that one. A final blank
// line survives: "A=1" and "" join to "A=1\n", and the caller's newline makes it "A=1\n\n".
std::string join_lines(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

}  // namespace

// Compares explicit ASCII ranges, so the result does not depend on the locale and any byte of a
// multi-byte UTF-8 character is refused. "_A1" passes, "1A" does not.
bool is_valid_env_name(std::string_view name) {
    if (name.empty()) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name[0]) && name[0] != '_') return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

std::optional<std::string_view> parse_env_line(std::string_view line) {
    auto parts = split_entry(line);
    if (!parts) return std::nullopt;
    return parts->first;
}

std::optional<EnvEntry> parse_env_entry(std::string_view line) {
    auto parts = split_entry(line);
    if (!parts) return std::nullopt;
    // Both views point into `line` and are valid only as long as its text is.
    return EnvEntry{parts->first, text::trim_white_space(parts->second)};
}

std::string_view strip_matching_quotes(std::string_view text) {
    // The length test keeps a lone quote from being taken as both ends of a pair.
    if (text.size() >= 2 && text.front() == text.back() &&
        (text.front() == '\'' || text.front() == '"')) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

fs::path local_env_path(const fs::path& home) {
    return home / "local.env";
}

std::map<std::string, std::string> read_local_env(const fs::path& home) {
    std::map<std::string, std::string> entries;
    auto text = platform::read_whole_file(local_env_path(home));
    if (!text || !text::utf8::is_valid(*text)) return entries;
    for (std::string_view line : split_lines(*text)) {
        auto entry = parse_env_entry(line);
        // Skipped before the insert, so an empty later line does not cancel an earlier one: "A=1"
        // followed by "A=" still reads as 1. A value of two quotes is not empty at this point and
        // is stored as an empty string.
        if (!entry || entry->value.empty()) continue;
        entries.insert_or_assign(std::string(entry->key),
                                 std::string(strip_matching_quotes(entry->value)));
    }
    return entries;
}

bool local_env_contains(const fs::path& home, std::string_view name) {
    auto text = platform::read_whole_file(local_env_path(home));
    if (!text || !text::utf8::is_valid(*text)) return false;
    for (std::string_view line : split_lines(*text)) {
        auto entry = parse_env_entry(line);
        // The value is tested with its quotes still on, as in read_local_env, so both agree on
        // which lines count as set.
        if (entry && entry->key == name && !entry->value.empty()) return true;
    }
    return false;
}

Result<fs::path> set_local_env_value(const fs::path& home, std::string_view name,
                                     std::string_view value) {
    // A name that is not UTF-8 is left untrimmed. It must hold a non-ASCII byte, so the name check
    // below refuses it anyway.
    const std::string_view key = text::utf8::is_valid(name) ? text::trim_white_space(name) : name;
    if (!is_valid_env_name(key)) return fail(invalid_name(key));
    // A newline in the value would split the entry and let its remainder be read as a line of its
    // own.
    if (text::has_control(value)) {
        return fail("secret value must not contain newlines or control characters");
    }
    // Bytes that are not UTF-8 would make the whole file unreadable, and with it every entry.
    if (!text::utf8::is_valid(value)) return fail("secret value must be valid UTF-8");

    // Comes after the checks on name and value, so a refused call creates no folder.
    if (auto r = create_home_dir(home); !r) return fail(std::move(r).error());

    const fs::path path = local_env_path(home);
    // Held from before the read until after the write; otherwise a change made by another holder
    // of this lock in between would be overwritten.
    auto lock = lock_file_changes(path);
    if (!lock) return fail(std::move(lock).error());
    auto current = read_for_change(path);
    if (!current) return fail(std::move(current).error());

    // `lines` holds views of this string and of `current`, so both have to outlive the join below.
    const std::string new_line = fmt::format("{}={}", key, value);
    std::vector<std::string_view> lines;
    bool replaced = false;
    if (*current) {
        for (std::string_view line : split_lines(**current)) {
            // A comment, blank line or line without "=" parses to nullopt, which never equals a
            // key, so it is kept.
            if (parse_env_line(line) == key) {
                if (!replaced) lines.push_back(new_line);
                replaced = true;
                continue;
            }
            lines.push_back(line);
        }
    }
    if (!replaced) lines.push_back(new_line);
    if (auto r = write_local_env(path, join_lines(lines) + "\n"); !r) {
        return fail(std::move(r).error());
    }
    return path;
}

Result<bool> remove_local_env_value(const fs::path& home, std::string_view name) {
    const std::string_view key = text::utf8::is_valid(name) ? text::trim_white_space(name) : name;
    if (!is_valid_env_name(key)) return fail(invalid_name(key));

    const fs::path path = local_env_path(home);
    // Without a readable file there is nothing to remove, and no lock file to leave behind.
    if (!platform::read_whole_file(path)) return false;
    auto lock = lock_file_changes(path);
    if (!lock) return fail(std::move(lock).error());
    // Read again under the lock, because the file may have changed since the first read, which was
    // made without it.
    auto text = platform::read_whole_file(path);
    if (!text || !text::utf8::is_valid(*text)) return false;

    std::vector<std::string_view> kept;
    bool dropped = false;
    for (std::string_view line : split_lines(*text)) {
        if (parse_env_line(line) == key) {
            dropped = true;
            continue;
        }
        kept.push_back(line);
    }
    if (!dropped) return false;
    std::string joined = join_lines(kept);
    // When no text is left the file is written empty, without a stray newline.
    if (!joined.empty()) joined.push_back('\n');
    if (auto r = write_local_env(path, joined); !r) return fail(std::move(r).error());
    return true;
}

}  // namespace kavrel::home
