// Every typed request of the client against the real daemon: each reaches the daemon under
// its method with params the daemon reads, and its answer comes back read as the operation
// says. An operation the daemon refuses here (git work without the runner, a pull request
// without gh) must come back as the daemon's own error, never as a decoding failure.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "client_home.h"
#include "client_outcomes.h"
#include "json/record.h"
#include "support/coroutines.h"
#include "support/environment.h"

namespace kavrel::client {
namespace {

using kavrel::testing::ScopedEnv;
using kavrel::testing::TestRuntime;
using testing::DaemonHome;
using testing::error_text;
using testing::outcome_text;

struct Step {
    const char* operation;
    std::function<std::string()> run;
    // The whole outcome text, or its beginning when `prefix` is set.
    std::string expected;
    bool prefix = false;
    // Also accepted: the daemon's answer while it runs without its workspace service.
    bool or_no_workspaces = false;
};

constexpr std::string_view kNoWorkspaces = "rpc -32603";

TEST(ClientTypedRequests, EveryOperationRoundTripsAgainstTheDaemon) {
    // Secrets go to the temporary home's local.env, never to the user's keychain.
    ScopedEnv no_keychain("KAVREL_DISABLE_KEYCHAIN", "1");
    DaemonHome home;
    TestRuntime rt;
    const std::filesystem::path work = home.scratch("work");
    std::filesystem::create_directories(work / "src");
    kavrel::testing::write_text(work / "src" / "main.txt", "hello\n");
    const std::string path = std::filesystem::canonical(work).string();

    auto connected = rt.run(DaemonClient::connect(home.options()));
    ASSERT_TRUE(connected) << connected.error().message();
    DaemonClient& c = **connected;
    std::string session;
    std::string model;

    const Step steps[] = {
        {"status",
         [&] {
             auto s = rt.run(c.status());
             return s ? "ok sessions " + std::to_string(s->session_count) : outcome_text(s);
         },
         "ok sessions 0"},
        {"list_sessions", [&] { return outcome_text(rt.run(c.list_sessions())); }, "ok []"},
        {"create_session",
         [&] {
             auto created = rt.run(c.create_session(wire::CreateSessionRequest{
                 .cwd = path, .session_id = "s-typed", .engine = "mock"}));
             if (created) session = created->session_id;
             return created ? "ok " + created->session_id + " " + created->engine
                            : outcome_text(created);
         },
         "ok s-typed mock"},
        {"list_sessions",
         [&] {
             auto listed = rt.run(c.list_sessions());
             if (listed && !listed->empty() && !listed->at(0).models.empty()) {
                 model = listed->at(0).models.back().id;
             }
             return listed ? "ok " + std::to_string(listed->size()) + " " + listed->at(0).session_id
                           : outcome_text(listed);
         },
         "ok 1 s-typed"},
        {"load_session",
         [&] {
             auto loaded = rt.run(c.load_session(wire::LoadSessionRequest{.session_id = session}));
             return loaded ? std::string("ok already_open ") +
                                 (loaded->already_open ? "true" : "false")
                           : outcome_text(loaded);
         },
         "ok already_open true"},
        {"attach",
         [&] {
             auto attached = rt.run(c.attach(wire::AttachRequest{.session_id = session}));
             return attached ? std::string("ok gap ") + (attached->response.gap ? "true" : "false")
                             : error_text(attached.error());
         },
         "ok gap true"},
        {"prompt", [&] { return outcome_text(rt.run(c.prompt(session, "hi"))); }, "ok end_turn"},
        {"prompt with an attachment",
         [&] {
             std::vector<wire::PromptAttachment> attachments{
                 wire::PromptAttachment{.kind = "image",
                                        .mime_type = "image/png",
                                        .data = "iVBORw0KGgo=",
                                        .name = "a.png"}};
             return outcome_text(rt.run(c.prompt(session, "look", std::move(attachments))));
         },
         "ok end_turn"},
        {"steer without a turn",
         [&] {
             auto r = rt.run(c.steer(
                 wire::SteerRequest{.session_id = session, .steer_id = "st-1", .text = "left"}));
             return r ? std::string("ok queued ") + (r->queued ? "true" : "false")
                      : outcome_text(r);
         },
         "ok queued ", true},
        {"ask_btw",
         [&] {
             auto r = rt.run(c.ask_btw(
                 wire::BtwRequest{.session_id = session, .btw_id = "b-1", .text = "why?"}));
             return r ? "ok " + r->btw_id + " " + r->stop_reason : outcome_text(r);
         },
         "ok b-1 ", true},
        {"cancel_btw",
         [&] {
             return outcome_text(rt.run(
                 c.cancel_btw(wire::BtwCancelRequest{.session_id = session, .btw_id = "b-1"})));
         },
         "ok ", true},
        {"respond_approval for nothing pending",
         [&] {
             auto r = rt.run(c.respond_approval(wire::ApprovalRespondRequest{
                 .session_id = session, .request_id = "req-none", .decision = "allow_once"}));
             return r ? std::string("ok claimed ") + (r->claimed ? "true" : "false")
                      : outcome_text(r);
         },
         "ok claimed false"},
        {"history_page",
         [&] {
             auto r = rt.run(c.history_page(
                 wire::HistoryPageRequest{.session_id = session, .before_index = 4, .limit = 2}));
             return r ? "ok " + std::to_string(r->messages.size()) + " of " +
                            std::to_string(r->total_messages)
                      : outcome_text(r);
         },
         "ok 2 of ", true},
        {"compact_session",
         [&] {
             return outcome_text(
                 rt.run(c.compact_session(wire::CompactSessionRequest{.session_id = session})));
         },
         "ok end_turn"},
        {"session_context",
         [&] {
             auto r = rt.run(c.session_context(wire::SessionContextRequest{.session_id = session}));
             return r ? std::string(r->is_object() ? "ok object" : "ok other") : outcome_text(r);
         },
         "ok object"},
        {"set_permission_mode",
         [&] { return outcome_text(rt.run(c.set_permission_mode(session, "auto"))); }, "ok auto"},
        {"set_permission_mode refused",
         [&] { return outcome_text(rt.run(c.set_permission_mode(session, "sideways"))); },
         "rpc -32602"},
        {"set_thinking_level",
         [&] { return outcome_text(rt.run(c.set_thinking_level(session, "high"))); }, "ok high"},
        {"set_model", [&] { return outcome_text(rt.run(c.set_model(session, model))); }, "ok ",
         true},
        {"set_model refused",
         [&] { return outcome_text(rt.run(c.set_model(session, "no-such-model"))); }, "rpc -32602"},
        {"cancel", [&] { return outcome_text(rt.run(c.cancel(session))); }, "ok"},
        {"list_session_history",
         [&] {
             return outcome_text(rt.run(
                 c.list_session_history(wire::ListSessionHistoryRequest{.cwd = path, .limit = 5})));
         },
         "ok [", true},
        {"workspace_register",
         [&] {
             auto r = rt.run(c.workspace_register(path));
             return r ? "ok " + r->path : outcome_text(r);
         },
         "ok " + path, false, true},
        {"workspace_list",
         [&] {
             auto r = rt.run(c.workspace_list());
             return r ? "ok " + std::to_string(r->size()) : outcome_text(r);
         },
         "ok 1", false, true},
        {"workspace_trust_status",
         [&] { return outcome_text(rt.run(c.workspace_trust_status(path))); }, "ok false", false,
         true},
        {"workspace_trust_set",
         [&] { return outcome_text(rt.run(c.workspace_trust_set(path, true))); }, "ok true", false,
         true},
        {"workspace_trust_status trusted",
         [&] { return outcome_text(rt.run(c.workspace_trust_status(path))); }, "ok true", false,
         true},
        {"workspace_list_files",
         [&] {
             return outcome_text(rt.run(c.workspace_list_files(
                 wire::WorkspaceListFilesRequest{.path = path, .query = "main", .limit = 10})));
         },
         R"(ok ["src/main.txt"])", false, true},
        {"workspace_git_status", [&] { return outcome_text(rt.run(c.workspace_git_status(path))); },
         "rpc ", true, true},
        {"workspace_git_diff",
         [&] { return outcome_text(rt.run(c.workspace_git_diff(path, true))); }, "rpc ", true,
         true},
        {"workspace_stage",
         [&] { return outcome_text(rt.run(c.workspace_stage(path, {"src/main.txt"}))); }, "rpc ",
         true},
        {"workspace_unstage",
         [&] { return outcome_text(rt.run(c.workspace_unstage(path, {"src/main.txt"}))); }, "rpc ",
         true},
        {"workspace_revert",
         [&] {
             return outcome_text(rt.run(c.workspace_revert(wire::WorkspaceRevertRequest{
                 .path = path, .files = {"src/main.txt"}, .include_untracked = false})));
         },
         "rpc ", true, true},
        {"workspace_commit",
         [&] { return outcome_text(rt.run(c.workspace_commit(path, "a message"))); }, "rpc ", true,
         true},
        {"workspace_push",
         [&] { return outcome_text(rt.run(c.workspace_push(path, std::nullopt, std::nullopt))); },
         "rpc ", true, true},
        {"workspace_create_pr",
         [&] {
             return outcome_text(rt.run(c.workspace_create_pr(wire::WorkspaceCreatePrRequest{
                 .path = path, .title = "t", .body = "", .draft = true})));
         },
         "rpc ", true, true},
        {"workspace_worktree_list",
         [&] { return outcome_text(rt.run(c.workspace_worktree_list(path))); }, "rpc ", true, true},
        {"workspace_worktree_create",
         [&] {
             return outcome_text(
                 rt.run(c.workspace_worktree_create(path, home.scratch("wt").string(), "feature")));
         },
         "rpc ", true, true},
        {"workspace_worktree_merge",
         [&] { return outcome_text(rt.run(c.workspace_worktree_merge(path, "feature"))); }, "rpc ",
         true},
        {"workspace_worktree_remove",
         [&] {
             return outcome_text(
                 rt.run(c.workspace_worktree_remove(path, home.scratch("wt").string(), true)));
         },
         "rpc ", true, true},
        {"handoff_open to an unknown target",
         [&] {
             return outcome_text(rt.run(
                 c.handoff_open(wire::HandoffOpenRequest{.path = path, .target = "nowhere"})));
         },
         "rpc -32602", false, true},
        {"config_get",
         [&] {
             auto r = rt.run(c.config_get());
             return r ? std::string(r->is_object() ? "ok object" : "ok other") : outcome_text(r);
         },
         "ok object"},
        {"config_update",
         [&] {
             wire::AgentConfigUpdateRequest patch;
             patch.thinking_level = "low";
             auto r = rt.run(c.config_update(patch));
             return r ? "ok " + r->thinking_level : outcome_text(r);
         },
         "ok low"},
        {"config_secret_set",
         [&] {
             auto r = rt.run(c.config_secret_set("KAVREL_TEST_KEY", "s3cret"));
             return r ? std::string(r->is_object() ? "ok object" : "ok other") : outcome_text(r);
         },
         "ok object"},
        {"config_secret_delete",
         [&] { return outcome_text(rt.run(c.config_secret_delete("KAVREL_TEST_KEY"))); }, "ok"},
        {"config_mcp_save",
         [&] {
             wire::McpServerConfig server;
             server.name = "files";
             server.command = "mcp-files";
             server.args = {"--root", "/"};
             auto r = rt.run(c.config_mcp_save({server}));
             return r ? "ok " + std::to_string(r->size()) + " " + r->at(0).name : outcome_text(r);
         },
         "ok 1 files"},
        {"config_mcp_list",
         [&] {
             auto r = rt.run(c.config_mcp_list());
             return r && !r->empty() ? "ok " + std::to_string(r->size()) + " " +
                                           r->at(0).command.value_or("none")
                                     : outcome_text(r);
         },
         "ok 1 mcp-files"},
        {"config_skills_update",
         [&] {
             wire::SkillsConfigSummary skills;
             skills.include_builtin = false;
             skills.disabled = {"x"};
             auto r = rt.run(c.config_skills_update(skills));
             return r ? std::string("ok builtin ") + (r->include_builtin ? "true" : "false")
                      : outcome_text(r);
         },
         "ok builtin false"},
        {"config_skills_list with a blank cwd",
         [&] {
             auto r = rt.run(c.config_skills_list(std::string("  ")));
             return r ? std::string(r->is_object() ? "ok object" : "ok other") : outcome_text(r);
         },
         "ok object"},
        {"close_session", [&] { return outcome_text(rt.run(c.close_session(session))); },
         "ok true"},
        {"delete_session", [&] { return outcome_text(rt.run(c.delete_session(session))); }, "ok ",
         true},
        {"drain_and_restart",
         [&] {
             auto r = rt.run(c.drain_and_restart(false));
             return r ? std::string("ok drained ") + (r->drained ? "true" : "false")
                      : outcome_text(r);
         },
         "ok drained true"},
    };
    for (const Step& step : steps) {
        const std::string got = step.run();
        if (step.or_no_workspaces && got == kNoWorkspaces) continue;
        if (step.prefix) {
            EXPECT_TRUE(got.starts_with(step.expected))
                << step.operation << ": " << got << " does not begin with " << step.expected;
        } else {
            EXPECT_EQ(got, step.expected) << step.operation;
        }
    }
}

}  // namespace
}  // namespace kavrel::client
