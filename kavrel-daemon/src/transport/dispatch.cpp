#include "transport/dispatch.h"

#include <array>
#include <optional>
#include <utility>

#include "transport/dispatch_arms.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// Who may call a method: a local client over the pipe only, or a remote client as well.
enum class Callers { pipe_only, remote_too };

// The service an arm works with; without it the method answers -32603.
enum class Needs { no_service, sessions, workspaces };

struct TableEntry {
    std::string_view method;
    Arm arm;
    Callers callers;
    Needs needs;
};

using enum Callers;
using enum Needs;

// One row per method: its name, its arm, who may call it, the service it needs.
constexpr std::array<TableEntry, 49> kTable = {{
    {"kavrel/daemon/status", &arms::daemon_status, remote_too, no_service},
    {"kavrel/daemon/drain_and_restart", &arms::daemon_drain_and_restart, pipe_only, no_service},
    {"kavrel/daemon/attach", &arms::daemon_attach, remote_too, sessions},
    {"kavrel/daemon/detach", &arms::daemon_detach, remote_too, no_service},
    {"kavrel/session/create", &arms::session_create, remote_too, sessions},
    {"kavrel/session/list", &arms::session_list, remote_too, sessions},
    {"kavrel/session/history", &arms::session_history, remote_too, sessions},
    {"kavrel/session/load", &arms::session_load, remote_too, sessions},
    {"kavrel/session/prompt", &arms::session_prompt, remote_too, sessions},
    {"kavrel/session/history_page", &arms::session_history_page, remote_too, sessions},
    {"kavrel/session/cancel", &arms::session_cancel, remote_too, sessions},
    {"kavrel/session/close", &arms::session_close, pipe_only, sessions},
    {"kavrel/session/delete", &arms::session_delete, pipe_only, sessions},
    {"kavrel/session/compact", &arms::session_compact, pipe_only, sessions},
    {"kavrel/session/context", &arms::session_context, pipe_only, sessions},
    {"kavrel/session/steer", &arms::session_steer, remote_too, sessions},
    {"kavrel/session/btw", &arms::session_btw, remote_too, sessions},
    {"kavrel/session/btw_cancel", &arms::session_btw_cancel, remote_too, sessions},
    {"kavrel/session/set_permission_mode", &arms::session_set_permission_mode, remote_too,
     sessions},
    {"kavrel/session/set_thinking_level", &arms::session_set_thinking_level, remote_too, sessions},
    {"kavrel/session/set_model", &arms::session_set_model, remote_too, sessions},
    {"kavrel/approval/respond", &arms::approval_respond, remote_too, sessions},
    {"kavrel/workspace/list", &arms::workspace_list, pipe_only, workspaces},
    {"kavrel/workspace/register", &arms::workspace_register, pipe_only, workspaces},
    {"kavrel/workspace/remove", &arms::workspace_remove, pipe_only, workspaces},
    {"kavrel/workspace/trust_status", &arms::workspace_trust_status, pipe_only, workspaces},
    {"kavrel/workspace/trust_set", &arms::workspace_trust_set, pipe_only, workspaces},
    {"kavrel/workspace/git_status", &arms::workspace_git_status, pipe_only, workspaces},
    {"kavrel/workspace/git_diff", &arms::workspace_git_diff, pipe_only, workspaces},
    {"kavrel/workspace/list_files", &arms::workspace_list_files, pipe_only, workspaces},
    {"kavrel/workspace/stage", &arms::workspace_stage, pipe_only, workspaces},
    {"kavrel/workspace/unstage", &arms::workspace_unstage, pipe_only, workspaces},
    {"kavrel/workspace/commit", &arms::workspace_commit, pipe_only, workspaces},
    {"kavrel/workspace/revert", &arms::workspace_revert, pipe_only, workspaces},
    {"kavrel/workspace/push", &arms::workspace_push, pipe_only, workspaces},
    {"kavrel/workspace/create_pr", &arms::workspace_create_pr, pipe_only, workspaces},
    {"kavrel/workspace/worktree_list", &arms::workspace_worktree_list, pipe_only, workspaces},
    {"kavrel/workspace/worktree_create", &arms::workspace_worktree_create, pipe_only, workspaces},
    {"kavrel/workspace/worktree_remove", &arms::workspace_worktree_remove, pipe_only, workspaces},
    {"kavrel/workspace/worktree_merge", &arms::workspace_worktree_merge, pipe_only, workspaces},
    {"kavrel/config/get", &arms::config_get, pipe_only, no_service},
    {"kavrel/config/update", &arms::config_update, pipe_only, no_service},
    {"kavrel/config/mcp_list", &arms::config_mcp_list, pipe_only, no_service},
    {"kavrel/config/mcp_save", &arms::config_mcp_save, pipe_only, no_service},
    {"kavrel/config/secret_set", &arms::config_secret_set, pipe_only, no_service},
    {"kavrel/config/secret_delete", &arms::config_secret_delete, pipe_only, no_service},
    {"kavrel/config/skills_list", &arms::config_skills_list, pipe_only, no_service},
    {"kavrel/config/skills_update", &arms::config_skills_update, pipe_only, no_service},
    {"kavrel/handoff/open", &arms::handoff_open_arm, pipe_only, workspaces},
}};

constexpr std::array<std::string_view, kTable.size()> kMethodNames = [] {
    std::array<std::string_view, kTable.size()> names{};
    for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].method;
    return names;
}();

const TableEntry* find_entry(std::string_view method) {
    for (const TableEntry& entry : kTable) {
        if (entry.method == method) return &entry;
    }
    return nullptr;
}

// Finds the service the entry needs; -32603 while the daemon runs without it.
std::optional<rpc::RpcError> find_service(const TableEntry& entry, AppCall& call) {
    switch (entry.needs) {
        case Needs::no_service:
            break;
        case Needs::sessions: {
            auto service = arms::session_service_of(*call.state);
            if (!service) return std::move(service).error();
            call.sessions = *service;
            break;
        }
        case Needs::workspaces: {
            auto service = arms::workspaces_of(*call.state);
            if (!service) return std::move(service).error();
            call.workspaces = *service;
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

std::span<const std::string_view> app_method_names() {
    return kMethodNames;
}

bool remote_may_call(std::string_view method) {
    const TableEntry* entry = find_entry(method);
    return entry && entry->callers == Callers::remote_too;
}

asio::awaitable<DispatchResult> dispatch_app_request(rpc::RpcRequest request,
                                                     std::shared_ptr<DaemonState> state,
                                                     SharedConnection connection,
                                                     OutgoingSender outgoing,
                                                     ReplyQueued& reply_queued) {
    const TableEntry* entry = find_entry(request.method);
    if (!entry) co_return fail(rpc::method_not_found(request.method));
    AppCall call;
    call.method = std::move(request.method);
    call.params = std::move(request.params);
    call.state = std::move(state);
    call.connection = std::move(connection);
    call.outgoing = std::move(outgoing);
    if (std::optional<rpc::RpcError> missing = find_service(*entry, call)) {
        co_return fail(std::move(*missing));
    }
    DispatchResult result = co_await entry->arm(call);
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
