#pragma once

// Checks on caller-supplied text before it reaches a git command line. `name` is the word the
// refusal uses ("branch", "remote", "ref", "base", "worktree_path", "revert path", "unstage
// path"); every refusal is `invalid_argument` with its complete text.

#include <string>
#include <string_view>

#include "base/result.h"
#include "workspace/git_runner.h"
#include "workspace/service.h"

namespace kavrel::daemon {

using GitCheck = Result<void, WorkspaceError>;

// Not blank, no NUL byte, no leading "-" (the value itself is never trimmed).
GitCheck check_git_arg(std::string_view name, std::string_view value);

// check_git_arg, then a relative path naming something inside the working tree: no drive,
// share or root, no "..", no ".git" component; "/" and "\" both separate.
GitCheck check_git_path(std::string_view name, std::string_view value);

// The two files a path check_git_path accepted may name, each spelt as git names its files:
// components joined by "/", "." and empty ones dropped, so ./app//i.tsx and app/i.tsx/ are both
// app/i.tsx. On Linux "\" is a byte of a name: `as_written` keeps it, so x\y.txt stays the one
// file x\y.txt. A Windows client means it as a separator: `windows_form` splits there too,
// giving x/y.txt. The two are equal when the path holds no "\". Whatever is compared with
// git's names, or handed to git or to the disk, is spelt one of these two ways.
struct GitPathSpellings {
    std::string as_written;
    std::string windows_form;

    bool operator==(const GitPathSpellings&) const = default;
};
GitPathSpellings git_path_spellings(std::string_view value);

// check_git_arg as "branch", then git's own check-ref-format --branch.
asio::awaitable<GitCheck> check_branch_name(GitRunner& runner, std::string root,
                                            std::string branch);

// A push refspec: an optional "+", a source and an optional ":destination", each side a
// full ref that check-ref-format accepts or a branch name.
asio::awaitable<GitCheck> check_push_refspec(GitRunner& runner, std::string root,
                                             std::string refspec);

}  // namespace kavrel::daemon
