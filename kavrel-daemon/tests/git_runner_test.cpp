// How git is run: its environment and streams, its failures, the time limit that kills it with
// everything it started, and one git at a time per repository. A stand-in git first on PATH
// plays the parts a real one cannot be made to play.

#include "workspace/git_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/task.h"
#include "support/coroutines.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "workspace/git_operations.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavrel::testing::read_text;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::TestRuntime;
using kavrel::testing::write_script;

// Scripts go into bin, what they record goes into scratch, and repo is the folder git is run for.
// Members are destroyed in reverse order, so env goes before the folders its variables name, and
// rt goes last.
class GitRunnerTest : public ::testing::Test {
  protected:
    // bin comes first so that its git wins the lookup. The old PATH stays behind it because the
    // scripts still need tools such as sleep and cat.
    GitRunnerTest() {
        env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
        env.set("FAKE_GIT_DIR", scratch.path().string());
    }
    // A later call replaces the script, so one test can play several gits in turn.
    void fake_git(const std::string& body) { write_script(bin / "git", body); }
    // EXPECT is used because ASSERT cannot return from a function that yields a value. Waiting for
    // the file first covers a script that has not written its pid yet.
    int pid_in(const std::string& name) {
        EXPECT_TRUE(kavrel::testing::wait_for_file(scratch / name)) << name;
        return std::stoi(read_text(scratch / name));
    }
    template <class T>
    T run(asio::awaitable<T> body) {
        return rt.run(std::move(body));
    }
    std::string root() const { return repo.path().string(); }

    TestRuntime rt{4};
    TempDir bin;
    TempDir scratch;
    TempDir repo;
    ScopedEnv env;
};

