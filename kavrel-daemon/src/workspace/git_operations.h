#pragma once

// Git and GitHub command-line operations on a repository folder. The workspace service puts the
// folder in canonical form and checks its trust before it calls any of these; they run git and
// `gh` as child processes (each in its own process group, ended as a group at the time limit)
// and keep git calls on one repository in order.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "workspace/service.h"

namespace kavrel::daemon {

struct GitSettings {
    std::filesystem::path home;
    // The time limit of one git or gh process; tests shorten it.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // Where blocking work (file reads) runs.
    asio::any_io_executor blocking_executor;
};

class GitOperations {
  public:
    explicit GitOperations(GitSettings settings);
    ~GitOperations();
    GitOperations(const GitOperations&) = delete;
    GitOperations& operator=(const GitOperations&) = delete;

    // `root` is the trusted folder in canonical form.
    WorkspaceResult<wire::GitStatusSummary> status(std::string root);
    WorkspaceResult<std::string> diff(std::string root, bool staged);
    WorkspaceResult<void> stage(std::string root, std::vector<std::string> paths);
    WorkspaceResult<void> unstage(std::string root, std::vector<std::string> paths);
    WorkspaceResult<std::string> commit(std::string root, std::string message);
    // request.path is already the canonical trusted root.
    WorkspaceResult<void> revert(wire::WorkspaceRevertRequest request);
    WorkspaceResult<std::string> push(std::string root, std::optional<std::string> remote,
                                      std::optional<std::string> branch);
    // request.path is already the canonical trusted root.
    WorkspaceResult<wire::WorkspaceCreatePrResponse> create_pr(
        wire::WorkspaceCreatePrRequest request);

    WorkspaceResult<std::vector<wire::WorktreeInfo>> worktree_list(std::string root);
    WorkspaceResult<wire::WorktreeInfo> worktree_create(std::string root, std::string worktree_path,
                                                        std::string branch);
    WorkspaceResult<void> worktree_remove(std::string root, std::string worktree_path, bool force);
    WorkspaceResult<std::string> worktree_merge(std::string root, std::string branch);

    // Ends the git and gh processes still running and refuses new ones.
    void end_processes();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kavrel::daemon
