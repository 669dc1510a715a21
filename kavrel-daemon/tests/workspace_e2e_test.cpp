// The workspace methods of the real daemon, called from the desktop program's client.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "daemon_process.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/task.h"
#include "support/coroutines.h"
#include "support/files.h"
#include "support/git_sandbox.h"
#include "support/processes.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::ClientError;
using client::DaemonClient;
using client::OpenOptions;
using kavrel::testing::canonical_text;
using kavrel::testing::read_text;
using kavrel::testing::write_text;

// A reply as text: the result, or "error {code} {message} {data}".
struct Caller {
    // Shared, so that a copy of the caller given to a task keeps the connection open for as long
    // as the task runs.
    std::shared_ptr<DaemonClient> client;

    // The strings are taken by value because the call is a coroutine: a spawned call goes on after
    // the temporaries it was given are gone. The `Caller` itself is not copied into the frame, so
    // it has to outlive the call.
    asio::awaitable<std::string> operator()(std::string method, std::string params) const {
        auto parsed = json::parse(params);
        EXPECT_TRUE(parsed.ok()) << params;
        auto reply = co_await client->request(std::move(method), std::move(*parsed));
        if (reply.ok()) co_return json::to_compact(*reply);
        const ClientError& error = reply.error();
        // A refusal on an untrusted folder reads "error -32010 ...
        // {"reason":"untrusted_project"}". Without data the text ends after the message, with no
        // blank behind it.
        co_return "error " + std::to_string(error.code) + " " + error.rpc_message +
            (error.data ? " " + json::to_compact(*error.data) : "");
    }
};

// Runs `body` with a client of the daemon, once its discovery record is there.
void with_client(testing::Daemon& daemon,
                 const std::function<asio::awaitable<void>(const Caller&)>& body) {
    auto record = daemon.discovery();
    // Stops just this helper, not the test that called it. The daemon's error output is printed
    // because a missing record usually means that the daemon did not come up.
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
        auto opened = co_await DaemonClient::open(
            OpenOptions::from_discovery(*record, daemon.token(), "e2e"));
        EXPECT_TRUE(opened.ok());
        // gtest's ASSERT macros return from the function, which a coroutine cannot do, so the
        // failure is recorded above and the body is left by hand.
        if (!opened.ok()) co_return;
        // Lives in this frame while `body` is awaited. Tasks that a body spawns with it have to be
        // joined before the body ends.
        const Caller call{*opened};
        co_await body(call);
    }());
}

