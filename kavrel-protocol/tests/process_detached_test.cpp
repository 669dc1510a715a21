#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "platform/process.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

using kavrel::testing::TempDir;

// Starts a detached shell that reports its pid through a file and then keeps running as a
// sleep; returns that pid, or 0.
int start_reporter(const TempDir& dir, Command c = Command("/bin/sh")) {
    const auto report = dir / "pid";
    c.args({"-c", "echo $$ > '" + report.string() + ".tmp'; mv '" + report.string() + ".tmp' '" +
                      report.string() + "'; exec sleep 1000"});
    auto r = spawn_detached(c);
    if (!r) {
        ADD_FAILURE() << r.error().message();
        return 0;
    }
    if (!kavrel::testing::wait_for_file(report)) return 0;
    return std::stoi(kavrel::testing::read_text(report));
}

TEST(ProcessDetached, RunsOutsideOurTreeAndLeavesNoZombie) {
    ignore_sigpipe();
    TempDir dir;
    const int pid = start_reporter(dir, Command("/bin/sh").standard_output(Stdio::pipe));
    ASSERT_GT(pid, 0);
    auto stat = kavrel::testing::proc_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->ppid, ::getpid());
    EXPECT_NE(stat->session, ::getsid(0));
    EXPECT_NE(stat->pgrp, ::getpgid(0));
    for (int child : kavrel::testing::own_children()) {
        auto s = kavrel::testing::proc_stat(child);
        EXPECT_FALSE(s && s->state == 'Z') << "zombie child " << child;
    }
    EXPECT_TRUE(kavrel::testing::own_children().empty());

    // Waiting on the sleep after its exec, so the shell's own descriptors are gone. The kernel
    // renames the process a moment before it closes the close-on-exec descriptors, so the name
    // alone can come early; a descriptor that leaked stays for the whole wait.
    const std::vector<int> standard{0, 1, 2};
    std::vector<int> open;
    for (int i = 0; i < 1000; ++i) {
        open = kavrel::testing::open_descriptors(pid);
        if (kavrel::testing::proc_field(pid, "Name") == "sleep" && open == standard) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(open, standard);
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(kavrel::testing::descriptor_target(pid, fd), "/dev/null") << fd;
    }
    EXPECT_EQ(kavrel::testing::proc_field(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(kavrel::testing::proc_field(pid, "SigBlk"), "0000000000000000");
    ::kill(pid, SIGKILL);
}

TEST(ProcessDetached, HonoursFolderAndEnvironment) {
    TempDir dir;
    std::filesystem::create_directories(dir / "work");
    const auto report = dir / "report";
    Command c("/bin/sh");
    c.args({"-c", "{ pwd -P; echo \"$KAVREL_PD_VAR\"; } > '" + report.string() + ".tmp'; mv '" +
                      report.string() + ".tmp' '" + report.string() + "'"})
        .working_folder(dir / "work")
        .env("KAVREL_PD_VAR", "given");
    ASSERT_TRUE(spawn_detached(c));
    ASSERT_TRUE(kavrel::testing::wait_for_file(report));
    EXPECT_EQ(kavrel::testing::read_text(report),
              kavrel::testing::canonical_text(dir / "work") + "\ngiven\n");
}

TEST(ProcessDetached, StartFailuresAreReported) {
    TempDir dir;
    kavrel::testing::write_text(dir / "plain-file", "not a program");
    struct Case {
        const char* name;
        Command command;
        ProcessFailure failure;
        int err;
    };
    Command bad_folder("/bin/true");
    bad_folder.working_folder(dir / "missing");
    const std::vector<Case> cases = {
        {"missing on PATH", Command("kavrel-no-such-program-x"), ProcessFailure::program_not_found,
         ENOENT},
        // These two are found only by the exec itself, in the detached process.
        {"missing at a path", Command((dir / "nowhere").string()),
         ProcessFailure::program_not_found, ENOENT},
        {"not executable", Command((dir / "plain-file").string()), ProcessFailure::start, EACCES},
        {"missing working folder", bad_folder, ProcessFailure::working_folder, ENOENT},
    };
    for (const auto& tc : cases) {
        auto r = spawn_detached(tc.command);
        ASSERT_FALSE(r) << tc.name;
        EXPECT_EQ(r.error().failure, tc.failure) << tc.name;
        EXPECT_EQ(r.error().code.value(), tc.err) << tc.name;
        EXPECT_EQ(r.error().message(), std::strerror(tc.err)) << tc.name;
    }
    EXPECT_TRUE(kavrel::testing::own_children().empty());
}

}  // namespace
}  // namespace kavrel::platform
