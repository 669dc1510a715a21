// The workspace, configuration and hand-off requests: one request each, the result read as
// the operation says. Params built in place write an absent text as null; the records leave
// absent members out.

#include <utility>

#include "client/daemon_client.h"
#include "client/result_reading.h"
#include "text/characters.h"
#include "wire/methods.h"

namespace kavrel::client {

namespace method = wire::method;
using reading::Reply;

namespace {

// Null keeps the member present in the params. An empty string is not absent: it goes out as "".
json::Value text_or_null(std::optional<std::string> text) {
    return text ? json::Value(std::move(*text)) : json::Value();
}

// Shared by the requests whose single argument is a path; the text is sent as given, with no check
// or normalizing here.
json::Value path_only(std::string path) {
    return reading::object({{"path", json::Value(std::move(path))}});
}

}  // namespace

// The record is the whole result, not a member of it, so any result that does not decode as a
// WorkspaceRecord fails with Json.
asio::awaitable<Result<wire::WorkspaceRecord, ClientError>> DaemonClient::workspace_register(
    std::string path) {
    json::Value params = path_only(std::move(path));
    Reply reply = co_await request(std::string(method::workspace_register), std::move(params));
    co_return reading::decoded<wire::WorkspaceRecord>(std::move(reply));
}

// Takes no arguments and sends null. A result without the list member gives an empty list, which
// the caller cannot tell from having no workspaces.
asio::awaitable<Result<std::vector<wire::WorkspaceRecord>, ClientError>>
DaemonClient::workspace_list() {
    Reply reply = co_await request(std::string(method::workspace_list), json::Value());
    co_return reading::member_list<wire::WorkspaceRecord>(std::move(reply),
                                                          codec::kWorkspacesMember);
}

// False means the daemon did not confirm a removal, whether it said so or left the flag out;
// failures of the request itself come back as errors.
asio::awaitable<Result<bool, ClientError>> DaemonClient::workspace_remove(std::string path) {
    json::Value params = path_only(std::move(path));
    Reply reply = co_await request(std::string(method::workspace_remove), std::move(params));
    co_return reading::member_flag(std::move(reply), "removed");
}

// A missing or non-boolean "trusted" reads as false, so an unclear answer never counts as trust.
asio::awaitable<Result<bool, ClientError>> DaemonClient::workspace_trust_status(std::string path) {
    json::Value params = path_only(std::move(path));
    Reply reply = co_await request(std::string(method::workspace_trust_status), std::move(params));
    co_return reading::member_flag(std::move(reply), "trusted");
}

// Returns the state the daemon reports, not the argument. After setting false, a result of false
// is therefore the expected outcome; after setting true, it means the daemon did not confirm it.
asio::awaitable<Result<bool, ClientError>> DaemonClient::workspace_trust_set(std::string path,
                                                                             bool trusted) {
    json::Value params = reading::object(
        {{"path", json::Value(std::move(path))}, {"trusted", json::Value(trusted)}});
    Reply reply = co_await request(std::string(method::workspace_trust_set), std::move(params));
    co_return reading::member_flag(std::move(reply), "trusted");
}

// Decodes the whole result as the summary, so unlike the flag and text readers it fails when the
// shape is wrong.
asio::awaitable<Result<wire::GitStatusSummary, ClientError>> DaemonClient::workspace_git_status(
    std::string path) {
    json::Value params = path_only(std::move(path));
    Reply reply = co_await request(std::string(method::workspace_git_status), std::move(params));
    co_return reading::decoded<wire::GitStatusSummary>(std::move(reply));
}

// Both values of staged are written out, so the daemon is never left to pick a default. An answer
// without "diff" gives the same empty text as a diff with no changes.
asio::awaitable<Result<std::string, ClientError>> DaemonClient::workspace_git_diff(std::string path,
                                                                                   bool staged) {
    json::Value params =
        reading::object({{"path", json::Value(std::move(path))}, {"staged", json::Value(staged)}});
    Reply reply = co_await request(std::string(method::workspace_git_diff), std::move(params));
    co_return reading::member_text(std::move(reply), "diff", std::string());
}

// The path names the workspace whose worktrees are listed; the entries are decoded from the list
// under the worktrees member.
asio::awaitable<Result<std::vector<wire::WorktreeInfo>, ClientError>>
DaemonClient::workspace_worktree_list(std::string path) {
    json::Value params = path_only(std::move(path));
    Reply reply = co_await request(std::string(method::workspace_worktree_list), std::move(params));
    co_return reading::member_list<wire::WorktreeInfo>(std::move(reply), codec::kWorktreesMember);
}

// Sends the workspace path, the new worktree's path and the branch as three separate members. The
// returned record is what the daemon answered, so the caller should use its values rather than the
// arguments.
asio::awaitable<Result<wire::WorktreeInfo, ClientError>> DaemonClient::workspace_worktree_create(
    std::string path, std::string worktree_path, std::string branch) {
    json::Value params = reading::object({{"path", json::Value(std::move(path))},
                                          {"worktree_path", json::Value(std::move(worktree_path))},
                                          {"branch", json::Value(std::move(branch))}});
    Reply reply =
        co_await request(std::string(method::workspace_worktree_create), std::move(params));
    co_return reading::decoded<wire::WorktreeInfo>(std::move(reply));
}

// The force flag is sent even when false. The result body is dropped, so a refusal is visible only
// if the daemon answers with an error.
asio::awaitable<Result<void, ClientError>> DaemonClient::workspace_worktree_remove(
    std::string path, std::string worktree_path, bool force) {
    json::Value params = reading::object({{"path", json::Value(std::move(path))},
                                          {"worktree_path", json::Value(std::move(worktree_path))},
                                          {"force", json::Value(force)}});
    Reply reply =
        co_await request(std::string(method::workspace_worktree_remove), std::move(params));
    co_return reading::ignored(std::move(reply));
}

// The path selects the workspace and paths lists what to stage in it. An empty list is not caught
// here; the request is still sent.
asio::awaitable<Result<void, ClientError>> DaemonClient::workspace_stage(
    std::string path, std::vector<std::string> paths) {
    json::Value params = reading::object(
        {{"path", json::Value(std::move(path))}, {"paths", codec::string_list_to_value(paths)}});
    Reply reply = co_await request(std::string(method::workspace_stage), std::move(params));
    co_return reading::ignored(std::move(reply));
}

// Same params as workspace_stage under another method, so a change to the shape of one probably
// belongs in both.
asio::awaitable<Result<void, ClientError>> DaemonClient::workspace_unstage(
    std::string path, std::vector<std::string> paths) {
    json::Value params = reading::object(
        {{"path", json::Value(std::move(path))}, {"paths", codec::string_list_to_value(paths)}});
    Reply reply = co_await request(std::string(method::workspace_unstage), std::move(params));
    co_return reading::ignored(std::move(reply));
}

// Takes a record instead of loose arguments, so the codec supplies both the method name and the
// params.
asio::awaitable<Result<void, ClientError>> DaemonClient::workspace_revert(
    wire::WorkspaceRevertRequest params) {
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    co_return reading::ignored(std::move(reply));
}

// Returns the text under "output". An empty text can mean that the member was missing, so it is no
// sign of failure; errors come through the Result.
asio::awaitable<Result<std::string, ClientError>> DaemonClient::workspace_commit(
    std::string path, std::string message) {
    json::Value params = reading::object(
        {{"path", json::Value(std::move(path))}, {"message", json::Value(std::move(message))}});
    Reply reply = co_await request(std::string(method::workspace_commit), std::move(params));
    co_return reading::member_text(std::move(reply), "output", std::string());
}

// Remote and branch are independent of each other. A path of "/w" with no remote and branch "main"
// sends {"path": "/w", "remote": null, "branch": "main"}.
asio::awaitable<Result<std::string, ClientError>> DaemonClient::workspace_push(
    std::string path, std::optional<std::string> remote, std::optional<std::string> branch) {
    json::Value params = reading::object({{"path", json::Value(std::move(path))},
                                          {"remote", text_or_null(std::move(remote))},
                                          {"branch", text_or_null(std::move(branch))}});
    Reply reply = co_await request(std::string(method::workspace_push), std::move(params));
    co_return reading::member_text(std::move(reply), "output", std::string());
}

// The typed answer is returned whole, where the push and commit requests reduce theirs to a text.
asio::awaitable<Result<wire::WorkspaceCreatePrResponse, ClientError>>
DaemonClient::workspace_create_pr(wire::WorkspaceCreatePrRequest params) {
    co_return co_await call<wire::WorkspaceCreatePrResponse>(params);
}

// Names the worktree's side of the merge by branch, not by a worktree path as the remove request
// does.
asio::awaitable<Result<std::string, ClientError>> DaemonClient::workspace_worktree_merge(
    std::string path, std::string branch) {
    json::Value params = reading::object(
        {{"path", json::Value(std::move(path))}, {"branch", json::Value(std::move(branch))}});
    Reply reply =
        co_await request(std::string(method::workspace_worktree_merge), std::move(params));
    co_return reading::member_text(std::move(reply), "output", std::string());
}

// The list holds plain strings, but is read with the same decoder as lists of records, so an entry
// that does not decode fails the whole call.
asio::awaitable<Result<std::vector<std::string>, ClientError>> DaemonClient::workspace_list_files(
    wire::WorkspaceListFilesRequest params) {
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    co_return reading::member_list<std::string>(std::move(reply), "files");
}

// Returned as raw JSON, while config_update decodes its answer as an AgentConfigDocument; callers
// of the two get different types.
asio::awaitable<Result<json::Value, ClientError>> DaemonClient::config_get() {
    co_return co_await request(std::string(method::config_get), json::Value());
}

// The patch is turned into JSON directly and the method is named here, unlike the requests that
// take both from the codec. The document returned is the daemon's answer, not the patch.
asio::awaitable<Result<wire::AgentConfigDocument, ClientError>> DaemonClient::config_update(
    wire::AgentConfigUpdateRequest patch) {
    json::Value params = json::to_value(patch);
    Reply reply = co_await request(std::string(method::config_update), std::move(params));
    co_return reading::decoded<wire::AgentConfigDocument>(std::move(reply));
}

// The name and the value are separate members, and the daemon's result is handed back undecoded.
asio::awaitable<Result<json::Value, ClientError>> DaemonClient::config_secret_set(
    std::string env_name, std::string value) {
    json::Value params = reading::object(
        {{"env_name", json::Value(std::move(env_name))}, {"value", json::Value(std::move(value))}});
    co_return co_await request(std::string(method::config_secret_set), std::move(params));
}

// Only the name is sent. Success does not tell whether a value was stored under it before.
asio::awaitable<Result<void, ClientError>> DaemonClient::config_secret_delete(
    std::string env_name) {
    json::Value params = reading::object({{"env_name", json::Value(std::move(env_name))}});
    Reply reply = co_await request(std::string(method::config_secret_delete), std::move(params));
    co_return reading::ignored(std::move(reply));
}

asio::awaitable<Result<std::vector<wire::McpServerConfig>, ClientError>>
DaemonClient::config_mcp_list() {
    Reply reply = co_await request(std::string(method::config_mcp_list), json::Value());
    co_return reading::member_list<wire::McpServerConfig>(std::move(reply), "servers");
}

// Sends the list under "servers" and reads the answer from the same member. There is no fallback
// to the argument: an answer without the member gives an empty list, not the servers just sent.
asio::awaitable<Result<std::vector<wire::McpServerConfig>, ClientError>>
DaemonClient::config_mcp_save(std::vector<wire::McpServerConfig> servers) {
    json::Value params = reading::object({{"servers", json::to_value(servers)}});
    Reply reply = co_await request(std::string(method::config_mcp_save), std::move(params));
    co_return reading::member_list<wire::McpServerConfig>(std::move(reply), "servers");
}

asio::awaitable<Result<json::Value, ClientError>> DaemonClient::config_skills_list(
    std::optional<std::string> cwd) {
    // A blank directory counts as none, so "  " is sent as null. The trimmed text serves only for
    // this test: " /w " goes out with its spaces.
    if (cwd && text::trim_white_space(*cwd).empty()) cwd.reset();
    json::Value params = reading::object({{"cwd", text_or_null(std::move(cwd))}});
    co_return co_await request(std::string(method::config_skills_list), std::move(params));
}

// The summary is wrapped under "skills" on the way out, but the answer is decoded as a bare
// summary with no such wrapper.
asio::awaitable<Result<wire::SkillsConfigSummary, ClientError>> DaemonClient::config_skills_update(
    wire::SkillsConfigSummary skills) {
    json::Value params = reading::object({{"skills", json::to_value(skills)}});
    Reply reply = co_await request(std::string(method::config_skills_update), std::move(params));
    co_return reading::decoded<wire::SkillsConfigSummary>(std::move(reply));
}

// A successful call can still return false, when the daemon did not report "opened" as true;
// callers need to check the flag as well as the error.
asio::awaitable<Result<bool, ClientError>> DaemonClient::handoff_open(
    wire::HandoffOpenRequest params) {
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    co_return reading::member_flag(std::move(reply), "opened");
}

}  // namespace kavrel::client