// Gives the text with its quotes and escapes, ready to be pasted into params and into expected
// replies. A path with a quote or a backslash would otherwise break the JSON.
std::string json_text(const std::string& text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

TEST(WorkspaceE2e, RegistryTrustListingAndHandOffThroughTheDaemon) {
    kavrel::testing::TempDir scratch;
    const fs::path project = scratch / "Proj";
    const fs::path sibling = scratch / "proj";
    write_text(project / "src" / "main.cpp", "");
    write_text(project / "README.md", "");
    fs::create_directories(sibling);
    // The registry reports the resolved path, while the trust calls echo the path as it was sent.
    // Hence the two spellings, `root` and `path`, in the expected texts below.
    const std::string root = canonical_text(project);
    // Left open on purpose, without the closing brace, so that each call can add its own members
    // behind the path.
    const std::string path = "{\"path\":" + json_text(project.string());
    const std::string sibling_path = "{\"path\":" + json_text(sibling.string());

    // The IDE launcher the hand-off finds on PATH records where it started.
    const fs::path bin = scratch / "bin";
    // Written for its folder: the recording script needs "records" to exist, and `write_text`
    // creates the parents of the file.
    write_text(scratch / "records" / ".keep", "");
    kavrel::testing::write_recording_script(bin / "code", scratch / "records" / "code");
    // PATH holds this one folder, so `code` is the single launcher the daemon can find, whatever
    // the machine has installed.
    testing::Daemon daemon({"--mock-engine"}, nullptr,
                           testing::ChildSetup{.env = {{"PATH", bin.string()}}});
    with_client(daemon, [&](const Caller& call) -> asio::awaitable<void> {
        EXPECT_EQ(co_await call("kavrel/workspace/list", "{}"), R"({"workspaces":[]})");
        const std::string registered = co_await call("kavrel/workspace/register", path + "}");
        // Position 0 means that the reply starts with this text. The members behind `trusted` are
        // left open.
        EXPECT_EQ(registered.find("{\"path\":" + json_text(root) + ",\"trusted\":false,"), 0u)
            << registered;
        EXPECT_EQ(co_await call("kavrel/workspace/register", R"({"path":"/no/such/e2e"})"),
                  "error -32602 /no/such/e2e");

        // A git call on an untrusted folder never reaches git.
        EXPECT_EQ(co_await call("kavrel/workspace/git_status", path + "}"),
                  "error -32010 Project is not trusted for git/worktree operations: " +
                      project.string() + R"( {"reason":"untrusted_project"})");
        // The tail shared by three session requests: before the grant, after the grant, and for
        // the sibling that was not granted.
        const std::string always = ",\"permission_mode\":\"always-approve\"}";
        EXPECT_EQ(co_await call("kavrel/session/create",
                                "{\"cwd\":" + json_text(project.string()) + always),
                  "error -32010 cannot enable always-approve in an untrusted workspace "
                  R"({"reason":"untrusted_project"})");

        EXPECT_EQ(co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":true}"),
                  path + ",\"trusted\":true}");
        EXPECT_EQ(co_await call("kavrel/workspace/trust_status", path + "}"),
                  path + ",\"trusted\":true}");
        // On Linux letter case tells two folders apart.
        EXPECT_EQ(co_await call("kavrel/workspace/trust_status", sibling_path + "}"),
                  sibling_path + ",\"trusted\":false}");
        // The text "yes" is refused and not read as true. The earlier grant stays in force, as the
        // calls that follow depend on it.
        EXPECT_EQ(co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":\"yes\"}"),
                  "error -32602 missing boolean 'trusted'");

        // Trusted now: the gate passes, and always-approve is allowed.
        const std::string status = co_await call("kavrel/workspace/git_status", path + "}");
        EXPECT_EQ(status.find("error -32010"), std::string::npos) << status;
        const std::string created = co_await call(
            "kavrel/session/create", "{\"cwd\":" + json_text(project.string()) + always);
        EXPECT_EQ(created.find("error"), std::string::npos) << created;
        // The grant for "Proj" must not carry over to "proj", for sessions just as for the trust
        // status above.
        EXPECT_EQ(co_await call("kavrel/session/create",
                                "{\"cwd\":" + json_text(sibling.string()) + always),
                  "error -32010 cannot enable always-approve in an untrusted workspace "
                  R"({"reason":"untrusted_project"})");

        const std::string listed = co_await call("kavrel/workspace/list", "{}");
        EXPECT_EQ(
            listed.find("{\"workspaces\":[{\"path\":" + json_text(root) + ",\"trusted\":true,"), 0u)
            << listed;

        EXPECT_EQ(co_await call("kavrel/workspace/list_files", path + "}"),
                  R"({"files":["README.md","src/main.cpp"]})");
        // The query is trimmed and compared without case, so " MAIN " finds src/main.cpp. A limit
        // of 0 still returns the match instead of an empty list.
        EXPECT_EQ(
            co_await call("kavrel/workspace/list_files", path + R"(,"query":" MAIN ","limit":0})"),
            R"({"files":["src/main.cpp"]})");
        EXPECT_EQ(co_await call("kavrel/workspace/list_files", R"({"path":"/no/such/e2e"})"),
                  "error -32602 /no/such/e2e");

        EXPECT_EQ(
            co_await call("kavrel/handoff/open", path + R"(,"file":"src/main.cpp","line":3})"),
            R"({"opened":true})");
        // The reply does not say that the launcher has finished, so the record has to be waited
        // for before it is read.
        EXPECT_TRUE(kavrel::testing::wait_for_file(scratch / "records" / "code"));
        // One argument per line, then the folder the launcher was started in: the project, "-g",
        // and the file with its line, ":3", followed by the project once more.
        EXPECT_EQ(kavrel::testing::read_text(scratch / "records" / "code"),
                  root + "\n-g\n" + root + "/src/main.cpp:3\n" + root + "\n");
        // Naming an IDE turns off the choice among the others: `code` is on PATH, yet asking for
        // zed fails.
        EXPECT_EQ(co_await call("kavrel/handoff/open", path + R"(,"ide":"zed"})"),
                  "error -32603 no supported IDE CLI ('code', 'cursor', or 'zed') found on PATH");

        EXPECT_EQ(co_await call("kavrel/workspace/remove", path + "}"), R"({"removed":true})");
        // Removing a folder that is no longer listed is answered with false and not with an error.
        EXPECT_EQ(co_await call("kavrel/workspace/remove", path + "}"), R"({"removed":false})");
        EXPECT_EQ(co_await call("kavrel/workspace/list", "{}"), R"({"workspaces":[]})");
        // The folder has just left the registry, and its trust can still be set. The git call
        // below shows that the gate is closed again.
        EXPECT_EQ(co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":false}"),
                  path + ",\"trusted\":false}");
        const std::string diff = co_await call("kavrel/workspace/git_diff", path + "}");
        EXPECT_EQ(diff.substr(0, 12), "error -32010") << diff;
    });
}

// One folder's registration and grant, sent while the other tasks send theirs.
asio::awaitable<int> register_and_trust(Caller call, std::string folder) {
    const std::string path = "{\"path\":" + json_text(folder);
    const std::string registered = co_await call("kavrel/workspace/register", path + "}");
    const std::string trusted =
        co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":true}");
    // The registration is checked by its opening alone, since that reply carries the resolved path
    // and further members. The trust reply is compared whole.
    co_return registered.starts_with("{\"path\"") && trusted == path + ",\"trusted\":true}";
}

