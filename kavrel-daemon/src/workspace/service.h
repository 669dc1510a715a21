#pragma once

// What the app transport asks of the workspace service: the registry of workspaces, project
// trust, git and GitHub operations on trusted folders, the file listing and the hand-off to
// other programs. The service checks the folder and its trust itself, serialises git per
// repository and does its file work on the blocking pool; callers only await.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rpc/rpc.h"
#include "wire/workspace_records.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

// The failure of a workspace operation.
struct WorkspaceError {
    enum class Kind {
        not_trusted,       // text: the folder
        path_missing,      // text: the folder
        invalid_argument,  // text: the complete complaint
        timeout,           // timeout: the time limit of the command
        git_failed,        // text: git's trimmed error output
        io,                // text: the system's error text
        json,              // text: the reading or writing error
    };

    Kind kind = Kind::io;
    std::string text;
    std::chrono::milliseconds timeout{0};

    static WorkspaceError not_trusted(std::string folder) {
        return {Kind::not_trusted, std::move(folder)};
    }
    static WorkspaceError path_missing(std::string folder) {
        return {Kind::path_missing, std::move(folder)};
    }
    static WorkspaceError invalid_argument(std::string message) {
        return {Kind::invalid_argument, std::move(message)};
    }
    static WorkspaceError timed_out(std::chrono::milliseconds limit) {
        return {Kind::timeout, {}, limit};
    }
    static WorkspaceError git_failed(std::string message) {
        return {Kind::git_failed, std::move(message)};
    }
    static WorkspaceError io(std::string message) { return {Kind::io, std::move(message)}; }
    static WorkspaceError json(std::string message) { return {Kind::json, std::move(message)}; }

    // "project is not trusted: {}", "git command timed out after 60s", "I/O error: {}" ...
    std::string display() const;

    bool operator==(const WorkspaceError&) const = default;
};

// A duration as the time-out texts write it: whole or fractional seconds followed by "s"
// ("60s", "1.5s"), or milliseconds followed by "ms" below one second ("250ms").
std::string duration_text(std::chrono::milliseconds duration);

template <class T>
using WorkspaceResult = asio::awaitable<Result<T, WorkspaceError>>;

// The workspace service state, one per daemon, shared by every request task. The operations
// are named as the methods they serve ("kavrel/workspace/register" -> register_workspace, as
// register is taken by the language).
class Workspaces {
  public:
    virtual ~Workspaces() = default;

    // Registry.
    virtual asio::awaitable<std::vector<wire::WorkspaceRecord>> list() = 0;
    virtual WorkspaceResult<wire::WorkspaceRecord> register_workspace(std::string path) = 0;
    virtual WorkspaceResult<bool> remove(std::string path) = 0;  // whether it was registered

    // Trust. trust_status cannot fail: a folder that cannot be judged is not trusted.
    virtual asio::awaitable<bool> trust_status(std::string path) = 0;
    virtual WorkspaceResult<bool> trust_set(std::string path, bool trusted) = 0;

    // Git on a trusted folder.
    virtual WorkspaceResult<wire::GitStatusSummary> git_status(std::string path) = 0;
    virtual WorkspaceResult<std::string> git_diff(std::string path, bool staged) = 0;
    virtual WorkspaceResult<std::vector<std::string>> list_files(std::string path,
                                                                 std::optional<std::string> query,
                                                                 std::uint64_t limit) = 0;
    virtual WorkspaceResult<void> stage(std::string path, std::vector<std::string> paths) = 0;
    virtual WorkspaceResult<void> unstage(std::string path, std::vector<std::string> paths) = 0;
    virtual WorkspaceResult<std::string> commit(std::string path, std::string message) = 0;
    virtual WorkspaceResult<void> revert(wire::WorkspaceRevertRequest request) = 0;
    virtual WorkspaceResult<std::string> push(std::string path, std::optional<std::string> remote,
                                              std::optional<std::string> branch) = 0;
    virtual WorkspaceResult<wire::WorkspaceCreatePrResponse> create_pr(
        wire::WorkspaceCreatePrRequest request) = 0;

    // Worktrees.
    virtual WorkspaceResult<std::vector<wire::WorktreeInfo>> worktree_list(std::string path) = 0;
    virtual WorkspaceResult<wire::WorktreeInfo> worktree_create(std::string path,
                                                                std::string worktree_path,
                                                                std::string branch) = 0;
    virtual WorkspaceResult<void> worktree_remove(std::string path, std::string worktree_path,
                                                  bool force) = 0;
    virtual WorkspaceResult<std::string> worktree_merge(std::string path, std::string branch) = 0;

    // Starts the IDE, file manager or terminal the request names; true once started. Blocking:
    // callers run it on the blocking pool.
    virtual Result<bool, rpc::RpcError> open_handoff(const wire::HandoffOpenRequest& request) = 0;

    // At shutdown: the git and gh processes still running are ended with what they started
    // (asked first, so that git removes its lock files; killed after a short grace), and no new
    // one starts, so nothing keeps the daemon waiting.
    virtual void end_processes() = 0;
};

}  // namespace kavrel::daemon
