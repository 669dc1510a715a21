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

// A path check_git_path accepted, spelt as git names it: components joined by "/", "." and
// empty ones dropped, so "./app//i.tsx", "app\\.\\i.tsx" and "app/i.tsx/" are all app/i.tsx.
// What is compared with git's own names must be spelt this way.
std::string git_path_spelling(std::string_view value);

// check_git_arg as "branch", then git's own check-ref-format --branch.
asio::awaitable<GitCheck> check_branch_name(GitRunner& runner, std::string root,
                                            std::string branch);

// A push refspec: an optional "+", a source and an optional ":destination", each side a
// full ref that check-ref-format accepts or a branch name.
asio::awaitable<GitCheck> check_push_refspec(GitRunner& runner, std::string root,
                                             std::string refspec);

}  // namespace kavrel::daemon
