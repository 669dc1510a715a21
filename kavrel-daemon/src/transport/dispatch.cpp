/*
 * Routes one app request to its arm: the method name is looked up in a constant table, the service
 * its row needs is placed in an AppCall, and the row's arm is awaited with that call. An unknown
 * name or an absent service ends the request before any arm runs. The same table answers the
 * questions asked ahead of a dispatch: which methods exist, which a remote client may call, and
 * which have a reader arm. The helpers at the end are shared by the arms, which read their params
 * leniently and wrap single results.
 */
#include "transport/dispatch.h"

#include <array>
#include <optional>
#include <utility>

#include "transport/dispatch_arms.h"
#include "wire/methods.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// Who may call a method: a local client over the pipe only, or a remote client as well.
enum class Callers { pipe_only, remote_too };

// The service an arm works with; without it the method answers -32603.
enum class Needs { no_service, sessions, workspaces };

// A request runs as a task of its own, so that the connection reads on while it waits. A row
// with a reader arm (the status, which reads counters) is answered from a count of the sessions
// instead: in the reader's turn when the registry can be counted at once, its reply sent with
// those of the other requests of the same read; else off the reader, once counted in turn.
struct TableEntry {
    std::string_view method;
    Arm arm;
    Callers callers;
    Needs needs;
    // Null by default, so a row that leaves it out is dispatched as a task of its own.
    ReaderArm reader_arm = nullptr;
};

using enum Callers;
using enum Needs;
namespace method = wire::method;

// One row per method: its name, its arm, who may call it, the service it needs.
constexpr std::array<TableEntry, 49> kTable = {{
    {method::daemon_status, &arms::daemon_status, remote_too, no_service,
     &arms::daemon_status_reply},
    {method::daemon_drain_and_restart, &arms::daemon_drain_and_restart, pipe_only, no_service},
    {method::daemon_attach, &arms::daemon_attach, remote_too, sessions},
    {method::daemon_detach, &arms::daemon_detach, remote_too, no_service},
    {method::session_create, &arms::session_create, remote_too, sessions},
    {method::session_list, &arms::session_list, remote_too, sessions},
    {method::session_history, &arms::session_history, remote_too, sessions},
    {method::session_load, &arms::session_load, remote_too, sessions},
    {method::session_prompt, &arms::session_prompt, remote_too, sessions},
    {method::session_history_page, &arms::session_history_page, remote_too, sessions},
    {method::session_cancel, &arms::session_cancel, remote_too, sessions},
    {method::session_close, &arms::session_close, pipe_only, sessions},
    {method::session_delete, &arms::session_delete, pipe_only, sessions},
    {method::session_compact, &arms::session_compact, pipe_only, sessions},
    {method::session_context, &arms::session_context, pipe_only, sessions},
    {method::session_steer, &arms::session_steer, remote_too, sessions},
    {method::session_btw, &arms::session_btw, remote_too, sessions},
    {method::session_btw_cancel, &arms::session_btw_cancel, remote_too, sessions},
    {method::session_set_permission_mode, &arms::session_set_permission_mode, remote_too, sessions},
    {method::session_set_thinking_level, &arms::session_set_thinking_level, remote_too, sessions},
    {method::session_set_model, &arms::session_set_model, remote_too, sessions},
    {method::approval_respond, &arms::approval_respond, remote_too, sessions},
    {method::workspace_list, &arms::workspace_list, pipe_only, workspaces},
    {method::workspace_register, &arms::workspace_register, pipe_only, workspaces},
    {method::workspace_remove, &arms::workspace_remove, pipe_only, workspaces},
    {method::workspace_trust_status, &arms::workspace_trust_status, pipe_only, workspaces},
    {method::workspace_trust_set, &arms::workspace_trust_set, pipe_only, workspaces},
    {method::workspace_git_status, &arms::workspace_git_status, pipe_only, workspaces},
    {method::workspace_git_diff, &arms::workspace_git_diff, pipe_only, workspaces},
    {method::workspace_list_files, &arms::workspace_list_files, pipe_only, workspaces},
    {method::workspace_stage, &arms::workspace_stage, pipe_only, workspaces},
    {method::workspace_unstage, &arms::workspace_unstage, pipe_only, workspaces},
    {method::workspace_commit, &arms::workspace_commit, pipe_only, workspaces},
    {method::workspace_revert, &arms::workspace_revert, pipe_only, workspaces},
    {method::workspace_push, &arms::workspace_push, pipe_only, workspaces},
    {method::workspace_create_pr, &arms::workspace_create_pr, pipe_only, workspaces},
    {method::workspace_worktree_list, &arms::workspace_worktree_list, pipe_only, workspaces},
    {method::workspace_worktree_create, &arms::workspace_worktree_create, pipe_only, workspaces},
    {method::workspace_worktree_remove, &arms::workspace_worktree_remove, pipe_only, workspaces},
    {method::workspace_worktree_merge, &arms::workspace_worktree_merge, pipe_only, workspaces},
    {method::config_get, &arms::config_get, pipe_only, no_service},
    {method::config_update, &arms::config_update, pipe_only, no_service},
    {method::config_mcp_list, &arms::config_mcp_list, pipe_only, no_service},
    {method::config_mcp_save, &arms::config_mcp_save, pipe_only, no_service},
    {method::config_secret_set, &arms::config_secret_set, pipe_only, no_service},
    {method::config_secret_delete, &arms::config_secret_delete, pipe_only, no_service},
    {method::config_skills_list, &arms::config_skills_list, pipe_only, no_service},
    {method::config_skills_update, &arms::config_skills_update, pipe_only, no_service},
    {method::handoff_open, &arms::handoff_open_arm, pipe_only, workspaces},
}};

