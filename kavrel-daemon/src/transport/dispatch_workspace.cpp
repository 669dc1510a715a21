// The workspace arms and "kavrel/handoff/open": thin readers around the workspace service,
// whose errors reach the client through workspace_error_to_rpc.

#include <utility>

#include "runtime/blocking_job.h"
#include "transport/dispatch_arms.h"
#include "transport/request_errors.h"
#include "wire/workspace_records.h"
#include "workspace/service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

// Runs the service's open_handoff as a blocking job while this coroutine is suspended. Both
// parameters are taken by value, so the coroutine frame owns them across the await whatever the
// caller does with its own copies.
asio::awaitable<Result<bool, rpc::RpcError>> handoff_open(std::shared_ptr<DaemonState> state,
                                                          wire::HandoffOpenRequest request) {
    // Used as a check alone: its failure ends the call, and the shared pointer is then read from
    // state directly.
    auto workspaces = arms::workspaces_of(*state);
    if (!workspaces) co_return fail(std::move(workspaces).error());
    // A second owner of the service, copied into the job below so that the service lives as long
    // as the job does.
    std::shared_ptr<Workspaces> service = state->workspaces;
    // The closure owns all it uses, with no reference into this coroutine's frame. The request is
    // moved into it and must not be read afterwards.
    auto open = [service, request = std::move(request)] { return service->open_handoff(request); };
    // Two errors are nested here: the outer string belongs to running the job, the inner RpcError
    // to open_handoff itself. The steps below bring both down to the single result the caller
    // sees.
    Result<Result<bool, rpc::RpcError>, std::string> outcome =
        co_await runtime::run_blocking_job(state->blocking_executor, std::move(open));
    auto opened = internal_error_from_display(std::move(outcome));
    if (!opened) co_return fail(std::move(opened).error());
    co_return std::move(opened).value();
}

namespace arms {

namespace {

// Turns a service outcome into one whose error can be returned from an arm with fail. The arms
// wrap it straight around their co_await, so no WorkspaceError travels further than that
// expression.
template <class T>
Result<T, rpc::RpcError> mapped(Result<T, WorkspaceError> outcome) {
    if (!outcome) return fail(workspace_error_to_rpc(outcome.error()));
    // A void outcome has no value to move out, so the other branch must not be compiled for it;
    // success is then an empty result.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(outcome).value();
    }
}

// The arms that take "path" alone and answer {key: the operation's text}.
using PathTextOperation = WorkspaceResult<std::string> (Workspaces::*)(std::string, std::string);

// Reads "path" and a second required string named by member, then answers the operation's text
// under "output". For a commit member is "message", for a worktree merge it is "branch". The path
// is checked first, so its error wins when both are missing.
asio::awaitable<DispatchResult> path_and_text_arm(AppCall& call, std::string_view member,
                                                  PathTextOperation operation) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    auto text = require_string_param(call.params, member);
    if (!text) co_return fail(std::move(text).error());
    Workspaces& service = *call.workspaces;
    auto output =
        mapped(co_await (service.*operation)(std::move(path).value(), std::move(text).value()));
    if (!output) co_return fail(std::move(output).error());
    co_return single_member("output", json::Value(std::move(output).value()));
}

}  // namespace

// Needs no params and has no error branch: the service returns the records directly, not a result
// that mapped would have to convert.
asio::awaitable<DispatchResult> workspace_list(AppCall& call) {
    std::vector<wire::WorkspaceRecord> records = co_await call.workspaces->list();
    co_return single_member("workspaces", json::to_value(records));
}

asio::awaitable<DispatchResult> workspace_register(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    auto record = mapped(co_await call.workspaces->register_workspace(std::move(path).value()));
    if (!record) co_return fail(std::move(record).error());
    // into_value is called on an rvalue, so record is used up here and must not be read after it.
    co_return std::move(record).value().into_value();
}

asio::awaitable<DispatchResult> workspace_remove(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    auto removed = mapped(co_await call.workspaces->remove(std::move(path).value()));
    if (!removed) co_return fail(std::move(removed).error());
    // The service's own bool is relayed, so a call that succeeds can still answer "removed":
    // false.
    co_return single_member("removed", json::Value(*removed));
}

