// Every typed request of the client against the real daemon: each reaches the daemon under
// its method with params the daemon reads, and its answer comes back read as the operation
// says. The workspace is a real repository with a local bare remote; gh and the hand-off's
// launchers are fakes on the daemon's PATH that record how they were started. A request the
// daemon refuses must come back as the daemon's own error, never as a decoding failure.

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
#include "support/files.h"
#include "support/git_sandbox.h"

namespace kavrel::client {
namespace {

using kavrel::testing::GitSandbox;
using kavrel::testing::read_text;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TestRuntime;
using kavrel::testing::write_recording_script;
using kavrel::testing::write_text;
using testing::DaemonHome;
using testing::error_text;
using testing::outcome_text;

// One row of the table below: a request and the text it must come to. The rows run once each, in
// table order, against one daemon and one repository, so a row starts from what the earlier ones
// left: the session made by create_session, trust given by workspace_trust_set, files staged,
// committed or merged. Moving or dropping a row can therefore break later ones.
struct Step {
    const char* operation;
    // Gives back text instead of asserting, so a failed request shows up as a mismatch beside the
    // row's name and the later rows still run.
    std::function<std::string()> run;
    // The whole outcome text, or its beginning when `prefix` is set.
    std::string expected;
    // Rows that leave this out are compared whole. It is set where the tail may vary: "ok queued "
    // takes both true and false, while an "rpc ..." text still fails.
    bool prefix = false;
};

// The order of the setup matters: environment, repository and fakes come before the daemon's home
// and the connection, because the daemon sees them through the environment it gets.
TEST(ClientTypedRequests, EveryOperationRoundTripsAgainstTheDaemon) {
    // Secrets go to the temporary home's local.env, never to the user's keychain.
    ScopedEnv no_keychain("KAVREL_DISABLE_KEYCHAIN", "1");
    // The sandbox's git settings and the fakes reach the daemon through its environment.
    GitSandbox git;
    // README is not written here, yet a later row expects it as modified and not as untracked, so
    // the sandbox's repository already has it committed.
    const std::filesystem::path repo = git.repository("repo");
    write_text(repo / "src" / "main.txt", "hello\n");
    git.run(repo, {"add", "src/main.txt"});
    git.run(repo, {"commit", "-q", "-m", "add main"});
    const std::filesystem::path remote = git.bare("remote.git");
    git.run(repo, {"remote", "add", "origin", remote.string()});
    // With -u main tracks origin/main, so the later push row can name neither remote nor branch.
    // The bare remote holds main from here on, and that row must move it to the new commit.
    git.run(repo, {"push", "-q", "-u", "origin", "main"});
    const std::string path = repo.string();
    // Only a path so far. The folder appears with the workspace_worktree_create row and has to be
    // gone after the forced removal.
    const std::string tree = (git.path() / "feature-tree").string();

    const std::filesystem::path bin = git.path() / "bin";
    const std::filesystem::path records = git.path() / "records";
    // The fakes write their records here when they run, so the folder must exist before the daemon
    // starts one of them.
    std::filesystem::create_directories(records);
    // The extra script line is what this fake prints. The workspace_create_pr row finds that link
    // again in both `url` and `output`, there without the newline echo adds.
    write_recording_script(bin / "gh", records / "gh", "echo 'https://example.invalid/pr/1'\n");
    for (const char* launcher : {"code", "xdg-open", "x-terminal-emulator"}) {
        write_recording_script(bin / launcher, records / launcher);
    }
    // Put before the old PATH and not in its place: the fakes win over installed programs of the
    // same name, while git and the shell's tools are still found.
    ScopedEnv fakes_first("PATH", bin.string() + ":" + std::getenv("PATH"));

    const auto porcelain = [&] { return git.run(repo, {"status", "--porcelain"}); };
    // Asks the bare repository itself, so a push is judged by what arrived and not by what the
    // daemon says. Each ref gives one line, such as refs/heads/main, a space and the commit's
    // hash.
    const auto remote_refs = [&] {
        return git.run(remote, {"for-each-ref", "--format=%(refname) %(objectname)"});
    };
    const auto tree_state = [&] {
        return std::string(std::filesystem::exists(tree) ? "kept" : "gone");
    };
    // An outcome, then what the repository shows after it.
    const auto with_effect = [](std::string outcome, const std::function<std::string()>& seen) {
        // `seen` is passed as a function because it must look after the request: the outcome is an
        // argument, so its request has finished before this body runs. Two plain texts in one call
        // would have no fixed order.
        return outcome + "\n" + seen();
    };
    // The record of a launcher the daemon started without waiting for it.
    const auto launched = [&](const std::string& name) {
        // The hand-off may be answered before the launcher has written its record, so the file is
        // waited for. If it does not come, "code never ran" lands in the row's text and fails the
        // comparison.
        return kavrel::testing::wait_for_file(records / name) ? read_text(records / name)
                                                              : name + " never ran";
    };

    DaemonHome home;
    TestRuntime rt;

    auto connected = rt.run(DaemonClient::connect(home.options()));
    // Stops the test here on failure, since the next line opens the result and each row needs the
    // connection.
    ASSERT_TRUE(connected) << connected.error().message();
    DaemonClient& c = **connected;
    // Both stay empty until rows fill them: create_session sets `session`, the second
    // list_sessions sets `model`. The lambdas capture by reference and so read the values of the
    // moment they run.
    std::string session;
    std::string model;

    // The expected texts are built here, before the first request is sent. They can hold `path`
    // and `tree`, which are known by now, but not `model` or a commit's hash.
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
             // The client picks the session's id here, so the expected text can be fixed. The
             // answer has to repeat both id and engine.
             auto created = rt.run(c.create_session(wire::CreateSessionRequest{
                 .cwd = path, .session_id = "s-typed", .engine = "mock"}));
             // Set only on success. After a failure it stays empty, and the later rows would ask
             // for a session with an empty id.
             if (created) session = created->session_id;
             return created ? "ok " + created->session_id + " " + created->engine
                            : outcome_text(created);
         },
         "ok s-typed mock"},
        {"list_sessions",
         [&] {
             auto listed = rt.run(c.list_sessions());
             // Keeps the last model the daemon offers for the set_model row, which then needs no
             // model name written into the test.
             if (listed && !listed->empty() && !listed->at(0).models.empty()) {
                 model = listed->at(0).models.back().id;
             }
             return listed ? "ok " + std::to_string(listed->size()) + " " + listed->at(0).session_id
                           : outcome_text(listed);
         },
         "ok 1 s-typed"},
        {"load_session",
         [&] {
             // The session was created two rows earlier and has not been closed, so loading it
             // must report it as already open and not fail.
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
             // The same end as for the plain prompt: the row shows that a prompt with an
             // attachment is accepted and finishes, not what became of the image.
             return outcome_text(rt.run(c.prompt(session, "look", std::move(attachments))));
         },
         "ok end_turn"},
        {"steer without a turn",
         [&] {
             // Both prompts have ended by now, because rt.run comes back only with their result.
             // The row accepts either value of `queued`; what counts is an answer that could be
             // read.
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
             // Comes after ask_btw has been answered, so b-1 may be finished already. The prefix
             // "ok " leaves the answer open and rules out only an error.
             return outcome_text(rt.run(
                 c.cancel_btw(wire::BtwCancelRequest{.session_id = session, .btw_id = "b-1"})));
         },
         "ok ", true},
        {"respond_approval for nothing pending",
         [&] {
             // An unknown request id is no error: the daemon answers normally and says that
             // nothing was claimed.
             auto r = rt.run(c.respond_approval(wire::ApprovalRespondRequest{
                 .session_id = session, .request_id = "req-none", .decision = "allow_once"}));
             return r ? std::string("ok claimed ") + (r->claimed ? "true" : "false")
                      : outcome_text(r);
         },
         "ok claimed false"},
        {"history_page",
         [&] {
             // Two messages must come back, exactly the limit, which the earlier prompts have
             // supplied. The total is left open by the prefix.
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
             // The result is handed on as plain JSON, so only its shape is checked and not its
             // members.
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
             // The folder stays registered up to the workspace_remove rows near the end.
             auto r = rt.run(c.workspace_register(path));
             return r ? "ok " + r->path : outcome_text(r);
         },
         "ok " + path},
        {"workspace_list",
         [&] {
             auto r = rt.run(c.workspace_list());
             return r ? "ok " + std::to_string(r->size()) : outcome_text(r);
         },
         "ok 1"},
        {"workspace_trust_status",
         [&] { return outcome_text(rt.run(c.workspace_trust_status(path))); }, "ok false"},
        {"workspace_git_status refused on an untrusted folder",
         [&] { return outcome_text(rt.run(c.workspace_git_status(path))); }, "rpc -32010"},
        {"workspace_trust_set",
         [&] { return outcome_text(rt.run(c.workspace_trust_set(path, true))); }, "ok true"},
        {"workspace_trust_status trusted",
         [&] { return outcome_text(rt.run(c.workspace_trust_status(path))); }, "ok true"},
        {"workspace_list_files",
         [&] {
             // The query has to pick src/main.txt and leave out README, though the limit of 10 has
             // room for both.
             return outcome_text(rt.run(c.workspace_list_files(
                 wire::WorkspaceListFilesRequest{.path = path, .query = "main", .limit = 10})));
         },
         R"(ok ["src/main.txt"])"},
        {"workspace_git_status clean",
         [&] { return outcome_text(rt.run(c.workspace_git_status(path))); },
         R"(ok {"branch":"main","staged":[],"modified":[],"untracked":[]})"},
        {"workspace_git_status with changes",
         [&] {
             // One tracked file changed and one new file. The next rows carry these two along:
             // README is staged, unstaged and reverted, then new.txt is committed and pushed.
             write_text(repo / "README", "changed\n");
             write_text(repo / "new.txt", "n\n");
             return outcome_text(rt.run(c.workspace_git_status(path)));
         },
         R"(ok {"branch":"main","staged":[],"modified":["README"],"untracked":["new.txt"]})"},
        {"workspace_git_diff of the work tree",
         [&] {
             // Plain git diff leaves untracked files out, so the daemon's text has to begin with
             // it and go on to new.txt. If the beginning differs, the whole diff is shown in the
             // failure.
             const std::string own = git.run(repo, {"diff"});
             auto r = rt.run(c.workspace_git_diff(path, false));
             if (!r) return outcome_text(r);
             // git's own diff, then the new file as an addition.
             return std::string(r->starts_with(own) ? "ok git's diff" : *r) +
                    (r->find("+++ b/new.txt") != std::string::npos ? " and new.txt" : "");
         },
         "ok git's diff and new.txt"},
        {"workspace_stage",
         [&] {
             return with_effect(outcome_text(rt.run(c.workspace_stage(path, {"README"}))),
                                porcelain);
         },
         "ok\nM  README\n?? new.txt\n"},
        {"workspace_git_diff staged",
         [&] {
             const std::string cached = git.run(repo, {"diff", "--cached"});
             auto r = rt.run(c.workspace_git_diff(path, true));
             // The check for an empty diff keeps the row from passing on two empty texts, which
             // would be equal as well.
             return r && !cached.empty() && *r == cached ? "ok the index's diff" : outcome_text(r);
         },
         "ok the index's diff"},
        {"workspace_stage refused",
         [&] {
             // One good name and one empty name refuse the whole request, and the status must stay
             // as the stage row left it.
             return with_effect(outcome_text(rt.run(c.workspace_stage(path, {"README", ""}))),
                                porcelain);
         },
         "rpc -32602\nM  README\n?? new.txt\n"},
        {"workspace_unstage",
         [&] {
             return with_effect(outcome_text(rt.run(c.workspace_unstage(path, {"README"}))),
                                porcelain);
         },
         "ok\n M README\n?? new.txt\n"},
        {"workspace_revert",
         [&] {
             // README goes back to its committed text and drops out of the status. new.txt is
             // untracked, so with include_untracked false it stays for the commit row.
             return with_effect(
                 outcome_text(rt.run(c.workspace_revert(wire::WorkspaceRevertRequest{
                     .path = path, .files = {"README"}, .include_untracked = false}))),
                 porcelain);
         },
         "ok\n?? new.txt\n"},
        {"workspace_commit",
         [&] {
             // The index holds no changes after the unstage and revert rows, so new.txt has to be
             // staged first or there would be nothing to commit.
             auto staged = rt.run(c.workspace_stage(path, {"new.txt"}));
             if (!staged) return outcome_text(staged);
             auto r = rt.run(c.workspace_commit(path, "add new"));
             if (!r) return outcome_text(r);
             // The commit is checked twice: the daemon's output must mention the message, and git
             // itself is asked for the newest subject. The newline in the expected text is git's.
             return std::string(r->find("add new") != std::string::npos ? "ok " : "output? ") +
                    git.run(repo, {"log", "-1", "--format=%s"});
         },
         "ok add new\n"},
        {"workspace_push",
         [&] {
             auto r = rt.run(c.workspace_push(path, std::nullopt, std::nullopt));
             if (!r) return outcome_text(r);
             // Compared whole, ending newline included: both sides are "refs/heads/main", a space,
             // the hash and a newline. A missing push leaves the old hash, and an extra ref on the
             // remote adds a line; either fails.
             return remote_refs() == "refs/heads/main " + git.run(repo, {"rev-parse", "main"})
                        ? std::string("ok the remote has main")
                        : "ok but the remote has " + remote_refs();
         },
         "ok the remote has main"},
        {"workspace_push refused: a branch without a remote",
         [&] { return outcome_text(rt.run(c.workspace_push(path, std::nullopt, "main"))); },
         "rpc -32602"},
        {"workspace_create_pr",
         [&] {
             auto r = rt.run(c.workspace_create_pr(wire::WorkspaceCreatePrRequest{
                 .path = path, .title = "Add new", .body = "", .base = "main", .draft = true}));
             // The record holds one argument per line and then the working directory. The empty
             // line after --body is the empty body, --draft has no value after it, and the last
             // line shows that gh ran inside the repository. No waiting is needed, since gh's
             // output is already in the answer.
             return outcome_text(r) + "\n" + read_text(records / "gh");
         },
         R"(ok {"url":"https://example.invalid/pr/1","output":"https://example.invalid/pr/1"})"
         "\npr\ncreate\n--title\nAdd new\n--body\n\n--base\nmain\n--draft\n" +
             path + "\n"},
        {"workspace_worktree_list",
         [&] {
             auto r = rt.run(c.workspace_worktree_list(path));
             return r && r->size() == 1
                        ? "ok " + r->at(0).path + " " + r->at(0).branch.value_or("") +
                              (r->at(0).is_main ? " main" : "")
                        : outcome_text(r);
         },
         "ok " + path + " main main"},
        {"workspace_worktree_create",
         [&] { return outcome_text(rt.run(c.workspace_worktree_create(path, tree, "feature"))); },
         R"(ok {"path":")" + tree + R"(","branch":"feature","is_main":false})"},
        {"workspace_worktree_list with the new tree",
         [&] {
             // The main work tree comes first and the new one second, so the new tree is read at
             // index 1.
             auto r = rt.run(c.workspace_worktree_list(path));
             return r && r->size() == 2 ? "ok " + r->at(1).path + " " + r->at(1).branch.value_or("")
                                        : outcome_text(r);
         },
         "ok " + tree + " feature"},
        {"workspace_worktree_merge",
         [&] {
             // The commit is made inside the new tree and so on branch feature. feature.txt can
             // show up in the main folder only through the merge, which is why it is read from
             // there.
             write_text(std::filesystem::path(tree) / "feature.txt", "f\n");
             git.run(tree, {"add", "feature.txt"});
             git.run(tree, {"commit", "-q", "-m", "feature work"});
             auto r = rt.run(c.workspace_worktree_merge(path, "feature"));
             return r ? "ok " + read_text(repo / "feature.txt") : outcome_text(r);
         },
         "ok f\n"},
        {"workspace_worktree_remove refused: the tree has changes",
         [&] {
             // Changes a file that is already committed, and git does not remove such a work tree
             // unless forced. The params are well formed, so the code is -32603, JSON-RPC's
             // internal error, and the folder must remain.
             write_text(std::filesystem::path(tree) / "feature.txt", "dirty\n");
             return with_effect(
                 outcome_text(rt.run(c.workspace_worktree_remove(path, tree, false))), tree_state);
         },
         "rpc -32603\nkept"},
        {"workspace_worktree_remove forced",
         [&] {
             return with_effect(outcome_text(rt.run(c.workspace_worktree_remove(path, tree, true))),
                                tree_state);
         },
         "ok\ngone"},
        {"handoff_open to the IDE",
         [&] {
             auto r = rt.run(c.handoff_open(
                 wire::HandoffOpenRequest{.path = path, .file = "src/main.txt", .line = 3}));
             return outcome_text(r) + "\n" + launched("code");
         },
         "ok true\n" + path + "\n-g\n" + path + "/src/main.txt:3\n" + path + "\n"},
        {"handoff_open to the file manager",
         [&] {
             auto r =
                 rt.run(c.handoff_open(wire::HandoffOpenRequest{.path = path, .target = "files"}));
             return outcome_text(r) + "\n" + launched("xdg-open");
         },
         "ok true\n" + path + "\n" + path + "\n"},
        {"handoff_open to a terminal",
         [&] {
             // The terminal is started without arguments, hence the empty line in the record. The
             // folder reaches it only as the working directory.
             auto r = rt.run(
                 c.handoff_open(wire::HandoffOpenRequest{.path = path, .target = "terminal"}));
             return outcome_text(r) + "\n" + launched("x-terminal-emulator");
         },
         "ok true\n\n" + path + "\n"},
        {"handoff_open refused: a file above the folder",
         [&] {
             // The relative path climbs out of the folder and is refused, although the folder
             // itself is trusted.
             return outcome_text(rt.run(
                 c.handoff_open(wire::HandoffOpenRequest{.path = path, .file = "../README"})));
         },
         "rpc -32602"},
        {"handoff_open refused: an IDE the daemon does not know",
         [&] {
             return outcome_text(
                 rt.run(c.handoff_open(wire::HandoffOpenRequest{.path = path, .ide = "notepad"})));
         },
         "rpc -32602"},
        {"workspace_remove", [&] { return outcome_text(rt.run(c.workspace_remove(path))); },
         "ok true"},
        {"workspace_remove again", [&] { return outcome_text(rt.run(c.workspace_remove(path))); },
         "ok false"},
        {"config_get",
         [&] {
             auto r = rt.run(c.config_get());
             return r ? std::string(r->is_object() ? "ok object" : "ok other") : outcome_text(r);
         },
         "ok object"},
        {"config_update",
         [&] {
             // Only the member to change is set. Members left unset are not sent, so the patch
             // does not touch them.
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
             // Reads back what config_mcp_save stored one row earlier. `command` is optional, so a
             // lost one shows as "none".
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
             // Two spaces, not an absent cwd: the daemon has to answer such a blank text with an
             // object and not refuse it.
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
             // Stays last, because it asks the daemon to stop and restart, and a row after it
             // could not count on the connection. The session has been closed and deleted by then.
             auto r = rt.run(c.drain_and_restart(false));
             return r ? std::string("ok drained ") + (r->drained ? "true" : "false")
                      : outcome_text(r);
         },
         "ok drained true"},
    };
    // The checks below are EXPECTs, so a mismatch is reported under the row's name and the loop
    // goes on. One early failure can thus bring several later ones with it; read the first one
    // first.
    for (const Step& step : steps) {
        const std::string got = step.run();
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
