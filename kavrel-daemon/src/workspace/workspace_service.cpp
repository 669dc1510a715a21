/*
 * Puts the workspace operations behind one interface of coroutines. Registry, trust and listing
 * calls copy what they need into a body that runs on the blocking executor, and a failed job is
 * folded into the operation's own result. Git calls first await require_trusted_root, stop with
 * its error if it gives one, and hand the canonical folder to GitOperations. Trust and the
 * registry are looked up again at each call instead of being kept here. The coroutines use the
 * object's members after they suspend, so the caller has to keep the service alive until they
 * finish.
 */
#include "workspace/workspace_service.h"

#include <algorithm>
#include <utility>

#include "runtime/blocking_job.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "workspace/file_listing.h"
#include "workspace/folder_paths.h"
#include "workspace/git_operations.h"
#include "workspace/handoff.h"
#include "workspace/registry.h"
#include "workspace/trust_store.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

// Upper bound of one listing, whatever the caller asks for; list_files clamps to it instead of
// refusing a larger number.
constexpr std::uint64_t kMaxListingLimit = 2000;

// A blocking body that did not complete becomes Io with the failure's text.
template <class T>
Result<T, WorkspaceError> completed(Result<Result<T, WorkspaceError>, std::string> outcome) {
    // The outer result tells whether the job ran to its end, the inner one is the body's own
    // answer. A path_missing from the body therefore passes through unchanged, and an Io made here
    // means the job itself failed.
    if (!outcome) return fail(WorkspaceError::io(std::move(outcome).error()));
    return std::move(outcome).value();
}

// String arguments are taken by value: an awaitable starts when it is awaited, and by then a
// referenced argument of the caller may be gone. The bodies likewise own their copies of home and
// path and do not touch the service from the blocking pool.
class WorkspaceService final : public Workspaces {
  public:
    // git_ is built from settings_ and not from the parameter, which has been moved from by then.
    explicit WorkspaceService(WorkspaceSettings settings)
        : settings_(std::move(settings)),
          git_(GitSettings{settings_.home, settings_.git_timeout, settings_.blocking_executor}) {}

    asio::awaitable<std::vector<wire::WorkspaceRecord>> list() override {
        auto body = [home = settings_.home] { return list_blocking(home); };
        auto listed =
            co_await runtime::run_blocking_job(settings_.blocking_executor, std::move(body));
        // The signature has no room for an error, so a job that failed looks like an empty
        // registry to the caller.
        if (!listed) co_return std::vector<wire::WorkspaceRecord>{};
        co_return std::move(listed).value();
    }

    WorkspaceResult<wire::WorkspaceRecord> register_workspace(std::string path) override {
        auto body = [home = settings_.home, path = fs::path(std::move(path))] {
            return register_blocking(home, path);
        };
        co_return completed(
            co_await runtime::run_blocking_job(settings_.blocking_executor, std::move(body)));
    }

    WorkspaceResult<bool> remove(std::string path) override {
        auto body = [home = settings_.home, path = fs::path(std::move(path))] {
            return remove_blocking(home, path);
        };
        co_return completed(
            co_await runtime::run_blocking_job(settings_.blocking_executor, std::move(body)));
    }

    asio::awaitable<bool> trust_status(std::string path) override {
        auto body = [home = settings_.home, path = fs::path(std::move(path))] {
            return is_trusted(home, path);
        };
        auto trusted =
            co_await runtime::run_blocking_job(settings_.blocking_executor, std::move(body));
        // False both for a folder that is not trusted and for a check that could not complete, so
        // a failure does not grant trust.
        co_return trusted&&* trusted;
    }

    WorkspaceResult<bool> trust_set(std::string path, bool trusted) override {
        auto body = [home = settings_.home, path = fs::path(std::move(path)), trusted] {
            return set_trust_blocking(home, path, trusted);
        };
        co_return completed(
            co_await runtime::run_blocking_job(settings_.blocking_executor, std::move(body)));
    }

    WorkspaceResult<wire::GitStatusSummary> git_status(std::string path) override {
        // The gate for this and the later git calls: path is moved in here, and from then on the
        // canonical root is the folder's one name. A missing or untrusted folder ends the call
        // before git_ is reached.
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.status(std::move(root).value());
    }

