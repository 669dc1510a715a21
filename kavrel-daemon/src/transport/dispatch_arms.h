#pragma once

// The arms of the method table, one function per method, and the lenient member readers
// several arms share. Internal to the dispatcher.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "state/daemon_state.h"
#include "transport/connection_state.h"
#include "transport/dispatch.h"

namespace kavrel::daemon {

class SessionService;
class Workspaces;

// One call of the table, owned by dispatch_app_request while an arm runs.
struct AppCall {
    std::string method;
    json::Value params;
    std::shared_ptr<DaemonState> state;
    SharedConnection connection;
    OutgoingSender outgoing;
    ReplyHold reply_hold;  // set by an arm whose later pushes follow its reply
    // The service the table's row needs, found before the arm runs; null for the others.
    SessionService* sessions = nullptr;
    Workspaces* workspaces = nullptr;
};

using Arm = boost::asio::awaitable<DispatchResult> (*)(AppCall& call);

namespace arms {

// The services the table finds for its arms; -32603 while the daemon runs without them.
Result<SessionService*, rpc::RpcError> session_service_of(const DaemonState& state);
Result<Workspaces*, rpc::RpcError> workspaces_of(const DaemonState& state);

// Lenient readers: an optional text is taken only when it is a JSON string, a flag only when
// it is a JSON boolean (else false), a text list keeps the string elements of an array (else
// it is empty).
std::optional<std::string> optional_text_member(const json::Value& params, std::string_view name);
bool optional_flag_member(const json::Value& params, std::string_view name);
std::vector<std::string> text_list_member(const json::Value& params, std::string_view name);

// The result {key: value}, which many arms answer with.
json::Value single_member(std::string_view key, json::Value value);

// Daemon and session arms.
boost::asio::awaitable<DispatchResult> daemon_status(AppCall& call);
std::string daemon_status_reply(rpc::RequestId& id, const DaemonState& state,
                                const SessionActivity& activity);
boost::asio::awaitable<DispatchResult> daemon_drain_and_restart(AppCall& call);
boost::asio::awaitable<DispatchResult> daemon_attach(AppCall& call);
boost::asio::awaitable<DispatchResult> daemon_detach(AppCall& call);
boost::asio::awaitable<DispatchResult> session_create(AppCall& call);
boost::asio::awaitable<DispatchResult> session_list(AppCall& call);
boost::asio::awaitable<DispatchResult> session_history(AppCall& call);
boost::asio::awaitable<DispatchResult> session_load(AppCall& call);
boost::asio::awaitable<DispatchResult> session_prompt(AppCall& call);
boost::asio::awaitable<DispatchResult> session_history_page(AppCall& call);
boost::asio::awaitable<DispatchResult> session_cancel(AppCall& call);
boost::asio::awaitable<DispatchResult> session_close(AppCall& call);
boost::asio::awaitable<DispatchResult> session_delete(AppCall& call);
boost::asio::awaitable<DispatchResult> session_compact(AppCall& call);
boost::asio::awaitable<DispatchResult> session_context(AppCall& call);
boost::asio::awaitable<DispatchResult> session_steer(AppCall& call);
boost::asio::awaitable<DispatchResult> session_btw(AppCall& call);
boost::asio::awaitable<DispatchResult> session_btw_cancel(AppCall& call);
boost::asio::awaitable<DispatchResult> session_set_permission_mode(AppCall& call);
boost::asio::awaitable<DispatchResult> session_set_thinking_level(AppCall& call);
boost::asio::awaitable<DispatchResult> session_set_model(AppCall& call);
boost::asio::awaitable<DispatchResult> approval_respond(AppCall& call);

// Workspace arms.
boost::asio::awaitable<DispatchResult> workspace_list(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_register(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_remove(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_trust_status(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_trust_set(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_git_status(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_git_diff(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_list_files(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_stage(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_unstage(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_commit(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_revert(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_push(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_create_pr(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_worktree_list(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_worktree_create(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_worktree_remove(AppCall& call);
boost::asio::awaitable<DispatchResult> workspace_worktree_merge(AppCall& call);
boost::asio::awaitable<DispatchResult> handoff_open_arm(AppCall& call);

// Configuration arms.
boost::asio::awaitable<DispatchResult> config_get(AppCall& call);
boost::asio::awaitable<DispatchResult> config_update(AppCall& call);
boost::asio::awaitable<DispatchResult> config_mcp_list(AppCall& call);
boost::asio::awaitable<DispatchResult> config_mcp_save(AppCall& call);
boost::asio::awaitable<DispatchResult> config_secret_set(AppCall& call);
boost::asio::awaitable<DispatchResult> config_secret_delete(AppCall& call);
boost::asio::awaitable<DispatchResult> config_skills_list(AppCall& call);
boost::asio::awaitable<DispatchResult> config_skills_update(AppCall& call);

}  // namespace arms

}  // namespace kavrel::daemon