// Built at compile time from kTable and sized by it, so a new row shows up in app_method_names()
// without a second list to keep in step.
constexpr std::array<std::string_view, kTable.size()> kMethodNames = [] {
    std::array<std::string_view, kTable.size()> names{};
    for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].method;
    return names;
}();

// Compares the whole name, case included, row by row; the first match wins. The pointer leads into
// a constant with static lifetime, so a coroutine may keep it across a co_await.
const TableEntry* find_entry(std::string_view method) {
    for (const TableEntry& entry : kTable) {
        if (entry.method == method) return &entry;
    }
    return nullptr;
}

// Finds the service the entry needs; -32603 while the daemon runs without it.
std::optional<rpc::RpcError> find_service(const TableEntry& entry, AppCall& call) {
    // Fills at most one of the call's two service pointers; the other stays null, so an arm may
    // use only the service its row names. call.state must be set before this runs.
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
    // No error: the needed service was found, or the row needs none.
    return std::nullopt;
}

}  // namespace

std::span<const std::string_view> app_method_names() {
    return kMethodNames;
}

// Asking is the caller's part: dispatch_app_request picks and runs an arm without reading the
// row's callers.
bool remote_may_call(std::string_view method) {
    const TableEntry* entry = find_entry(method);
    return entry && entry->callers == Callers::remote_too;
}

// Null has two meanings here, an unknown method and a row without a reader arm; both go on to
// dispatch_app_request, which tells them apart.
ReaderArm reader_arm(std::string_view method) {
    const TableEntry* entry = find_entry(method);
    return entry ? entry->reader_arm : nullptr;
}

// The request and the shared pointers are taken by value, so they live in the coroutine frame
// however long the arm waits. reply_hold is a reference, so the caller has to keep its gate alive
// until this completes.
asio::awaitable<DispatchResult> dispatch_app_request(rpc::RpcRequest request,
                                                     std::shared_ptr<DaemonState> state,
                                                     SharedConnection connection,
                                                     OutgoingSender outgoing,
                                                     ReplyHold& reply_hold) {
    // Looked up before the name is moved into the call below. The row stays valid afterwards, as
    // its name is the table's own text and not the request's.
    const TableEntry* entry = find_entry(request.method);
    if (!entry) co_return fail(rpc::method_not_found(request.method));
    AppCall call;
    call.method = std::move(request.method);
    call.params = std::move(request.params);
    call.state = std::move(state);
    call.connection = std::move(connection);
    call.outgoing = std::move(outgoing);
    // Comes after call.state is filled, because the service is looked up in that state. On this
    // return, as for an unknown method, the caller's reply_hold is left as it was.
    if (std::optional<rpc::RpcError> missing = find_service(*entry, call)) {
        co_return fail(std::move(*missing));
    }
    // The arm gets the call by reference; it lives in this frame, which outlasts the awaited arm.
    DispatchResult result = co_await entry->arm(call);
    // Handed over for a failed result too: daemon_attach can set the gate and still answer with an
    // error, and its pusher's held events are waiting on that gate. For an arm that set none, this
    // assigns the call's default gate.
    reply_hold = std::move(call.reply_hold);
    co_return result;
}

}  // namespace kavrel::daemon

namespace kavrel::daemon::arms {

// The pointer is borrowed: the state owns the service, and the call's shared state keeps that
// owner alive while the arm runs.
Result<SessionService*, rpc::RpcError> session_service_of(const DaemonState& state) {
    if (!state.session_service) return fail(rpc::internal_error("session service not available"));
    return state.session_service.get();
}

Result<Workspaces*, rpc::RpcError> workspaces_of(const DaemonState& state) {
    if (!state.workspaces) return fail(rpc::internal_error("workspace service not available"));
    return state.workspaces.get();
}

// A missing member, a null and a number all read as absent, without an error. An empty string is a
// string, so it comes back as an empty text and the arm decides what that means.
std::optional<std::string> optional_text_member(const json::Value& params, std::string_view name) {
    const json::Value* member = params.find(name);
    if (!member || !member->is_string()) return std::nullopt;
    return member->as_string();
}

bool optional_flag_member(const json::Value& params, std::string_view name) {
    const json::Value* member = params.find(name);
    // The checks run left to right, so as_bool() is reached only for a boolean that is there; 1
    // and "true" both give false.
    return member && member->is_bool() && member->as_bool();
}

std::vector<std::string> text_list_member(const json::Value& params, std::string_view name) {
    std::vector<std::string> texts;
    const json::Value* member = params.find(name);
    if (!member || !member->is_array()) return texts;
    for (const json::Value& element : member->as_array()) {
        // Other elements are dropped silently and the order is kept: ["a", 3, "b"] gives "a", "b",
        // so positions in the result need not match those in the params.
        if (element.is_string()) texts.push_back(element.as_string());
    }
    return texts;
}

// The object starts out empty, so the key cannot meet an earlier one.
json::Value single_member(std::string_view key, json::Value value) {
    json::Object object;
    object.append_new(std::string(key), std::move(value));
    return json::Value(std::move(object));
}

}  // namespace kavrel::daemon::arms