TEST(WorkspaceE2e, SixteenConcurrentChangesThroughTheDaemonLoseNothing) {
    kavrel::testing::TempDir scratch;
    std::vector<std::string> folders;
    for (int i = 0; i < 16; ++i) {
        // Resolved up front, because the final list names the folders by their resolved paths.
        folders.push_back(canonical_text(scratch.path()) + "/w" + std::to_string(i));
        fs::create_directories(folders.back());
    }
    testing::Daemon daemon;
    with_client(daemon, [&](const Caller& call) -> asio::awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle<int>> tasks;
        // The tasks are all started before the first is joined, so that their changes to the
        // stored registry and trust overlap. An update that read the old state and wrote it back
        // late would drop another's entry.
        for (const std::string& folder : folders) {
            tasks.push_back(
                runtime::spawn_task(executor, register_and_trust(call, folder), "e2e-workspace"));
        }
        int done = 0;
        for (runtime::TaskHandle<int>& task : tasks) {
            auto result = co_await task.join();
            // A task that failed adds nothing, which leaves `done` below 16.
            if (result.ok()) done += *result;
        }
        EXPECT_EQ(done, 16);
        // Each folder is searched for by itself, as the order of the entries depends on which
        // request came first.
        const std::string listed = co_await call("kavrel/workspace/list", "{}");
        for (const std::string& folder : folders) {
            EXPECT_NE(listed.find("{\"path\":" + json_text(folder) + ",\"trusted\":true,"),
                      std::string::npos)
                << folder << " in " << listed;
        }
    });
}

// A trusted repository with a local bare remote, served by a real daemon whose PATH starts with
// a folder of fake tools. The sandbox's git settings reach the daemon through its environment.
class GitThroughDaemon : public ::testing::Test {
  protected:
    // The members have been set up by now, so the repository and its remote exist. Pushing with -u
    // records the upstream branch, which lets a later push name neither remote nor branch.
    GitThroughDaemon() {
        git({"remote", "add", "origin", remote.string()});
        git({"push", "-q", "-u", "origin", "main"});
        write_text(records / ".keep", "");
    }

    // Starts the daemon with `env` added, trusts the repository, then runs `body`.
    void with_daemon(std::vector<std::pair<std::string, std::string>> env,
                     const std::function<asio::awaitable<void>(const Caller&)>& body) {
        // The fake tools' folder comes first, so a script named git or gh hides the real program.
        // The rest of the test's own PATH follows, so that tools without a fake are still found.
        env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
        testing::Daemon daemon({"--mock-engine"}, nullptr,
                               testing::ChildSetup{.env = std::move(env)});
        daemon_pid = daemon.process().pid();
        // Points at a local of this function. It holds until `with_daemon` returns, so a test may
        // use it inside its body and not afterwards.
        running = &daemon;
        with_client(daemon, [&](const Caller& call) -> asio::awaitable<void> {
            // Trust comes before the body because git calls on an untrusted folder are refused.
            EXPECT_EQ(co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":true}"),
                      path + ",\"trusted\":true}");
            co_await body(call);
        });
    }

    // Runs git directly, not through the daemon, which gives the tests an independent view of the
    // repository.
    std::string git(const std::vector<std::string>& args) { return sandbox.run(repo, args); }
    // One line for each ref, with its name and object id. Equal texts before and after a call show
    // that nothing reached the remote.
    std::string remote_refs() {
        return sandbox.run(remote, {"for-each-ref", "--format=%(refname) %(objectname)"});
    }
    // Reads the number at the start of the record and stops at the line's end. It throws when the
    // file is missing its number, so the record has to be written before this is called.
    int pid_in(const std::string& name) { return std::stoi(read_text(records / name)); }

    // A pre-commit hook that leaves its pid and git's in `marker` and then waits for `release`,
    // `rounds` times 50 ms at most; when it gives up it leaves "<marker>.gave-up".
    static void holding_hook(const fs::path& repository, const fs::path& marker,
                             const fs::path& release, int rounds = 200) {
        // Single quotes keep a path with blanks together as one word in the shell script.
        const std::string m = "'" + marker.string() + "'";
        const std::string r = "'" + release.string() + "'";
        // The ids go to a temporary name that is then moved into place, so whoever sees the marker
        // finds both lines in it: the hook's own id, then its parent's, which is git. With 200
        // rounds the wait is 10 seconds at most. The last line succeeds whether or not the release
        // came, so the commit goes on once the hook ends.
        kavrel::testing::write_script(repository / ".git" / "hooks" / "pre-commit",
                                      "echo $$ > " + m + ".tmp; echo $PPID >> " + m + ".tmp; mv " +
                                          m + ".tmp " + m + "\ni=0; while [ ! -e " + r +
                                          " ] && [ $i -lt " + std::to_string(rounds) +
                                          " ]; do sleep 0.05; i=$((i+1)); done\n[ -e " + r +
                                          " ] || touch " + m + ".gave-up\n");
    }
    // A change staged in `repository`, ready to be committed.
    void stage_change(const fs::path& repository) {
        write_text(repository / "change.txt", "c\n");
        sandbox.run(repository, {"add", "change.txt"});
    }
    // The counterpart of `path` for other folders, also without the closing brace.
    static std::string params_of(const fs::path& folder) {
        return "{\"path\":" + json_text(folder.string());
    }

    // The order of these members matters: they are set up from top to bottom, and each path below
    // is built from the sandbox or from `repo`.
    kavrel::testing::GitSandbox sandbox;
    fs::path repo = sandbox.repository("repo");
    fs::path remote = sandbox.bare("remote.git");
    fs::path bin = sandbox.path() / "bin";
    fs::path records = sandbox.path() / "records";
    // The params' opening: {"path":"<repo>"
    std::string path = "{\"path\":" + json_text(repo.string());
    int daemon_pid = -1;
    testing::Daemon* running = nullptr;
};

