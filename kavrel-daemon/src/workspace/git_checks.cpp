/*
 * Decides whether caller text may go on a git command line, and refuses it with a message that
 * names the argument. check_git_arg is the base the other checks build on. check_git_path adds
 * rules worked out from the text alone, while the branch and refspec checks also ask git itself
 * and therefore need a runner and a root. git_path_spellings checks nothing and expects a path
 * that check_git_path accepted.
 */
#include "workspace/git_checks.h"

#include <fmt/format.h>

#include <vector>

#include "text/characters.h"

namespace kavrel::daemon {

namespace {

Failure<WorkspaceError> refuse(std::string message) {
    return fail(WorkspaceError::invalid_argument(std::move(message)));
}

constexpr bool is_separator(char c) {
    return c == '/' || c == '\\';
}

constexpr bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The Windows prefix at the start of `path` ("C:", "\\server\share", "\\?\..."), as a length;
// 0 when there is none. Windows clients send such paths, whatever the daemon runs on.
std::size_t prefix_length(std::string_view path) {
    // The length is 2 with or without a separator behind the colon; check_git_path looks at the
    // next character to tell "C:\x" from "C:x".
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return 2;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // Server, then share: the prefix runs to the separator after the share.
        std::size_t pos = 2;
        // For "\\srv\share\x" the first pass stops at offset 5 and steps over the separator, and
        // the second stops at 11, the result. Without a share the scan ends at the end of the
        // text.
        for (int part = 0; part < 2 && pos <= path.size(); ++part) {
            while (pos < path.size() && !is_separator(path[pos])) ++pos;
            if (part == 0 && pos < path.size()) ++pos;
        }
        return pos;
    }
    return 0;
}

// The components between separators that name something: empty ones and "." left out. "/"
// always separates, "\" only with `backslash_separates`.
std::vector<std::string_view> named_components(std::string_view path, bool backslash_separates) {
    const auto separates = [backslash_separates](char c) {
        return backslash_separates ? is_separator(c) : c == '/';
    };
    // The parts are views into `path` and must not outlive its text.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !separates(path[end])) ++end;
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

}  // namespace

GitCheck check_git_arg(std::string_view name, std::string_view value) {
    if (text::trim_white_space(value).empty())
        return refuse(fmt::format("{} must not be empty", name));
    if (value.find('\0') != std::string_view::npos) {
        return refuse(fmt::format("{} must not contain NUL bytes", name));
    }
    // front() needs a non-empty value, which the blank test above has ensured.
    if (value.front() == '-')
        return refuse(fmt::format("{} must not start with '-': {}", name, value));
    return {};
}

GitCheck check_git_path(std::string_view name, std::string_view value) {
    if (auto checked = check_git_arg(name, value); !checked) return checked;
    const std::size_t prefix = prefix_length(value);
    const bool rooted = prefix < value.size() && is_separator(value[prefix]);
    // A share always counts as rooted, as Windows reads it.
    const bool share = prefix > 2;
    // "C:\x" and "\\srv\share" are refused here as absolute. "C:x", which depends on a drive's
    // current folder, and "/x" fall through to the next refusal.
    if (prefix > 0 && (rooted || share)) {
        return refuse(fmt::format("{} must be relative: {}", name, value));
    }
    if (prefix > 0 || rooted) {
        return refuse(fmt::format("{} contains forbidden path segment: {}", name, value));
    }
    // Splitting at both separators refuses "a\..\b" on Linux too. Whole components are compared,
    // so "a..b" and ".gitignore" pass.
    const std::vector<std::string_view> components = named_components(value, true);
    for (std::string_view component : components) {
        if (component == "..") {
            return refuse(fmt::format("{} contains forbidden path segment: {}", name, value));
        }
        if (component == ".git") {
            return refuse(fmt::format("{} must not target .git metadata: {}", name, value));
        }
    }
    // "." and "./" leave no component; they would mean the whole tree instead of something in it.
    if (components.empty()) {
        return refuse(fmt::format("{} must identify a file or directory: {}", name, value));
    }
    return {};
}

namespace {

std::string joined_by_slash(const std::vector<std::string_view>& components) {
    std::string out;
    for (std::string_view component : components) {
        if (!out.empty()) out += '/';
        out += component;
    }
    return out;
}

}  // namespace

GitPathSpellings git_path_spellings(std::string_view value) {
    return {joined_by_slash(named_components(value, false)),
            joined_by_slash(named_components(value, true))};
}

asio::awaitable<GitCheck> check_branch_name(GitRunner& runner, std::string root,
                                            std::string branch) {
    // This comes before git runs, since text with a leading "-" could be read as an option.
    if (auto checked = check_git_arg("branch", branch); !checked) co_return checked;
    std::vector<std::string> args{"check-ref-format", "--branch", branch};
    auto ran = co_await runner.git(std::move(root), std::move(args));
    // git's own complaint says less than ours.
    if (!ran) co_return refuse(fmt::format("invalid git branch name: {}", branch));
    co_return GitCheck{};
}

asio::awaitable<GitCheck> check_push_refspec(GitRunner& runner, std::string root,
                                             std::string refspec) {
    std::string_view rest = refspec;
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::vector<std::string> sides;
    for (std::size_t pos = 0;;) {
        // "+main:refs/heads/x" gives "main" and "refs/heads/x", and "main" alone gives one side. A
        // colon at the end adds an empty last side, so "a:b:" has three and is refused.
        const std::size_t colon = rest.find(':', pos);
        sides.emplace_back(
            rest.substr(pos, colon == std::string_view::npos ? rest.npos : colon - pos));
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    if (sides.size() > 2) co_return refuse(fmt::format("invalid git refspec: {}", refspec));
    bool any = false;
    for (const std::string& side : sides) {
        // One empty side is allowed, because ":old" is how git is asked to delete "old". `any`
        // catches the case where no side names anything, such as ":" or "+".
        if (side.empty()) continue;
        any = true;
        if (auto checked = check_git_arg("ref", side); !checked) co_return checked;
        // A full ref is checked as it stands; --branch is for short branch names.
        if (side.starts_with("refs/")) {
            std::vector<std::string> args{"check-ref-format", side};
            auto ran = co_await runner.git(root, std::move(args));
            if (!ran) co_return refuse(fmt::format("invalid git ref: {}", side));
        } else {
            auto checked = co_await check_branch_name(runner, root, side);
            if (!checked) co_return checked;
        }
    }
    if (!any) co_return refuse(fmt::format("invalid empty git refspec: {}", refspec));
    co_return GitCheck{};
}

}  // namespace kavrel::daemon
