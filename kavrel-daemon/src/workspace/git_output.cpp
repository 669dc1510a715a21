/*
 * Turns the text git prints for status, worktree and name listings into records and raw names, and
 * writes a name back in git's quoting. Status and name listings share one line splitter, while
 * worktree records are split at NUL. The functions start no process, keep no state between calls
 * and report no error: input they do not recognise is skipped or kept as it stands. The unquoting
 * reads back what the quoting writes, through one shared letter table.
 */
#include "workspace/git_output.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace kavrel::daemon {

namespace {

// Calls `line` for each line ending at "\n", without it and a "\r" before it; text after the
// last "\n" is one more line, an empty remainder none.
template <class F>
void for_each_line(std::string_view output, F&& line) {
    // The views handed on point into `output`, so a callback that keeps a line must copy it.
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view current = output.substr(0, end);
        // Without a line break `end` is npos, and npos + 1 wraps to 0: nothing would be removed
        // and the loop would never end.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (current.ends_with('\r')) current.remove_suffix(1);
        line(current);
    }
}

// The C escapes git writes for control characters, by letter.
constexpr std::string_view kEscapeLetters = "abtnvfr";

std::string unquoted(std::string_view name) {
    // The size test keeps a lone quote, which is both first and last character, from counting as a
    // quoted name.
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
    name = name.substr(1, name.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A backslash with nothing after it is kept as text.
        if (name[i] != '\\' || i + 1 == name.size()) {
            out += name[i];
            continue;
        }
        const char c = name[++i];
        if (const std::size_t letter = kEscapeLetters.find(c); letter != std::string_view::npos) {
            // The table follows byte order from \a (7) to \r (13): 't' has index 2, and 7 + 2 is
            // 9, the tab.
            out += static_cast<char>('\a' + letter);
        } else if (c >= '0' && c <= '3' && i + 2 < name.size() && name[i + 1] >= '0' &&
                   name[i + 1] <= '7' && name[i + 2] >= '0' && name[i + 2] <= '7') {
            // The first digit is at most 3, so the value fits a byte: \377 gives 3 * 64 + 7 * 8 +
            // 7 = 255.
            out +=
                static_cast<char>((c - '0') * 64 + (name[i + 1] - '0') * 8 + (name[i + 2] - '0'));
            i += 2;
        } else {
            out += c;  // \" and \\ stand for themselves
        }
    }
    return out;
}

}  // namespace

std::string git_name_list(std::string_view output) {
    std::string names;
    for_each_line(output, [&](std::string_view line) {
        if (line.empty()) return;
        names += unquoted(line);
        names += '\0';
    });
    return names;
}

std::string git_quoted_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested before the octal case, whose range below 0x20 also covers these seven bytes.
        if (byte >= '\a' && byte <= '\r') {
            out += '\\';
            out += kEscapeLetters[byte - '\a'];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Always three digits, so a digit that follows in the name is not taken into the
            // escape: byte 1 and then '7' gives \0017.
            out += fmt::format("\\{:03o}", byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

wire::GitStatusSummary parse_status_porcelain(std::string_view output) {
    wire::GitStatusSummary summary;
    summary.branch = "HEAD";
    for_each_line(output, [&](std::string_view line) {
        if (line.size() < 3) return;
        if (line.starts_with("## ")) {
            const std::string_view rest = line.substr(3);
            // "## main...origin/main" gives "main".
            summary.branch = std::string(rest.substr(0, rest.find("...")));
            return;
        }
        if (line.size() == 3) return;
        const char x = line[0];
        const char y = line[1];
        std::string path(line.substr(3));
        if (x == '?' && y == '?') {
            summary.untracked.push_back(std::move(path));
            return;
        }
        // Both columns may be set: "MM a.txt" goes into both lists, so the path is copied here and
        // moved only at its last use.
        if (x != ' ') summary.staged.push_back(path);
        if (y != ' ') summary.modified.push_back(std::move(path));
    });
    return summary;
}

std::vector<wire::WorktreeInfo> parse_worktree_list(std::string_view output) {
    std::vector<wire::WorktreeInfo> worktrees;
    std::optional<std::string> path;
    std::optional<std::string> head;
    std::optional<std::string> branch;
    auto read = [&](std::string_view field) {
        if (field.empty()) {
            // With no path pending, an empty field adds nothing, so the extra one read after the
            // loop cannot repeat a finished record.
            if (path) {
                worktrees.push_back(
                    {std::move(*path), std::move(branch), std::move(head), worktrees.empty()});
                // A moved-from optional still holds a value; without the resets, a next record
                // with no branch field would show a branch instead of none.
                head.reset();
                branch.reset();
            }
            path.reset();
            return;
        }
        if (field.size() > 8 && field.starts_with("worktree ")) {
            path = std::string(field.substr(9));
        } else if (field.starts_with("HEAD ")) {
            head = std::string(field.substr(5));
        } else if (field.starts_with("branch ")) {
            std::string_view name = field.substr(7);
            // "refs/heads/topic" becomes "topic"; a ref of another kind keeps its full name.
            if (name.starts_with("refs/heads/")) name.remove_prefix(11);
            branch = std::string(name);
        }
    };
    // NUL ends every field, so a path may hold a line break; an empty field ends a record.
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        read(output.substr(0, end));
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    // The last record need not be followed by an empty field.
    read({});
    return worktrees;
}

}  // namespace kavrel::daemon