// Waits, without holding the runtime, until `done`; false when it never is.
asio::awaitable<bool> until(std::function<bool()> done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    // Checked before the deadline, so a condition that already holds returns true without a sleep.
    // The sleep is awaited, which lets tasks on the same executor go on between two checks.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await kavrel::testing::sleep_for(std::chrono::milliseconds(10));
    }
    co_return true;
}

TEST_F(GitThroughDaemon, StatusDiffStageCommitPushAndPullRequest) {
    // Stands in for the real gh: it records its arguments and folder and prints a fixed address,
    // so the test reaches no network.
    kavrel::testing::write_recording_script(bin / "gh", records / "gh",
                                            "echo 'https://example.invalid/pr/1'\n");
    with_daemon({}, [&](const Caller& call) -> asio::awaitable<void> {
        EXPECT_EQ(co_await call("kavrel/workspace/git_status", path + "}"),
                  R"({"branch":"main","staged":[],"modified":[],"untracked":[]})");

        // README is already tracked and new.txt is not, which puts one name in each of the two
        // lists.
        write_text(repo / "README", "changed\n");
        write_text(repo / "new.txt", "n\n");
        EXPECT_EQ(co_await call("kavrel/workspace/git_status", path + "}"),
                  R"({"branch":"main","staged":[],"modified":["README"],"untracked":["new.txt"]})");
        // git's own diff first, then the new file as an addition.
        const std::string unstaged = co_await call("kavrel/workspace/git_diff", path + "}");
        // Just the first 40 characters are compared. The full texts differ, because the daemon
        // adds the new file after git's own diff, and the cut also drops the closing quote.
        EXPECT_EQ(unstaged.find("{\"diff\":" + json_text(git({"diff"})).substr(0, 40)), 0u)
            << unstaged;
        // The doubled backslashes match the two characters \n as they stand in the JSON text, not
        // real line breaks.
        EXPECT_NE(unstaged.find("+++ b/new.txt\\n@@ -0,0 +1 @@\\n+n\\n"), std::string::npos)
            << unstaged;

        EXPECT_EQ(co_await call("kavrel/workspace/stage", path + R"(,"paths":["README"]})"),
                  R"({"staged":true})");
        // Taken straight from git while README is staged. Asking for a diff changes nothing, so
        // the daemon's answer must be the same text.
        const std::string cached = git({"diff", "--cached"});
        EXPECT_EQ(co_await call("kavrel/workspace/git_diff", path + R"(,"staged":true})"),
                  "{\"diff\":" + json_text(cached) + "}");
        EXPECT_EQ(co_await call("kavrel/workspace/unstage", path + R"(,"paths":["README"]})"),
                  R"({"unstaged":true})");
        EXPECT_EQ(co_await call("kavrel/workspace/git_diff", path + R"(,"staged":true})"),
                  R"({"diff":""})");

        // Revert takes the named file back to HEAD and leaves the rest.
        EXPECT_EQ(co_await call("kavrel/workspace/revert", path + R"(,"files":["README"]})"),
                  R"({"reverted":true})");
        EXPECT_EQ(read_text(repo / "README"), "readme\n");
        // The untracked file has to survive: a revert that cleaned the whole tree would delete it.
        EXPECT_TRUE(fs::exists(repo / "new.txt"));

        // With no `paths`, the whole tree is staged. README is back at HEAD by now, so the commit
        // holds new.txt alone.
        EXPECT_EQ(co_await call("kavrel/workspace/stage", path + "}"), R"({"staged":true})");
        const std::string committed =
            co_await call("kavrel/workspace/commit", path + R"(,"message":"add new"})");
        EXPECT_NE(committed.find("add new"), std::string::npos) << committed;
        // Asks git for the subject of the newest commit, as the reply alone would not prove that a
        // commit was made.
        EXPECT_EQ(git({"log", "-1", "--format=%s"}), "add new\n");

        const std::string before = remote_refs();
        const std::string pushed = co_await call("kavrel/workspace/push", path + "}");
        EXPECT_EQ(pushed.find("{\"output\":"), 0u) << pushed;
        EXPECT_NE(remote_refs(), before);
        // Equality, not a search: main must be the single ref on the remote. Both commands end
        // their line with a break, so the texts match to the last character.
        EXPECT_EQ(remote_refs(), "refs/heads/main " + git({"rev-parse", "main"}));
        // "main:copy" pushes the local main to a remote branch called copy. The other branch stays
        // listed too, so the refs are searched this time.
        const std::string copied = co_await call(
            "kavrel/workspace/push", path + R"(,"remote":"origin","branch":"main:copy"})");
        EXPECT_EQ(copied.find("{\"output\":"), 0u) << copied;
        EXPECT_NE(remote_refs().find("refs/heads/copy " + git({"rev-parse", "main"})),
                  std::string::npos)
            << remote_refs();

        EXPECT_EQ(
            co_await call("kavrel/workspace/create_pr",
                          path + R"(,"title":"Add new","base":"main","draft":true})"),
            R"({"url":"https://example.invalid/pr/1","output":"https://example.invalid/pr/1"})");
        // The blank line after --body is an empty argument, sent because no body was given. The
        // last line is the folder gh was started in.
        EXPECT_EQ(read_text(records / "gh"),
                  "pr\ncreate\n--title\nAdd new\n--body\n\n--base\nmain\n--draft\n" +
                      repo.string() + "\n");
    });
}

TEST_F(GitThroughDaemon, Worktrees) {
    with_daemon({}, [&](const Caller& call) -> asio::awaitable<void> {
        // Cuts the line break behind the 40 digits of the commit id, so that it can be placed
        // inside the expected JSON.
        const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);
        const std::string main_tree = "{\"path\":" + json_text(repo.string()) +
                                      ",\"branch\":\"main\",\"head\":\"" + head +
                                      "\",\"is_main\":true}";
        EXPECT_EQ(co_await call("kavrel/workspace/worktree_list", path + "}"),
                  "{\"worktrees\":[" + main_tree + "]}");

        // A relative worktree path is the repository's, not the daemon's working folder.
        const std::string tree = (repo / "trees" / "feature").string();
        EXPECT_EQ(co_await call("kavrel/workspace/worktree_create",
                                path + R"(,"worktree_path":"trees/feature","branch":"feature"})"),
                  "{\"path\":" + json_text(tree) + R"(,"branch":"feature","is_main":false})");
        // The new tree starts at the same commit as main, so both entries carry the same `head`,
        // and just the first is marked as the main one.
        EXPECT_EQ(co_await call("kavrel/workspace/worktree_list", path + "}"),
                  "{\"worktrees\":[" + main_tree + ",{\"path\":" + json_text(tree) +
                      ",\"branch\":\"feature\",\"head\":\"" + head + "\",\"is_main\":false}]}");

        // The commit is made inside the worktree, so the main folder has no feature.txt until the
        // merge brings it in.
        write_text(repo / "trees" / "feature" / "feature.txt", "f\n");
        sandbox.run(repo / "trees" / "feature", {"add", "feature.txt"});
        sandbox.run(repo / "trees" / "feature", {"commit", "-q", "-m", "feature work"});
        const std::string merged =
            co_await call("kavrel/workspace/worktree_merge", path + R"(,"branch":"feature"})");
        EXPECT_EQ(merged.find("{\"output\":"), 0u) << merged;
        EXPECT_TRUE(fs::exists(repo / "feature.txt"));

        // An uncommitted change makes git refuse to remove the tree. Just the start of the error
        // is compared, as the rest is git's own wording.
        write_text(repo / "trees" / "feature" / "feature.txt", "dirty\n");
        const std::string kept = co_await call("kavrel/workspace/worktree_remove",
                                               path + R"(,"worktree_path":"trees/feature"})");
        EXPECT_EQ(kept.find("error -32603 git command failed: "), 0u) << kept;
        EXPECT_TRUE(fs::exists(tree));
        // The same call with `force` set goes through and drops the change along with the folder.
        EXPECT_EQ(co_await call("kavrel/workspace/worktree_remove",
                                path + R"(,"worktree_path":"trees/feature","force":true})"),
                  R"({"removed":true})");
        EXPECT_FALSE(fs::exists(tree));
    });
}