asio::awaitable<DispatchResult> workspace_trust_status(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    // The path is not moved because the reply echoes it. The status is a plain bool, which leaves
    // no service error to map.
    bool trusted = co_await call.workspaces->trust_status(*path);
    json::Object object;
    object.append_new("path", json::Value(std::move(path).value()));
    object.append_new("trusted", json::Value(trusted));
    co_return json::Value(std::move(object));
}

asio::awaitable<DispatchResult> workspace_trust_set(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    // Stays empty unless "trusted" is present and is a JSON boolean. A string such as "true" is
    // not converted and counts the same as a missing member; the check below decides what an empty
    // flag means for the request.
    std::optional<bool> flag;
    if (const json::Value* member = call.params.find("trusted"); member && member->is_bool()) {
        flag = member->as_bool();
    }
    auto trusted = trusted_flag_required(flag);
    if (!trusted) co_return fail(std::move(trusted).error());
    // The reply reports the value the service returns, not the flag the client sent. The path is
    // kept for the reply, so it is not moved.
    auto set = mapped(co_await call.workspaces->trust_set(*path, *trusted));
    if (!set) co_return fail(std::move(set).error());
    json::Object object;
    object.append_new("path", json::Value(std::move(path).value()));
    object.append_new("trusted", json::Value(*set));
    co_return json::Value(std::move(object));
}

asio::awaitable<DispatchResult> workspace_git_status(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    auto summary = mapped(co_await call.workspaces->git_status(std::move(path).value()));
    if (!summary) co_return fail(std::move(summary).error());
    co_return std::move(summary).value().into_value();
}

asio::awaitable<DispatchResult> workspace_git_diff(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    // Read without an error branch, so this member alone cannot fail the request, unlike the path
    // above.
    bool staged = optional_flag_member(call.params, "staged");
    auto diff = mapped(co_await call.workspaces->git_diff(std::move(path).value(), staged));
    if (!diff) co_return fail(std::move(diff).error());
    co_return single_member("diff", json::Value(std::move(diff).value()));
}

asio::awaitable<DispatchResult> workspace_list_files(AppCall& call) {
    // Applies when the request carries no limit: a missing one becomes 500, a limit of 20 stays
    // 20, and a limit of 0 is passed on as 0 because value_or replaces an absent value, not a
    // zero.
    constexpr std::uint64_t kDefaultLimit = 500;
    auto request = wire::WorkspaceListFilesRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    auto files = mapped(
        co_await call.workspaces->list_files(std::move(request->path), std::move(request->query),
                                             request->limit.value_or(kDefaultLimit)));
    if (!files) co_return fail(std::move(files).error());
    co_return single_member("files", json::to_value(*files));
}

asio::awaitable<DispatchResult> workspace_stage(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    // Looks at "paths" alone, without the fallback to "files" that unstage has. Nothing here
    // rejects an empty list, so what that means is left to the service.
    std::vector<std::string> paths = text_list_member(call.params, "paths");
    auto staged =
        mapped(co_await call.workspaces->stage(std::move(path).value(), std::move(paths)));
    if (!staged) co_return fail(std::move(staged).error());
    // A constant, since reaching this point already means the service reported no error.
    co_return single_member("staged", json::Value(true));
}

asio::awaitable<DispatchResult> workspace_unstage(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    // "files" is the older name; a "paths" member of any kind wins over it.
    std::vector<std::string> paths = call.params.find("paths")
                                         ? text_list_member(call.params, "paths")
                                         : text_list_member(call.params, "files");
    // Whichever member was chosen above, the service gets one list; the two names are never
    // merged.
    auto unstaged =
        mapped(co_await call.workspaces->unstage(std::move(path).value(), std::move(paths)));
    if (!unstaged) co_return fail(std::move(unstaged).error());
    co_return single_member("unstaged", json::Value(true));
}

// The commit text is read from "message", and both it and the path must be present before the
// service is called.
asio::awaitable<DispatchResult> workspace_commit(AppCall& call) {
    co_return co_await path_and_text_arm(call, "message", &Workspaces::commit);
}

