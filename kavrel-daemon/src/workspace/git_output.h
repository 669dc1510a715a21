#pragma once

// Reading git's machine-readable output: `git status --porcelain=v1 -b`,
// `git worktree list --porcelain -z` and quoted name lists.

#include <string>
#include <string_view>
#include <vector>

#include "wire/workspace_records.h"

namespace kavrel::daemon {

// Branch from the "## " line (up to "...", else all of it; "HEAD" without one), then each
// entry's path text as git wrote it (quotes and rename arrows kept): "??" to untracked, a
// non-blank index column to staged, a non-blank worktree column to modified.
wire::GitStatusSummary parse_status_porcelain(std::string_view output);

// One record per "worktree " block of NUL-ended fields, in git's order; the first is the
// main one.
std::vector<wire::WorktreeInfo> parse_worktree_list(std::string_view output);

// Names listed one a line with core.quotePath set, as git writes them (bare, or in double
// quotes with C escapes and octal bytes), as their raw bytes each followed by a NUL: a name
// that is not UTF-8 keeps its bytes, which the runner's text would not.
std::string git_name_list(std::string_view output);

// The name in git's C quoting, as git's own diff headers write a name it cannot show bare:
// "nu/\377" for a byte that is not UTF-8, "a\tb" for a tab.
std::string git_quoted_name(std::string_view name);

}  // namespace kavrel::daemon