TEST_F(GitThroughDaemon, ArgumentRefusalsReachTheClientAsInvalidParams) {
    // An unstaged change laid out beforehand: a revert or a stage that ran in spite of its bad
    // arguments would show in the file or in git's status.
    write_text(repo / "README", "changed\n");
    // Several rows put a good argument beside a bad one. README is a valid path, but the empty one
    // next to it must have the entire call refused, not just that path.
    const struct {
        const char* method;
        const char* params;  // after {"path":"<repo>"
        const char* message;
    } refusals[] = {
        {"stage", R"(,"paths":["README",""]})",
         "stage path must be non-empty and contain no NUL bytes"},
        {"unstage", R"(,"paths":["../x"]})", "unstage path contains forbidden path segment: ../x"},
        {"revert", R"(})", "revert requires explicit path(s)"},
        {"revert", R"(,"files":[".git/config"]})",
         "revert path must not target .git metadata: .git/config"},
        {"revert", R"(,"files":["-f"]})", "revert path must not start with '-': -f"},
        {"commit", R"(,"message":"a\u0000b"})", "commit message must not contain NUL bytes"},
        {"push", R"(,"branch":"main"})", "push branch requires an explicit remote"},
        {"push", R"(,"remote":"-o"})", "remote must not start with '-': -o"},
        {"push", R"(,"remote":"origin","branch":"a:b:c"})", "invalid git refspec: a:b:c"},
        {"push", R"(,"remote":"origin","branch":"main:bad..name"})",
         "invalid git branch name: bad..name"},
        {"create_pr", R"(,"title":" "})", "PR title must be non-empty and contain no NUL bytes"},
        {"create_pr", R"(,"title":"t","base":"-x"})", "base must not start with '-': -x"},
        {"worktree_create", R"(,"worktree_path":"-wt","branch":"b"})",
         "worktree_path must not start with '-': -wt"},
        {"worktree_create", R"(,"worktree_path":"wt","branch":"a..b"})",
         "invalid git branch name: a..b"},
        {"worktree_create", R"(,"branch":"b"})", "missing string parameter 'worktree_path'"},
        {"worktree_remove", R"(,"worktree_path":"--force"})",
         "worktree_path must not start with '-': --force"},
        {"worktree_merge", R"(,"branch":"-x"})", "branch must not start with '-': -x"},
    };
    with_daemon({}, [&](const Caller& call) -> asio::awaitable<void> {
        // Remembered so that the refused pushes can be shown to have left the remote as it was.
        const std::string refs = remote_refs();
        for (const auto& c : refusals) {
            EXPECT_EQ(co_await call(std::string("kavrel/workspace/") + c.method, path + c.params),
                      std::string("error -32602 ") + c.message)
                << c.method << " " << c.params;
        }
        EXPECT_EQ(remote_refs(), refs) << "nothing was pushed";
        EXPECT_EQ(read_text(repo / "README"), "changed\n") << "nothing was reverted";
        EXPECT_FALSE(fs::exists(repo / "wt"));
        // A blank and then M means changed in the folder but not in the index. Had README been
        // staged, the M would stand in the first column.
        EXPECT_EQ(git({"status", "--porcelain"}), " M README\n") << "nothing was staged";
    });
}