asio::awaitable<DispatchResult> workspace_revert(AppCall& call) {
    auto request = wire::WorkspaceRevertRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // The whole parsed request is handed over, so the reply can report success only, not details
    // of what was reverted.
    auto reverted = mapped(co_await call.workspaces->revert(std::move(request).value()));
    if (!reverted) co_return fail(std::move(reverted).error());
    co_return single_member("reverted", json::Value(true));
}

asio::awaitable<DispatchResult> workspace_push(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    // Both stay empty optionals when they are not supplied and reach the service that way. No
    // default remote or branch is chosen here.
    std::optional<std::string> remote = optional_text_member(call.params, "remote");
    std::optional<std::string> branch = optional_text_member(call.params, "branch");
    auto output = mapped(co_await call.workspaces->push(std::move(path).value(), std::move(remote),
                                                        std::move(branch)));
    if (!output) co_return fail(std::move(output).error());
    co_return single_member("output", json::Value(std::move(output).value()));
}

asio::awaitable<DispatchResult> workspace_create_pr(AppCall& call) {
    auto request = wire::WorkspaceCreatePrRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // The request is spent by this call; the reply is serialized from the created record.
    auto created = mapped(co_await call.workspaces->create_pr(std::move(request).value()));
    if (!created) co_return fail(std::move(created).error());
    co_return created->serialize_value();
}

asio::awaitable<DispatchResult> workspace_worktree_list(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    auto worktrees = mapped(co_await call.workspaces->worktree_list(std::move(path).value()));
    if (!worktrees) co_return fail(std::move(worktrees).error());
    // The list is passed to the converter by reference, and an empty one still gives a reply with
    // its "worktrees" member.
    co_return single_member("worktrees", json::to_value(*worktrees));
}

asio::awaitable<DispatchResult> workspace_worktree_create(AppCall& call) {
    // The three required strings are read in a fixed order, path, worktree_path, branch, and the
    // first failure is the one the client sees. No worktree call is made until all three are
    // there.
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    auto worktree_path = require_string_param(call.params, "worktree_path");
    if (!worktree_path) co_return fail(std::move(worktree_path).error());
    auto branch = require_string_param(call.params, "branch");
    if (!branch) co_return fail(std::move(branch).error());
    auto created = mapped(co_await call.workspaces->worktree_create(
        std::move(path).value(), std::move(worktree_path).value(), std::move(branch).value()));
    if (!created) co_return fail(std::move(created).error());
    co_return std::move(created).value().into_value();
}

asio::awaitable<DispatchResult> workspace_worktree_remove(AppCall& call) {
    auto path = require_string_param(call.params, "path");
    if (!path) co_return fail(std::move(path).error());
    auto worktree_path = require_string_param(call.params, "worktree_path");
    if (!worktree_path) co_return fail(std::move(worktree_path).error());
    // An optional flag read without an error branch; the service receives it as a plain bool and
    // so cannot see whether the client sent it.
    bool force = optional_flag_member(call.params, "force");
    auto removed = mapped(co_await call.workspaces->worktree_remove(
        std::move(path).value(), std::move(worktree_path).value(), force));
    if (!removed) co_return fail(std::move(removed).error());
    // Unlike workspace_remove, which relays a bool from the service, this answers a constant true
    // once no error came back.
    co_return single_member("removed", json::Value(true));
}

// Shares the commit path: "branch" is the required second string, and the text the merge returns
// is answered under "output".
asio::awaitable<DispatchResult> workspace_worktree_merge(AppCall& call) {
    co_return co_await path_and_text_arm(call, "branch", &Workspaces::worktree_merge);
}

asio::awaitable<DispatchResult> handoff_open_arm(AppCall& call) {
    auto request = wire::HandoffOpenRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // Passes on its shared state and the parsed request. The errors that come back are already
    // RpcErrors, so mapped is not needed here as it is in the workspace arms.
    auto opened = co_await handoff_open(call.state, std::move(request).value());
    if (!opened) co_return fail(std::move(opened).error());
    co_return single_member("opened", json::Value(true));
}

}  // namespace arms

}  // namespace kavrel::daemon