TEST_F(GitRunnerTest, EnvironmentStreamsAndFolder) {
    // Each argument is printed with a bar after it, so splitting "a b" or expanding "*" would show
    // in argv. cat returns only at end of input, so an open standard input would hold the script
    // until the time limit.
    fake_git(
        "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$FAKE_GIT_DIR/argv\"\n"
        "pwd > \"$FAKE_GIT_DIR/cwd\"\n"
        "env > \"$FAKE_GIT_DIR/env\"\n"
        "cat > \"$FAKE_GIT_DIR/stdin\"\n"
        "printf 'out\\377\\n'\n"
        "echo ignored >&2\n");
    // Variables that would send git to another repository than its working folder's.
    const char* locators[] = {"GIT_DIR",
                              "GIT_WORK_TREE",
                              "GIT_INDEX_FILE",
                              "GIT_OBJECT_DIRECTORY",
                              "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                              "GIT_COMMON_DIR",
                              "GIT_NAMESPACE",
                              "GIT_CEILING_DIRECTORIES"};
    // These are set in the test's own process, where a child would inherit them unless the runner
    // takes them out.
    for (const char* name : locators) env.set(name, "/elsewhere");
    GitRunner runner(60s);
    std::vector<std::string> args{"status", "a b", "--", "*"};
    auto r = run(runner.git(root(), args));
    ASSERT_TRUE(r) << r.error().display();
    // The single byte 0xFF comes back as the three bytes of U+FFFD. The text written to standard
    // error is not part of a successful result.
    EXPECT_EQ(*r, "out\xEF\xBF\xBD\n") << "invalid UTF-8 replaced, nothing trimmed";
    EXPECT_EQ(read_text(scratch / "argv"), "status|a b|--|*|");
    EXPECT_EQ(read_text(scratch / "cwd"), root() + "\n");
    EXPECT_EQ(read_text(scratch / "stdin"), "") << "standard input is the null device";
    const std::string environment = read_text(scratch / "env");
    // The newlines on both sides demand a whole line, so a longer value that merely starts the
    // same way does not match.
    for (const char* line : {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0",
                             "GCM_INTERACTIVE=never", "GIT_LITERAL_PATHSPECS=1"}) {
        EXPECT_NE(environment.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    // The added leading newline lets the search see the first line too. Without it, a variable
    // that was left in and printed first would go unnoticed.
    for (const char* name : locators) {
        EXPECT_EQ(("\n" + environment).find(std::string("\n") + name + "="), std::string::npos)
            << name;
    }
}

// Text on standard error, trimmed at both ends, becomes the reason. When there is none, the
// message falls back to the argument list with the exit code, or with the signal when the script
// kills itself through $$.
TEST_F(GitRunnerTest, FailureTexts) {
    const struct {
        std::string script;
        std::string failure;
    } cases[] = {
        {"exit 128\n",
         "git command failed: git [\"status\", \"--porcelain=v1\", \"-b\"] exited with exit code: "
         "128"},
        {"echo '  fatal: broken\n' >&2\nexit 1\n", "git command failed: fatal: broken"},
        {"kill -9 $$\n",
         "git command failed: git [\"status\", \"--porcelain=v1\", \"-b\"] exited with signal: 9"},
    };
    GitOperations ops(GitSettings{repo.path(), 60s, rt.pool()});
    for (const auto& c : cases) {
        fake_git(c.script);
        auto r = run(ops.status(root()));
        ASSERT_FALSE(r) << c.script;
        EXPECT_EQ(r.error().kind, WorkspaceError::Kind::git_failed);
        EXPECT_EQ(r.error().display(), c.failure);
    }
    // The expected text is a raw string, so the newline in the last argument must appear as a
    // backslash and an n, keeping the message on one line.
    EXPECT_EQ(argument_list_text({"a\"b", "c\\d", "e\nf"}), R"(["a\"b", "c\\d", "e\nf"])");
}

TEST_F(GitRunnerTest, MissingGitIsAnIoError) {
    // bin is empty here, since this test writes no script, so the lookup finds no git at all. That
    // is reported as an io error, not as git_failed, because no command ever ran.
    env.set("PATH", bin.path().string());
    GitOperations ops(GitSettings{repo.path(), 60s, rt.pool()});
    auto r = run(ops.status(root()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WorkspaceError::io("No such file or directory"));
}

TEST_F(GitRunnerTest, AHungGitIsKilledWithWhatItStarted) {
    // $! is the pid of the background sleep and $$ that of the script. The sleep inherits the
    // output pipes, so killing the script alone would leave them open, and wait keeps the script
    // running until it is killed.
    fake_git(
        "sleep 1000 &\n"
        "echo $! > \"$FAKE_GIT_DIR/child.pid\"\n"
        "echo $$ > \"$FAKE_GIT_DIR/git.pid\"\n"
        "wait\n");
    // The sleep lasts far longer than 300ms, so only the time limit can end this call.
    GitOperations ops(GitSettings{repo.path(), 300ms, rt.pool()});
    auto r = run(ops.status(root()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WorkspaceError::timed_out(300ms));
    EXPECT_EQ(r.error().display(), "git command timed out after 300ms");
    const int git = pid_in("git.pid");
    const int child = pid_in("child.pid");
    // The sleep was started by the script, not by this process, so it only has to end. git is a
    // direct child and must also be reaped, or it would remain as a zombie.
    EXPECT_TRUE(kavrel::testing::wait_until_ended(child)) << "the child holding git's pipes";
    EXPECT_TRUE(kavrel::testing::gone_and_reaped(git));
    EXPECT_TRUE(kavrel::testing::own_children().empty());
}

TEST_F(GitRunnerTest, AHelperLeftBehindDoesNotHoldTheCall) {
    // git has exited; a helper it started still holds the output pipe.
    fake_git(
        "sleep 1000 &\n"
        "echo $! > \"$FAKE_GIT_DIR/child.pid\"\n"
        "echo '## main'\n");
    // The limit is deliberately long: a call that waited for the pipe to close would run into it
    // instead of returning the branch.
    GitOperations ops(GitSettings{repo.path(), 60s, rt.pool()});
    const auto started = std::chrono::steady_clock::now();
    auto r = run(ops.status(root()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->branch, "main");
    // Half the limit leaves room for a slow machine and still tells a prompt return from one that
    // waited out the 60s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // A successful call must not leave the helper running either.
    EXPECT_TRUE(kavrel::testing::wait_until_ended(pid_in("child.pid")));
}

TEST_F(GitRunnerTest, OneGitAtATimePerRepository) {
    // rev-parse is answered with the working folder and exits before the log is touched, so only
    // the status command itself is recorded. The pause between start and end gives an overlapping
    // run time to show.
    fake_git(
        "[ \"$1\" = rev-parse ] && { pwd; exit 0; }\n"
        "echo start >> \"$FAKE_GIT_DIR/log\"\n"
        "sleep 0.2\n"
        "echo end >> \"$FAKE_GIT_DIR/log\"\n");
    GitOperations ops(GitSettings{repo.path(), 60s, rt.pool()});
    // The captures live in the lambda object, not in the coroutine, so both has to stay alive
    // until run returns.
    auto both = [&]() -> asio::awaitable<void> {
        // Both tasks are spawned before either is joined, so they really compete. Awaiting the two
        // status calls in turn would put them in order without any help from ops.
        auto first = runtime::spawn_task(rt.executor(), ops.status(root()), "first");
        auto second = runtime::spawn_task(rt.executor(), ops.status(root()), "second");
        auto a = co_await first.join();
        auto b = co_await second.join();
        // The first check is on the joined task, the second on the status result inside it.
        EXPECT_TRUE(a && *a);
        EXPECT_TRUE(b && *b);
    };
    run(both());
    // Two gits running at once would log start twice in a row.
    EXPECT_EQ(read_text(scratch / "log"), "start\nend\nstart\nend\n");
}

}  // namespace
}  // namespace kavrel::daemon
