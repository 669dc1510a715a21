#include "workspace/git_output.h"

#include <optional>
#include <string>

namespace kavrel::daemon {

namespace {

// Calls `line` for each line ending at "\n", without it and a "\r" before it; text after the
// last "\n" is one more line, an empty remainder none.
template <class F>
void for_each_line(std::string_view output, F&& line) {
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view current = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (current.ends_with('\r')) current.remove_suffix(1);
        line(current);
    }
}

}  // namespace

wire::GitStatusSummary parse_status_porcelain(std::string_view output) {
    wire::GitStatusSummary summary;
    summary.branch = "HEAD";
    for_each_line(output, [&](std::string_view line) {
        if (line.size() < 3) return;
        if (line.starts_with("## ")) {
            const std::string_view rest = line.substr(3);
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
    auto read = [&](std::string_view line) {
        if (line.empty()) {
            if (path) {
                worktrees.push_back(
                    {std::move(*path), std::move(branch), std::move(head), worktrees.empty()});
                head.reset();
                branch.reset();
            }
            path.reset();
            return;
        }
        if (line.size() > 8 && line.starts_with("worktree ")) {
            path = std::string(line.substr(9));
        } else if (line.starts_with("HEAD ")) {
            head = std::string(line.substr(5));
        } else if (line.starts_with("branch ")) {
            std::string_view name = line.substr(7);
            if (name.starts_with("refs/heads/")) name.remove_prefix(11);
            branch = std::string(name);
        }
    };
    for_each_line(output, read);
    // The last record need not be followed by a blank line.
    read({});
    return worktrees;
}

}  // namespace kavrel::daemon
