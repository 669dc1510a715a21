#pragma once

// The method names and protocol versions of both protocols the system speaks: the app
// protocol between the desktop program and the daemon, and ACP between the daemon and its
// agent workers. Every side takes them from here.

#include <cstdint>
#include <string_view>

namespace kavrel::wire {

// The app protocol's version, sent in every handshake and written into daemon.json.
inline constexpr std::string_view PROTOCOL_VERSION = "0.2.0";

// The ACP version the daemon asks its workers for in "initialize".
inline constexpr std::int64_t ACP_PROTOCOL_VERSION = 1;

// The app protocol.
namespace method {
// Before anything else on a connection.
inline constexpr std::string_view handshake = "kavrel/daemon/handshake";

inline constexpr std::string_view daemon_status = "kavrel/daemon/status";
inline constexpr std::string_view daemon_drain_and_restart = "kavrel/daemon/drain_and_restart";
inline constexpr std::string_view daemon_attach = "kavrel/daemon/attach";
inline constexpr std::string_view daemon_detach = "kavrel/daemon/detach";

inline constexpr std::string_view session_create = "kavrel/session/create";
inline constexpr std::string_view session_list = "kavrel/session/list";
inline constexpr std::string_view session_history = "kavrel/session/history";
inline constexpr std::string_view session_load = "kavrel/session/load";
inline constexpr std::string_view session_prompt = "kavrel/session/prompt";
inline constexpr std::string_view session_history_page = "kavrel/session/history_page";
inline constexpr std::string_view session_cancel = "kavrel/session/cancel";
inline constexpr std::string_view session_close = "kavrel/session/close";
inline constexpr std::string_view session_delete = "kavrel/session/delete";
inline constexpr std::string_view session_compact = "kavrel/session/compact";
inline constexpr std::string_view session_context = "kavrel/session/context";
inline constexpr std::string_view session_steer = "kavrel/session/steer";
inline constexpr std::string_view session_btw = "kavrel/session/btw";
inline constexpr std::string_view session_btw_cancel = "kavrel/session/btw_cancel";
inline constexpr std::string_view session_set_permission_mode =
    "kavrel/session/set_permission_mode";
inline constexpr std::string_view session_set_thinking_level = "kavrel/session/set_thinking_level";
inline constexpr std::string_view session_set_model = "kavrel/session/set_model";

inline constexpr std::string_view approval_respond = "kavrel/approval/respond";

inline constexpr std::string_view workspace_list = "kavrel/workspace/list";
inline constexpr std::string_view workspace_register = "kavrel/workspace/register";
inline constexpr std::string_view workspace_remove = "kavrel/workspace/remove";
inline constexpr std::string_view workspace_trust_status = "kavrel/workspace/trust_status";
inline constexpr std::string_view workspace_trust_set = "kavrel/workspace/trust_set";
inline constexpr std::string_view workspace_git_status = "kavrel/workspace/git_status";
inline constexpr std::string_view workspace_git_diff = "kavrel/workspace/git_diff";
inline constexpr std::string_view workspace_list_files = "kavrel/workspace/list_files";
inline constexpr std::string_view workspace_stage = "kavrel/workspace/stage";
inline constexpr std::string_view workspace_unstage = "kavrel/workspace/unstage";
inline constexpr std::string_view workspace_commit = "kavrel/workspace/commit";
inline constexpr std::string_view workspace_revert = "kavrel/workspace/revert";
inline constexpr std::string_view workspace_push = "kavrel/workspace/push";
inline constexpr std::string_view workspace_create_pr = "kavrel/workspace/create_pr";
inline constexpr std::string_view workspace_worktree_list = "kavrel/workspace/worktree_list";
inline constexpr std::string_view workspace_worktree_create = "kavrel/workspace/worktree_create";
inline constexpr std::string_view workspace_worktree_remove = "kavrel/workspace/worktree_remove";
inline constexpr std::string_view workspace_worktree_merge = "kavrel/workspace/worktree_merge";

inline constexpr std::string_view config_get = "kavrel/config/get";
inline constexpr std::string_view config_update = "kavrel/config/update";
inline constexpr std::string_view config_mcp_list = "kavrel/config/mcp_list";
inline constexpr std::string_view config_mcp_save = "kavrel/config/mcp_save";
inline constexpr std::string_view config_secret_set = "kavrel/config/secret_set";
inline constexpr std::string_view config_secret_delete = "kavrel/config/secret_delete";
inline constexpr std::string_view config_skills_list = "kavrel/config/skills_list";
inline constexpr std::string_view config_skills_update = "kavrel/config/skills_update";

inline constexpr std::string_view handoff_open = "kavrel/handoff/open";

// Notifications the daemon sends.
inline constexpr std::string_view event = "kavrel/daemon/event";
inline constexpr std::string_view sessions_changed = "kavrel/daemon/sessions_changed";
}  // namespace method

// ACP: what the daemon asks of a worker, and what a worker sends on its own.
namespace acp_method {
inline constexpr std::string_view initialize = "initialize";
inline constexpr std::string_view session_new = "session/new";
inline constexpr std::string_view session_load = "session/load";
inline constexpr std::string_view session_prompt = "session/prompt";
inline constexpr std::string_view session_cancel = "session/cancel";  // a notification
inline constexpr std::string_view session_set_mode = "session/set_mode";
inline constexpr std::string_view session_set_config_option = "session/set_config_option";
// The daemon's own extensions.
inline constexpr std::string_view yolo_mode_changed = "_tolv/yolo_mode_changed";  // a notification
inline constexpr std::string_view session_steer = "_tolv/session/steer";
inline constexpr std::string_view session_btw = "_tolv/session/btw";
inline constexpr std::string_view session_btw_cancel = "_tolv/session/btw_cancel";
inline constexpr std::string_view session_context = "_tolv/session/context";
inline constexpr std::string_view session_delete = "_tolv/session/delete";

// From the worker: the one request the daemon answers, and its notifications (the extension
// notifications come with and without their leading "_").
inline constexpr std::string_view session_request_permission = "session/request_permission";
inline constexpr std::string_view session_update = "session/update";
inline constexpr std::string_view queue_update = "_tolv/queue_update";
inline constexpr std::string_view queue_update_bare = "tolv/queue_update";
inline constexpr std::string_view btw_update = "_tolv/btw_update";
inline constexpr std::string_view btw_update_bare = "tolv/btw_update";
}  // namespace acp_method

}  // namespace kavrel::wire
