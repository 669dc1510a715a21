#include "transport/dispatch.h"

#include <array>
#include <utility>

#include "transport/dispatch_arms.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

struct TableEntry {
    std::string_view method;
    Arm arm;
};

constexpr std::array<TableEntry, 49> kTable = {{
    {"kavrel/daemon/status", &arms::daemon_status},
    {"kavrel/daemon/drain_and_restart", &arms::daemon_drain_and_restart},
    {"kavrel/daemon/attach", &arms::daemon_attach},
    {"kavrel/daemon/detach", &arms::daemon_detach},
    {"kavrel/session/create", &arms::session_create},
    {"kavrel/session/list", &arms::session_list},
    {"kavrel/session/history", &arms::session_history},
    {"kavrel/session/load", &arms::session_load},
    {"kavrel/session/prompt", &arms::session_prompt},
    {"kavrel/session/history_page", &arms::session_history_page},
    {"kavrel/session/cancel", &arms::session_cancel},
    {"kavrel/session/close", &arms::session_close},
    {"kavrel/session/delete", &arms::session_delete},
    {"kavrel/session/compact", &arms::session_compact},
    {"kavrel/session/context", &arms::session_context},
    {"kavrel/session/steer", &arms::session_steer},
    {"kavrel/session/btw", &arms::session_btw},
    {"kavrel/session/btw_cancel", &arms::session_btw_cancel},
    {"kavrel/session/set_permission_mode", &arms::session_set_permission_mode},
    {"kavrel/session/set_thinking_level", &arms::session_set_thinking_level},
    {"kavrel/session/set_model", &arms::session_set_model},
    {"kavrel/approval/respond", &arms::approval_respond},
    {"kavrel/workspace/list", &arms::workspace_list},
    {"kavrel/workspace/register", &arms::workspace_register},
    {"kavrel/workspace/remove", &arms::workspace_remove},
    {"kavrel/workspace/trust_status", &arms::workspace_trust_status},
    {"kavrel/workspace/trust_set", &arms::workspace_trust_set},
    {"kavrel/workspace/git_status", &arms::workspace_git_status},
    {"kavrel/workspace/git_diff", &arms::workspace_git_diff},
    {"kavrel/workspace/list_files", &arms::workspace_list_files},
    {"kavrel/workspace/stage", &arms::workspace_stage},
    {"kavrel/workspace/unstage", &arms::workspace_unstage},
    {"kavrel/workspace/commit", &arms::workspace_commit},
    {"kavrel/workspace/revert", &arms::workspace_revert},
    {"kavrel/workspace/push", &arms::workspace_push},
    {"kavrel/workspace/create_pr", &arms::workspace_create_pr},
    {"kavrel/workspace/worktree_list", &arms::workspace_worktree_list},
    {"kavrel/workspace/worktree_create", &arms::workspace_worktree_create},
    {"kavrel/workspace/worktree_remove", &arms::workspace_worktree_remove},
    {"kavrel/workspace/worktree_merge", &arms::workspace_worktree_merge},
    {"kavrel/config/get", &arms::config_get},
    {"kavrel/config/update", &arms::config_update},
    {"kavrel/config/mcp_list", &arms::config_mcp_list},
    {"kavrel/config/mcp_save", &arms::config_mcp_save},
    {"kavrel/config/secret_set", &arms::config_secret_set},
    {"kavrel/config/secret_delete", &arms::config_secret_delete},
    {"kavrel/config/skills_list", &arms::config_skills_list},
    {"kavrel/config/skills_update", &arms::config_skills_update},
    {"kavrel/handoff/open", &arms::handoff_open_arm},
}};

constexpr std::array<std::string_view, kTable.size()> kMethodNames = [] {
    std::array<std::string_view, kTable.size()> names{};
    for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].method;
    return names;
}();

Arm find_arm(std::string_view method) {
    for (const TableEntry& entry : kTable) {
        if (entry.method == method) return entry.arm;
    }
    return nullptr;
}

}  // namespace

std::span<const std::string_view> app_method_names() {
    return kMethodNames;
}

asio::awaitable<DispatchResult> dispatch_app_request(rpc::RpcRequest request,
                                                     std::shared_ptr<DaemonState> state,
                                                     SharedConnection connection,
                                                     OutgoingSender outgoing,
                                                     ReplyQueued& reply_queued) {
    Arm arm = find_arm(request.method);
    if (!arm) co_return fail(rpc::method_not_found(request.method));
    AppCall call;
    call.method = std::move(request.method);
    call.params = std::move(request.params);
    call.state = std::move(state);
    call.connection = std::move(connection);
    call.outgoing = std::move(outgoing);
    DispatchResult result = co_await arm(call);
    reply_queued = std::move(call.reply_queued);
    co_return result;
}

}  // namespace kavrel::daemon

namespace kavrel::daemon::arms {

Result<SessionService*, rpc::RpcError> session_service_of(const DaemonState& state) {
    if (!state.session_service) return fail(rpc::internal_error("session service not available"));
    return state.session_service.get();
}

Result<Workspaces*, rpc::RpcError> workspaces_of(const DaemonState& state) {
    if (!state.workspaces) return fail(rpc::internal_error("workspace service not available"));
    return state.workspaces.get();
}

std::optional<std::string> optional_text_member(const json::Value& params, std::string_view name) {
    const json::Value* member = params.find(name);
    if (!member || !member->is_string()) return std::nullopt;
    return member->as_string();
}

bool optional_flag_member(const json::Value& params, std::string_view name) {
    const json::Value* member = params.find(name);
    return member && member->is_bool() && member->as_bool();
}

std::vector<std::string> text_list_member(const json::Value& params, std::string_view name) {
    std::vector<std::string> texts;
    const json::Value* member = params.find(name);
    if (!member || !member->is_array()) return texts;
    for (const json::Value& element : member->as_array()) {
        if (element.is_string()) texts.push_back(element.as_string());
    }
    return texts;
}

}  // namespace kavrel::daemon::arms