    WorkspaceResult<std::string> git_diff(std::string path, bool staged) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.diff(std::move(root).value(), staged);
    }

    WorkspaceResult<std::vector<std::string>> list_files(std::string path,
                                                         std::optional<std::string> query,
                                                         std::uint64_t limit) override {
        std::optional<std::string> wanted;
        // An absent query stays absent, while one made of blanks becomes an empty string;
        // list_workspace_files can tell the two apart.
        if (query) wanted = text::ascii_lower(text::trim_white_space(*query));
        // A limit of 0 becomes 1 and 5000 becomes 2000, so the listing gets a number from 1 to
        // 2000.
        limit = std::clamp<std::uint64_t>(limit, 1, kMaxListingLimit);
        auto body = [path = fs::path(std::move(path)), wanted = std::move(wanted),
                     limit]() -> Result<std::vector<std::string>, WorkspaceError> {
            // Asked before canonical_form so that a folder that is not there answers path_missing
            // with the path as the caller wrote it, and an Io error is left for a folder that
            // exists but cannot be resolved.
            if (!is_existing_folder(path)) {
                return fail(WorkspaceError::path_missing(path_text(path)));
            }
            auto root = canonical_form(path);
            if (!root) return fail(WorkspaceError::io(root.error()));
            return list_workspace_files(*root, wanted, limit);
        };
        co_return completed(
            co_await runtime::run_blocking_job(settings_.blocking_executor, std::move(body)));
    }

    WorkspaceResult<void> stage(std::string path, std::vector<std::string> paths) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.stage(std::move(root).value(), std::move(paths));
    }

    WorkspaceResult<void> unstage(std::string path, std::vector<std::string> paths) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.unstage(std::move(root).value(), std::move(paths));
    }

    WorkspaceResult<std::string> commit(std::string path, std::string message) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.commit(std::move(root).value(), std::move(message));
    }

    WorkspaceResult<void> revert(wire::WorkspaceRevertRequest request) override {
        auto root = co_await require_trusted_root(std::move(request.path));
        if (!root) co_return fail(std::move(root).error());
        // The path was moved out above, so it has to be filled again before the request goes on;
        // git_ gets the canonical folder where the caller's spelling was.
        request.path = std::move(root).value();
        co_return co_await git_.revert(std::move(request));
    }

    WorkspaceResult<std::string> push(std::string path, std::optional<std::string> remote,
                                      std::optional<std::string> branch) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.push(std::move(root).value(), std::move(remote), std::move(branch));
    }

    WorkspaceResult<wire::WorkspaceCreatePrResponse> create_pr(
        wire::WorkspaceCreatePrRequest request) override {
        auto root = co_await require_trusted_root(std::move(request.path));
        if (!root) co_return fail(std::move(root).error());
        request.path = std::move(root).value();
        co_return co_await git_.create_pr(std::move(request));
    }

    WorkspaceResult<std::vector<wire::WorktreeInfo>> worktree_list(std::string path) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.worktree_list(std::move(root).value());
    }

    WorkspaceResult<wire::WorktreeInfo> worktree_create(std::string path, std::string worktree_path,
                                                        std::string branch) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.worktree_create(std::move(root).value(), std::move(worktree_path),
                                                std::move(branch));
    }

    WorkspaceResult<void> worktree_remove(std::string path, std::string worktree_path,
                                          bool force) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.worktree_remove(std::move(root).value(), std::move(worktree_path),
                                                force);
    }

    WorkspaceResult<std::string> worktree_merge(std::string path, std::string branch) override {
        auto root = co_await require_trusted_root(std::move(path));
        if (!root) co_return fail(std::move(root).error());
        co_return co_await git_.worktree_merge(std::move(root).value(), std::move(branch));
    }

    Result<bool, rpc::RpcError> open_handoff(const wire::HandoffOpenRequest& request) override {
        // Qualified because the member of the same name hides the free function here; without it
        // the lookup would stop at this method and call itself. It runs in the calling thread, not
        // as a blocking job.
        return daemon::open_handoff(request);
    }

    void end_processes() override { git_.end_processes(); }

  private:
    // The trusted folder's canonical form, which git runs in and locks by: its bytes as the
    // system stores them, so that a name that is not UTF-8 still leads to the folder.
    WorkspaceResult<std::string> require_trusted_root(std::string path) {
        // The trust check reads files, so it runs as a blocking job. Since it is made anew at each
        // call, a trust revoked between two git calls stops the second.
        auto body = [home = settings_.home,
                     path = fs::path(std::move(path))]() -> Result<std::string, WorkspaceError> {
            auto root = trusted_root_blocking(home, path);
            if (!root) return fail(std::move(root).error());
            return root->native();
        };
        co_return completed(
            co_await runtime::run_blocking_job(settings_.blocking_executor, std::move(body)));
    }

    // Has to stay declared before git_, whose initializer reads it: members are built in the order
    // of their declaration.
    WorkspaceSettings settings_;
    GitOperations git_;
};

}  // namespace

std::shared_ptr<Workspaces> make_workspace_service(WorkspaceSettings settings) {
    return std::make_shared<WorkspaceService>(std::move(settings));
}

}  // namespace kavrel::daemon