TEST_F(GitThroughDaemon, AHungGitIsAnsweredAsATimeOutAndLeavesNoProcess) {
    // Starts a child that holds git's pipes, then waits for it.
    kavrel::testing::write_script(bin / "git",
                                  "sleep 1000 &\n"
                                  "echo $! > '" +
                                      (records / "child.pid").string() +
                                      "'\n"
                                      "echo $$ > '" +
                                      (records / "git.pid").string() +
                                      "'\n"
                                      "wait\n");
    with_daemon(
        {{"KAVREL_GIT_TIMEOUT_MS", "300"}}, [&](const Caller& call) -> asio::awaitable<void> {
            EXPECT_EQ(co_await call("kavrel/workspace/git_status", path + "}"),
                      R"(error -32603 git command timed out after 300ms {"reason":"git_timeout"})");
            // The script wrote both ids before it began to wait. The child has to end as well,
            // although the daemon did not start it itself.
            EXPECT_TRUE(kavrel::testing::wait_until_ended(pid_in("child.pid")))
                << "the child holding git's pipes";
            EXPECT_TRUE(kavrel::testing::wait_until_ended(pid_in("git.pid")));
            // An ended process stays its parent's child until it is reaped, so an empty list says
            // more than the two checks above. Reaping may come shortly after the reply, hence the
            // repeated look.
            EXPECT_TRUE(testing::eventually([&] {
                return kavrel::testing::children_of(daemon_pid).empty();
            })) << "git reaped by the daemon";
        });
}

TEST_F(GitThroughDaemon, CommitsWaitingOnSlowHooksHoldUpNoOtherRequest) {
    const fs::path release = records / "release";
    std::vector<fs::path> slow;
    // Five repositories, so that no commit waits for another's. Each hook has its own marker, but
    // they share one release file, which lets a single write end them together.
    for (int i = 0; i < 5; ++i) {
        slow.push_back(sandbox.repository("slow" + std::to_string(i)));
        stage_change(slow.back());
        holding_hook(slow.back(), records / ("hook" + std::to_string(i)), release);
    }
    with_daemon({}, [&](const Caller& call) -> asio::awaitable<void> {
        // `with_daemon` grants trust just to `repo`, so these folders need their own grant before
        // they can commit.
        for (const fs::path& folder : slow) {
            EXPECT_EQ(co_await call("kavrel/workspace/trust_set",
                                    params_of(folder) + ",\"trusted\":true}"),
                      params_of(folder) + ",\"trusted\":true}");
        }
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle<std::string>> commits;
        for (const fs::path& folder : slow) {
            commits.push_back(runtime::spawn_task(
                executor,
                call("kavrel/workspace/commit", params_of(folder) + R"(,"message":"slow"})"),
                "commit"));
        }
        // No hook can be released yet, so once the five markers exist the five commits are under
        // way together. Run one after another, the second would not start until the first hook
        // gave up.
        const bool all_hooks_run = co_await until([&] {
            for (int i = 0; i < 5; ++i) {
                if (!fs::exists(records / ("hook" + std::to_string(i)))) return false;
            }
            return true;
        });
        EXPECT_TRUE(all_hooks_run) << "the five commits run at once";

        // Configuration, file work, trust and git in another repository answer meanwhile.
        const struct {
            const char* method;
            std::string params;
            std::string reply_start;
        } others[] = {
            {"kavrel/config/get", "null", "{"},
            {"kavrel/workspace/list_files", path + "}", R"({"files":["README"]})"},
            {"kavrel/workspace/trust_status", path + "}", path + ",\"trusted\":true}"},
            {"kavrel/workspace/list", "{}", R"({"workspaces":[)"},
            {"kavrel/workspace/git_status", path + "}", R"({"branch":"main",)"},
        };
        // Asked one at a time, with just the opening of each reply compared. A request stuck
        // behind a commit would be answered after that commit had ended.
        for (const auto& other : others) {
            const std::string reply = co_await call(other.method, other.params);
            EXPECT_EQ(reply.find(other.reply_start), 0u) << other.method << ": " << reply;
        }
        // This is what proves the point: the replies above came in while the five commits were
        // still waiting.
        for (const auto& commit : commits) {
            EXPECT_FALSE(commit.is_finished()) << "a commit ended before the others answered";
        }
        // The hooks test just whether the file exists, so an empty one releases them.
        write_text(release, "");
        for (auto& commit : commits) {
            auto committed = co_await commit.join();
            EXPECT_TRUE(committed.ok() && committed->find("slow") != std::string::npos)
                << (committed.ok() ? *committed : committed.error().message);
        }
    });
}

