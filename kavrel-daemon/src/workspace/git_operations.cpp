#include "workspace/git_operations.h"

// Placeholder until the git runner lands: every operation fails plainly.

namespace kavrel::daemon {

struct GitOperations::State {
    GitSettings settings;
};

GitOperations::GitOperations(GitSettings settings)
    : state_(std::make_shared<State>(State{std::move(settings)})) {}
GitOperations::~GitOperations() = default;

namespace {
Failure<WorkspaceError> not_built() {
    return fail(WorkspaceError::io("git is not available"));
}
}  // namespace

WorkspaceResult<wire::GitStatusSummary> GitOperations::status(std::string) {
    co_return not_built();
}
WorkspaceResult<std::string> GitOperations::diff(std::string, bool) {
    co_return not_built();
}
WorkspaceResult<void> GitOperations::stage(std::string, std::vector<std::string>) {
    co_return not_built();
}
WorkspaceResult<void> GitOperations::unstage(std::string, std::vector<std::string>) {
    co_return not_built();
}
WorkspaceResult<std::string> GitOperations::commit(std::string, std::string) {
    co_return not_built();
}
WorkspaceResult<void> GitOperations::revert(wire::WorkspaceRevertRequest) {
    co_return not_built();
}
WorkspaceResult<std::string> GitOperations::push(std::string, std::optional<std::string>,
                                                 std::optional<std::string>) {
    co_return not_built();
}
WorkspaceResult<wire::WorkspaceCreatePrResponse> GitOperations::create_pr(
    wire::WorkspaceCreatePrRequest) {
    co_return not_built();
}
WorkspaceResult<std::vector<wire::WorktreeInfo>> GitOperations::worktree_list(std::string) {
    co_return not_built();
}
WorkspaceResult<wire::WorktreeInfo> GitOperations::worktree_create(std::string, std::string,
                                                                   std::string) {
    co_return not_built();
}
WorkspaceResult<void> GitOperations::worktree_remove(std::string, std::string, bool) {
    co_return not_built();
}
WorkspaceResult<std::string> GitOperations::worktree_merge(std::string, std::string) {
    co_return not_built();
}

}  // namespace kavrel::daemon
