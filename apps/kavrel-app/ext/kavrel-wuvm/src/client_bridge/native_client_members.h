#pragma once

// The members of KavrelNativeClient, defined in kavrel_native_client.cpp and bound to their
// JavaScript names in native_client_table.cpp. Not for use outside client_bridge/.

#include <span>
#include <string_view>

#include "host/descriptors.h"

namespace kavrel::wuvm::client_bridge {

inline constexpr std::string_view kNativeClientName = "KavrelNativeClient";

// One member: its parameters and the trampoline that converts them and runs its body. The
// table adds the name.
struct Member {
    host::MemberKind kind = host::MemberKind::promise;
    host::Trampoline trampoline = nullptr;
    std::span<const host::ParamSpec> params;
    host::MemberForm form = host::MemberForm::method;
    bool returns_value = true;
    host::ClassRefHook class_refs = host::no_class_refs;
};

namespace members {

// The instance, its state and the stops.
extern const Member construct, connected, daemon_epoch, engine_default, on_event, connect,
    connect_force_drain, disconnect, status, drain_and_restart, shutdown, shutdown_sync,
    stop_for_update;
// Turns, steering, approvals and session settings.
extern const Member set_permission_mode, set_thinking_level, set_model, prompt,
    prompt_with_attachments, cancel, steer, steer_with_attachments, ask_btw, cancel_btw,
    respond_approval, compact_session, session_context;
// Session lifecycle and history.
extern const Member list_sessions, list_session_history, load_session, create_session,
    create_session_ext, attach, session_snapshot, history_page, close_session, delete_session;
// Workspaces, git and hand-off.
extern const Member workspace_register, workspace_list, workspace_remove, workspace_trust_status,
    workspace_trust_set, workspace_git_status, workspace_git_diff, workspace_worktree_list,
    workspace_worktree_create, workspace_worktree_remove, workspace_stage, workspace_unstage,
    workspace_revert, workspace_commit, workspace_push, workspace_create_pr,
    workspace_worktree_merge, workspace_list_files, handoff_open;
// Configuration.
extern const Member config_get, config_update, config_secret_set, config_secret_delete,
    config_mcp_list, config_mcp_save, config_skills_list, config_skills_update;

}  // namespace members

}  // namespace kavrel::wuvm::client_bridge