TEST_F(GitThroughDaemon, ATrustedSubFolderWaitsForGitInItsRepository) {
    const fs::path sub = repo / "sub";
    write_text(sub / "file.txt", "f\n");
    stage_change(repo);
    // Released by nobody: the commit ends when the hook gives up, a second later.
    holding_hook(repo, records / "hook", records / "never", 20);
    with_daemon({}, [&](const Caller& call) -> asio::awaitable<void> {
        // The sub-folder gets a grant of its own and is named by its own path, so the daemon has
        // to find out that both paths share one repository.
        EXPECT_EQ(
            co_await call("kavrel/workspace/trust_set", params_of(sub) + ",\"trusted\":true}"),
            params_of(sub) + ",\"trusted\":true}");
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto commit = runtime::spawn_task(
            executor, call("kavrel/workspace/commit", path + R"(,"message":"first"})"), "commit");
        // Holds the status request back until the commit is inside its hook; sent earlier, it
        // could run first and prove nothing.
        EXPECT_TRUE(co_await until([&] { return fs::exists(records / "hook"); }));
        const std::string status =
            co_await call("kavrel/workspace/git_status", params_of(sub) + "}");
        // Read right after the status reply: the commit has to be over by then, since the two
        // requests must not run git in one repository at the same time.
        EXPECT_TRUE(commit.is_finished()) << "git ran in the sub-folder while the commit's did";
        EXPECT_EQ(status.find(R"({"branch":"main",)"), 0u) << status;
        auto committed = co_await commit.join();
        EXPECT_TRUE(committed.ok() && committed->find("first") != std::string::npos)
            << (committed.ok() ? *committed : committed.error().message);
    });
}

TEST_F(GitThroughDaemon, RepositoryVariablesOfTheDaemonsEnvironmentReachNoGit) {
    // As when the daemon is started from a hook of another repository.
    const fs::path other = sandbox.repository("other");
    // Another branch name tells the repositories apart. A git that followed the variables below
    // would report "elsewhere" and not "main".
    sandbox.run(other, {"checkout", "-q", "-b", "elsewhere"});
    const std::string other_git = (other / ".git").string();
    // Git obeys such variables ahead of the folder it is started in, so if they were passed on,
    // each call would act on the other repository.
    std::vector<std::pair<std::string, std::string>> env = {
        {"GIT_DIR", other_git},
        {"GIT_WORK_TREE", other.string()},
        {"GIT_INDEX_FILE", other_git + "/index"},
        {"GIT_OBJECT_DIRECTORY", other_git + "/objects"},
        {"GIT_COMMON_DIR", other_git},
        {"GIT_NAMESPACE", "elsewhere"},
        {"GIT_CEILING_DIRECTORIES", repo.parent_path().string()},
    };
    write_text(repo / "README", "changed\n");
    with_daemon(env, [&](const Caller& call) -> asio::awaitable<void> {
        EXPECT_EQ(co_await call("kavrel/workspace/git_status", path + "}"),
                  R"({"branch":"main","staged":[],"modified":["README"],"untracked":[]})");
        // Status just reads. Staging also writes to an index, which is where a leftover
        // GIT_INDEX_FILE would do damage.
        EXPECT_EQ(co_await call("kavrel/workspace/stage", path + R"(,"paths":["README"]})"),
                  R"({"staged":true})");
    });
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "README\n");
    // The other index has to stay empty, which shows that the stage went to the right repository
    // and not to both.
    EXPECT_EQ(sandbox.run(other, {"diff", "--cached", "--name-only"}), "");
}

TEST_F(GitThroughDaemon, AGitWaitingOnItsHookEndsWithTheDaemon) {
    const struct {
        const char* name;
        int signal;
        bool hook_ends;  // the whole group goes only when the daemon can still end it
    } ways[] = {
        {"ctrl-c", SIGINT, true},
        {"killed", SIGKILL, false},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // A marker for each way, so that the second round does not take the first one's file for
        // its own hook.
        const fs::path marker = records / (std::string("hook-") + way.name);
        stage_change(repo);
        // "never" is not written by anyone, so the hook would wait its full 10 seconds unless it
        // is ended.
        holding_hook(repo, marker, records / "never");
        int exit_code = -1;
        with_daemon({}, [&](const Caller& call) -> asio::awaitable<void> {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            auto commit = runtime::spawn_task(
                executor, call("kavrel/workspace/commit", path + R"(,"message":"never"})"),
                "commit");
            // The signal must find git inside the hook, so it is sent after the marker has
            // appeared.
            EXPECT_TRUE(co_await until([&] { return fs::exists(marker); }));
            running->process().send_signal(way.signal);
            (void)co_await commit.join();
            // Read here because `running` does not outlast the body. A daemon that did not exit
            // gives -1, which matches neither expected code.
            exit_code = running->process().wait_exit().value_or(-1);
        });
        // A process ended by a signal is reported as 128 plus its number, so 137 for SIGKILL. On
        // ctrl-c the daemon must leave in an orderly way, with 0.
        EXPECT_EQ(exit_code, way.signal == SIGKILL ? 128 + SIGKILL : 0);
        const std::string pids = read_text(marker);
        // The marker has two lines. The first number is the hook, as the conversion stops at the
        // line break, and what follows the break is git.
        const int hook = std::stoi(pids);
        const int git_pid = std::stoi(pids.substr(pids.find('\n') + 1));
        EXPECT_TRUE(kavrel::testing::wait_until_ended(git_pid));
        // Neither the daemon's exit nor git's end waited for the hook to give up.
        if (way.hook_ends) {
            EXPECT_TRUE(kavrel::testing::wait_until_ended(hook));
        }
        // This file appears when a hook has sat out its whole wait, so finding it would mean that
        // the ends seen above were just the time running out.
        EXPECT_FALSE(fs::exists(marker.string() + ".gave-up")) << "git outlived the daemon";
        ::kill(hook, SIGKILL);
        // Empties the index again, so that the next round stages and commits the same change from
        // the same start.
        sandbox.run(repo, {"reset", "-q"});
    }
}

