// The class KavrelNativeClient as JavaScript sees it: one row per member, its name beside the
// member that kavrel_native_client.cpp defines with its parameters.

#include <iterator>

#include "client_bridge/kavrel_native_client.h"
#include "client_bridge/native_client_members.h"

namespace kavrel::wuvm::client_bridge {

namespace {

// The descriptor below is given this function itself, not its result. The pair is constant, so
// every call gives the same identity.
constexpr host::TypeIdentity identity() {
    return {0x6b617672656c2d77, 0x4e6174436c69656e};
}
// Also handed over as a function; the view is of a string literal, so it stays valid while the
// module is loaded.
std::string_view type_name() {
    return "kavrel_wuvm::client_bridge::KavrelNativeClient";
}

// Joins a JavaScript name to a member's settings. The name is given only here and need not follow
// the C++ one: "attachSession" is bound to `attach`, and "shutdownForAppExit" to `shutdown`.
host::MemberEntry row(std::string_view name, const Member& m) {
    // The values are matched by position, so their order has to follow the fields of MemberEntry.
    // The parameters are copied as a span, which owns nothing: the array behind it must live as
    // long as the table.
    return {m.kind, m.trampoline, name, "", m.params, m.class_refs, m.returns_value, m.form};
}

using namespace members;

// Filled in as the addon loads; the members it copies are constants, there before it.
const host::MemberEntry kMembers[] = {
    row("new", construct),
    row("connected", connected),
    row("daemonEpoch", daemon_epoch),
    row("engineDefault", engine_default),
    row("onEvent", on_event),
    row("connect", connect),
    row("connectForceDrain", connect_force_drain),
    row("disconnect", disconnect),
    row("status", status),
    row("drainAndRestart", drain_and_restart),
    row("shutdownForAppExit", shutdown),
    row("shutdownForAppExitSync", shutdown_sync),
    row("stopDaemonForUpdate", stop_for_update),
    row("setPermissionMode", set_permission_mode),
    row("setThinkingLevel", set_thinking_level),
    row("listSessions", list_sessions),
    row("listSessionHistory", list_session_history),
    row("loadSession", load_session),
    row("createSession", create_session),
    row("createSessionExt", create_session_ext),
    row("attachSession", attach),
    row("sessionSnapshot", session_snapshot),
    row("prompt", prompt),
    row("promptWithAttachments", prompt_with_attachments),
    row("cancel", cancel),
    row("steer", steer),
    row("steerWithAttachments", steer_with_attachments),
    row("askBtw", ask_btw),
    row("respondApproval", respond_approval),
    row("workspaceRegister", workspace_register),
    row("workspaceList", workspace_list),
    row("workspaceRemove", workspace_remove),
    row("workspaceTrustStatus", workspace_trust_status),
    row("workspaceTrustSet", workspace_trust_set),
    row("workspaceGitStatus", workspace_git_status),
    row("workspaceGitDiff", workspace_git_diff),
    row("workspaceWorktreeList", workspace_worktree_list),
    row("workspaceWorktreeCreate", workspace_worktree_create),
    row("workspaceWorktreeRemove", workspace_worktree_remove),
    row("historyPage", history_page),
    row("closeSession", close_session),
    row("deleteSession", delete_session),
    row("compactSession", compact_session),
    row("sessionContext", session_context),
    row("cancelBtw", cancel_btw),
    row("setModel", set_model),
    row("workspaceStage", workspace_stage),
    row("workspaceUnstage", workspace_unstage),
    row("workspaceRevert", workspace_revert),
    row("workspaceCommit", workspace_commit),
    row("workspacePush", workspace_push),
    row("workspaceCreatePr", workspace_create_pr),
    row("workspaceWorktreeMerge", workspace_worktree_merge),
    row("workspaceListFiles", workspace_list_files),
    row("configGet", config_get),
    row("configUpdate", config_update),
    row("configSecretSet", config_secret_set),
    row("configSecretDelete", config_secret_delete),
    row("configMcpList", config_mcp_list),
    row("configMcpSave", config_mcp_save),
    row("configSkillsList", config_skills_list),
    row("configSkillsUpdate", config_skills_update),
    row("handoffOpen", handoff_open),
};

// Adding or dropping a row stops the build until this number is changed too. It is a count only: a
// name bound to the wrong member, or a name given twice, still passes.
static_assert(std::size(kMembers) == 63);

}  // namespace

// Stays below kMembers because objects in one source file are initialised in the order they are
// written, so the rows are filled in before the descriptor is built from them. The extern
// declaration in kavrel_native_client.h gives this constant external linkage; without that
// include, a const at namespace scope would be local to this file.
const host::ClassDescriptor kKavrelNativeClient{kNativeClientName, "", identity, type_name,
                                                kMembers};

}  // namespace kavrel::wuvm::client_bridge
