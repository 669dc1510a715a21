#pragma once

// Reading git's machine-readable output: `git status --porcelain=v1 -b` and
// `git worktree list --porcelain`.

#include <string_view>
#include <vector>

#include "wire/workspace_records.h"

namespace kavrel::daemon {

// Branch from the "## " line (up to "...", else all of it; "HEAD" without one), then each
// entry's path text as git wrote it (quotes and rename arrows kept): "??" to untracked, a
// non-blank index column to staged, a non-blank worktree column to modified.
wire::GitStatusSummary parse_status_porcelain(std::string_view output);

// One record per "worktree " block, in git's order; the first is the main one.
std::vector<wire::WorktreeInfo> parse_worktree_list(std::string_view output);

}  // namespace kavrel::daemon