TEST_F(GitThroughDaemon, AGitTheDaemonEndsLeavesTheIndexUnlocked) {
    // A clean filter that hangs, as a slow one does: git holds .git/index.lock while it waits.
    // Killed outright, git could not remove the lock, and every later stage, unstage, revert or
    // commit (and the user's own git) would fail until someone deleted it.
    const fs::path filter = records / "filter";
    const std::string f = "'" + filter.string() + "'";
    // Kept inside .git, so the attribute applies to *.dat files without adding a file of its own
    // to the folder.
    write_text(repo / ".git/info/attributes", "*.dat filter=slow\n");
    // `exec` replaces the shell by the sleep under the same process id, so the id on file is that
    // of the process that really hangs. The move makes it appear complete.
    git({"config", "filter.slow.clean",
         "echo $$ > " + f + ".tmp && mv " + f + ".tmp " + f + " && exec sleep 20"});
    const fs::path lock = repo / ".git/index.lock";
    enum class Cut { time_limit, ctrl_c, drain, kill };
    const struct {
        const char* name;
        Cut cut;
    } ways[] = {
        {"time limit", Cut::time_limit},
        {"ctrl-c", Cut::ctrl_c},
        {"drain and restart", Cut::drain},
        // git is told by the death signal; its filter, a grandchild, is out of the daemon's reach.
        {"killed", Cut::kill},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // The id left by the previous round would satisfy the wait below before this round's
        // filter had started.
        fs::remove(filter);
        write_text(repo / "a.dat", way.name);
        std::vector<std::pair<std::string, std::string>> env;
        // Just this row is cut by the clock. The limit of 2 seconds leaves git time to reach its
        // filter first.
        if (way.cut == Cut::time_limit) env.emplace_back("KAVREL_GIT_TIMEOUT_MS", "2000");
        with_daemon(env, [&](const Caller& call) -> asio::awaitable<void> {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            // Run as a task, because the call stays open while the filter hangs and the test has
            // to act in the meantime.
            auto stage = runtime::spawn_task(
                executor, call("kavrel/workspace/stage", path + R"(,"paths":["a.dat"]})"), "stage");
            EXPECT_TRUE(co_await until([&] { return fs::exists(filter); }));
            // Without this check, a git that had not taken the lock yet would pass the later test
            // for nothing.
            EXPECT_TRUE(fs::exists(lock)) << "git holds the lock while the filter runs";
            switch (way.cut) {
                // Nothing to send: the daemon's own limit ends git while the test waits for the
                // reply.
                case Cut::time_limit:
                    break;
                case Cut::ctrl_c:
                    running->process().send_signal(SIGINT);
                    break;
                case Cut::drain: {
                    // Sent over the same client while the stage call is still open, so the drain
                    // has to deal with a git that would not end soon by itself.
                    const std::string drained =
                        co_await call("kavrel/daemon/drain_and_restart", "{}");
                    EXPECT_NE(drained.find("\"drained\":true"), std::string::npos) << drained;
                    break;
                }
                case Cut::kill:
                    running->process().send_signal(SIGKILL);
                    break;
            }
            auto staged = co_await stage.join();
            if (way.cut == Cut::time_limit) {
                EXPECT_TRUE(staged.ok());
                // The limit is shown in seconds here, "2s" for 2000 ms, where 300 ms is shown as
                // "300ms". The daemon is still up in this row, so the client gets a full answer.
                EXPECT_EQ(
                    staged.ok() ? *staged : "",
                    R"(error -32603 git command timed out after 2s {"reason":"git_timeout"})");
            } else {
                // In the other rows the daemon goes away, so what the stage call returned is not
                // judged, just that the daemon really ended.
                EXPECT_TRUE(running->process().wait_exit().has_value());
            }
        });
        // Git removes the lock itself on its way out, which may be a moment after the daemon has
        // gone, so the look is repeated.
        EXPECT_TRUE(testing::eventually([&] { return !fs::exists(lock); }))
            << "index.lock left behind";
        fs::remove(lock);  // so that each way is judged on its own
        const int filter_pid = std::stoi(read_text(filter));
        // The killed daemon could not end the filter, so the test does it here. In the other rows
        // the filter has to have ended without help.
        if (way.cut == Cut::kill) ::kill(filter_pid, SIGKILL);
        EXPECT_TRUE(kavrel::testing::wait_until_ended(filter_pid));
        git({"add", "README"});  // the user's own git takes the lock
    }
}

}  // namespace
}  // namespace kavrel::daemon
