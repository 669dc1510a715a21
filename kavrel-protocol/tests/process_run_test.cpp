// Both ways of running a command to its end: blocking a thread, and from a coroutine.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "platform/process.h"
#include "platform/process_async.h"
#include "support/coroutines.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

using namespace std::chrono_literals;
using kavrel::testing::TempDir;
using Outcome = Result<CommandOutput, ProcessError>;

struct Runner {
    const char* name;
    std::function<Outcome(const Command&, std::chrono::milliseconds)> run;
};

Outcome run_in_coroutine(const Command& command, std::chrono::milliseconds limit) {
    // One thread: the run must not need another while the child runs.
    kavrel::testing::TestRuntime rt(1);
    return rt.run(async_run_with_timeout(command, limit));
}

class ProcessRun : public ::testing::TestWithParam<Runner> {
  protected:
    Outcome run_with_timeout(const Command& command, std::chrono::milliseconds limit) {
        return GetParam().run(command, limit);
    }
};

Command shell(const std::string& script) {
    Command c("/bin/sh");
    c.args({"-c", script});
    return c;
}

TEST_P(ProcessRun, CollectsBothStreamsAndTheStatus) {
    struct Case {
        const char* name;
        std::string script;
        std::string out;
        std::string err;
        int code;
    };
    const std::vector<Case> cases = {
        {"both streams and a code", "printf out; printf err >&2; exit 4", "out", "err", 4},
        {"nothing written", "true", "", "", 0},
        {"bytes, not text", "printf '\\377\\000x\\r\\n'", std::string("\xff\0x\r\n", 5), "", 0},
        // Standard error fills up first: a reader that drains standard output to its end
        // before looking at standard error would wait forever.
        {"large, error stream first",
         "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero | tr '\\0' o",
         std::string(5000000, 'o'), std::string(3000000, 'e'), 0},
        {"large, interleaved",
         "i=0; while [ $i -lt 2000 ]; do echo oooooooooooooooooooooooooooooooooooooooo; "
         "echo eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee >&2; i=$((i+1)); done",
         [] {
             std::string s;
             for (int i = 0; i < 2000; ++i) s += std::string(40, 'o') + "\n";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 2000; ++i) s += std::string(40, 'e') + "\n";
             return s;
         }(),
         0},
    };
    for (const auto& tc : cases) {
        auto r = run_with_timeout(shell(tc.script), 60s);
        ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
        EXPECT_EQ(r->out.size(), tc.out.size()) << tc.name;
        EXPECT_TRUE(r->out == tc.out) << tc.name;
        EXPECT_EQ(r->err.size(), tc.err.size()) << tc.name;
        EXPECT_TRUE(r->err == tc.err) << tc.name;
        EXPECT_EQ(r->status.code(), tc.code) << tc.name;
    }
}

TEST_P(ProcessRun, KeepsTheCommandsSurroundings) {
    TempDir dir;
    Command c = shell("pwd -P; echo \"$KAVREL_PR_VAR\"");
    c.working_folder(dir.path()).env("KAVREL_PR_VAR", "set");
    auto r = run_with_timeout(c, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, kavrel::testing::canonical_text(dir.path()) + "\nset\n");
}

TEST_P(ProcessRun, APipedInputEndsAtOnce) {
    auto r = run_with_timeout(Command("cat").standard_input(Stdio::pipe), 60s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, "");
}

TEST_P(ProcessRun, TimeOutKillsTheGroup) {
    TempDir dir;
    const auto pid_file = dir / "grandchild";
    // Output written before the limit does not turn a time-out into a result.
    auto r = run_with_timeout(
        shell("echo started; sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure, ProcessFailure::timed_out);
    EXPECT_EQ(r.error().message(), "timed out");
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    const int grandchild = std::stoi(kavrel::testing::read_text(pid_file));
    EXPECT_TRUE(kavrel::testing::wait_until_ended(grandchild));
    EXPECT_TRUE(kavrel::testing::own_children().empty());
}

TEST_P(ProcessRun, TimeOutAsksTheGroupToEndBeforeItKillsIt) {
    // git removes its lock files when it is asked to end (SIGTERM); a SIGKILL leaves them.
    const struct {
        const char* name;
        std::string trap;         // what the shell and its child do on SIGTERM
        const char* left_behind;  // what the shell's trap wrote, "" for nothing
    } cases[] = {
        {"cleans up when asked", "trap 'echo cleaned > \"$0.trap\"; exit 1' TERM", "cleaned\n"},
        {"ignores the request", "trap '' TERM", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid_file = dir / c.name;
        std::filesystem::remove(pid_file);
        // The background sleep inherits the ignored signal, so only the kill ends it.
        auto r = run_with_timeout(
            shell(c.trap + "; sleep 1000 & echo $! > '" + pid_file.string() + "'; wait")
                .args({pid_file.string()}),
            1s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().failure, ProcessFailure::timed_out);
        ASSERT_TRUE(kavrel::testing::wait_for_file(pid_file));
        EXPECT_TRUE(
            kavrel::testing::wait_until_ended(std::stoi(kavrel::testing::read_text(pid_file))));
        EXPECT_EQ(kavrel::testing::read_text_if_any(pid_file.string() + ".trap").value_or(""),
                  c.left_behind);
        EXPECT_TRUE(kavrel::testing::own_children().empty());
    }
}

TEST_P(ProcessRun, StragglersDoNotHoldTheResultBack) {
    // The background sleep keeps both pipes open long after the shell has exited.
    auto r = run_with_timeout(shell("sleep 1000 & echo $!; echo done >&2"), 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->err, "done\n");
    const int straggler = std::stoi(r->out);
    EXPECT_TRUE(kavrel::testing::wait_until_ended(straggler)) << "straggler outlived the run";
}

TEST_P(ProcessRun, StartFailuresAreReportedAsSuch) {
    auto r = run_with_timeout(Command("kavrel-no-such-program-x"), 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure, ProcessFailure::program_not_found);
    EXPECT_EQ(r.error().message(), "No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Runners, ProcessRun,
                         ::testing::Values(Runner{"blocking", platform::run_with_timeout},
                                           Runner{"coroutine", run_in_coroutine}),
                         [](const ::testing::TestParamInfo<Runner>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kavrel::platform
