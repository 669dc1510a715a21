/*
 * Starts real child processes with spawn() and judges them from outside: by what they print, how
 * they end and what /proc shows of them. A test sets up a Command, gets a Child from it, takes the
 * pipe ends out and, where there is output, reads it before it waits, since a child stuck on a
 * full pipe never exits. Child is the single owner of its process: dropping it kills the process
 * group and reaps the child, so a handle has to live as long as its process is needed. Tests about
 * the death of a parent fork a copy of this process, kill that copy and learn about its children
 * through files in a temporary folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "platform/process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

using kavrel::testing::open_descriptors;
using kavrel::testing::proc_field;
using kavrel::testing::read_all;
using kavrel::testing::read_line;
using kavrel::testing::TempDir;
using kavrel::testing::write_all;

// A failed start is recorded without stopping the test and comes back as an empty Child. Callers
// that go on to use the pid or the pipes check valid() first.
Child must_spawn(const Command& c) {
    auto r = spawn(c);
    if (!r) {
        ADD_FAILURE() << "spawn " << c.program() << ": " << r.error().message();
        return {};
    }
    // *r is an lvalue inside the Result, so ownership has to be moved out explicitly.
    return std::move(*r);
}

// Runs the command with its standard output piped and returns what it printed.
std::string output_of(Command c) {
    // c is a copy, so piping its output does not change the caller's command.
    c.standard_output(Stdio::pipe);
    Child child = must_spawn(c);
    if (!child.valid()) return {};
    Descriptor out = child.take_stdout();
    // The read comes before the wait: a child with more output than the pipe holds blocks in its
    // write, and waiting first would then never return.
    std::string text = read_all(out.get());
    EXPECT_TRUE(child.wait());
    return text;
}

// Drops order and duplicates, so a test can ask for a whole NAME=value line wherever env prints
// it. Looking for KAVREL_PT_A=1 does not match a line KAVREL_PT_A=12.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.insert(line);
    return lines;
}

TEST(ProcessSpawn, EchoesThroughCat) {
    Child cat = must_spawn(Command("cat").standard_input(Stdio::pipe).standard_output(Stdio::pipe));
    ASSERT_TRUE(cat.valid());
    Descriptor in = cat.take_stdin();
    Descriptor out = cat.take_stdout();
    ASSERT_TRUE(in && out);
    // 18 + 200000 bytes, more than a pipe holds by default on Linux (64 KiB), so both directions
    // have to move at the same time.
    const std::string text = std::string("line one\nline two\n") + std::string(200000, 'x');
    // Writing from this thread would deadlock: cat stops reading once its own output pipe is full,
    // and nobody would be emptying that pipe.
    std::thread writer([&] {
        write_all(in.get(), text);
        // Closing the write end is what gives cat its end of file. Without it cat keeps running
        // and read_all() below never returns.
        in.reset();
    });
    EXPECT_EQ(read_all(out.get()), text);
    writer.join();
    auto status = cat.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(ProcessSpawn, ArgumentsReachTheProgramUnchanged) {
    // No shell: quotes, blanks, globs and an empty argument arrive as they are.
    const std::vector<std::string> args = {"a b", "", "*", "$HOME", "'\"", "-n"};
    Command c("/bin/sh");
    // With sh -c, the word after the script becomes $0. The extra "sh" fills that place, so "$@"
    // holds exactly the six arguments under test. The script uses printf because echo could take
    // "-n" as an option.
    c.args({"-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", "sh"}).args(args);
    EXPECT_EQ(output_of(c), "[a b]\n[]\n[*]\n[$HOME]\n['\"]\n[-n]\n");
}

// One change to a command, and the complete NAME=value lines that env must and must not print
// afterwards. Checking the old value as absent catches a variable that is passed twice.
struct EnvCase {
    const char* name;
    std::function<void(Command&)> build;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(ProcessSpawn, EnvironmentChangesApplyInOrderOverTheParents) {
    // Set in this process for the whole test, so the children inherit it unless their case
    // replaces or removes it.
    kavrel::testing::ScopedEnv parent("KAVREL_PT_PARENT", "from-parent");
    const std::vector<EnvCase> cases = {
        {"parent's variables are inherited", [](Command&) {}, {"KAVREL_PT_PARENT=from-parent"}, {}},
        {"an addition is seen",
         [](Command& c) { c.env("KAVREL_PT_A", "1"); },
         {"KAVREL_PT_A=1"},
         {}},
        {"a parent variable is replaced",
         [](Command& c) { c.env("KAVREL_PT_PARENT", "mine"); },
         {"KAVREL_PT_PARENT=mine"},
         {"KAVREL_PT_PARENT=from-parent"}},
        {"a parent variable is removed",
         [](Command& c) { c.env_remove("KAVREL_PT_PARENT"); },
         {},
         {"KAVREL_PT_PARENT=from-parent"}},
        {"the later setting wins",
         [](Command& c) { c.env("KAVREL_PT_A", "1").env("KAVREL_PT_A", "2"); },
         {"KAVREL_PT_A=2"},
         {"KAVREL_PT_A=1"}},
        {"set then removed is gone",
         [](Command& c) { c.env("KAVREL_PT_A", "1").env_remove("KAVREL_PT_A"); },
         {},
         {"KAVREL_PT_A=1"}},
        {"removed then set is there",
         [](Command& c) { c.env_remove("KAVREL_PT_A").env("KAVREL_PT_A", "3"); },
         {"KAVREL_PT_A=3"},
         {}},
        {"values keep '=', blanks and newlines' neighbours",
         [](Command& c) { c.env("KAVREL_PT_A", "x=y  z"); },
         {"KAVREL_PT_A=x=y  z"},
         {}},
        {"removing what is not there is harmless",
         [](Command& c) { c.env_remove("KAVREL_PT_NEVER_SET"); },
         {"KAVREL_PT_PARENT=from-parent"},
         {}},
    };
    for (const auto& tc : cases) {
        Command c("/usr/bin/env");
        tc.build(c);
        const auto lines = lines_of(output_of(c));
        for (const auto& p : tc.present) EXPECT_TRUE(lines.count(p)) << tc.name << ": " << p;
        for (const auto& a : tc.absent) EXPECT_FALSE(lines.count(a)) << tc.name << ": " << a;
    }
}

TEST(ProcessSpawn, ClearedEnvironmentHoldsOnlyWhatIsSet) {
    // An absolute path, because clearing the environment takes PATH away too.
    Command c("/usr/bin/env");
    // The clear sits between two settings: what came before it is lost along with the inherited
    // variables, what comes after stays. The output is compared as a whole, so one leftover
    // variable fails the test.
    c.env("KAVREL_PT_DROPPED", "1").env_clear().env("KAVREL_PT_ONLY", "1");
    EXPECT_EQ(output_of(c), "KAVREL_PT_ONLY=1\n");
}

TEST(ProcessSpawn, RunsInTheWorkingFolder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sub folder");
    Command c("/bin/pwd");
    // -P prints the path with symbolic links resolved, so the expected text is the canonical path
    // as well; the temporary folder may itself lie behind a link.
    c.arg("-P").working_folder(dir / "sub folder");
    EXPECT_EQ(output_of(c), kavrel::testing::canonical_text(dir / "sub folder") + "\n");
}

TEST(ProcessSpawn, ProgramsAreFoundOnThePathOfTheChild) {
    TempDir dir;
    using kavrel::testing::write_script;
    // Three programs with the same name and different output, so the printed word tells which
    // folder the lookup chose.
    write_script(dir / "first/kavrel-pt-prog", "echo first");
    write_script(dir / "second/kavrel-pt-prog", "echo second");
    write_script(dir / "plain/kavrel-pt-prog", "echo plain", std::filesystem::perms::owner_read);
    const std::string first = (dir / "first").string(), second = (dir / "second").string(),
                      plain = (dir / "plain").string();
    struct Case {
        const char* name;
        std::string path;
        std::string expected;  // empty: not found
    };
    // The lookup has to follow the PATH set on the command, as the test process's own PATH has
    // none of these folders. With plain:second the unexecutable match does not end the search, and
    // the child prints "second".
    const std::vector<Case> cases = {
        {"empty entries are skipped", "::" + second + ":", "second\n"},
        {"the first entry that has it wins", first + ":" + second, "first\n"},
        {"a file that is not executable is passed over", plain + ":" + second, "second\n"},
        {"a trailing slash on an entry is fine", first + "/", "first\n"},
        {"an empty PATH finds nothing", "", ""},
        {"a PATH of empty entries finds nothing", ":::", ""},
    };
    for (const auto& tc : cases) {
        Command c("kavrel-pt-prog");
        c.env("PATH", tc.path).standard_output(Stdio::pipe);
        auto r = spawn(c);
        // An empty expected text stands for a start that must fail, which spawn() itself reports;
        // no child runs and there is nothing to read.
        if (tc.expected.empty()) {
            ASSERT_FALSE(r) << tc.name;
            EXPECT_EQ(r.error().failure, ProcessFailure::program_not_found) << tc.name;
            continue;
        }
        ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
        Descriptor out = r->take_stdout();
        EXPECT_EQ(read_all(out.get()), tc.expected) << tc.name;
        EXPECT_TRUE(r->wait()) << tc.name;
    }
}

TEST(ProcessSpawn, StartFailuresAreErrorsWithTheSystemsText) {
    TempDir dir;
    kavrel::testing::write_text(dir / "plain-file", "not a program");
    kavrel::testing::write_script(dir / "bin/kavrel-pt-noexec", "true",
                                  std::filesystem::perms::owner_read);
    struct Case {
        const char* name;
        Command command;
        ProcessFailure failure;
        int err;
    };
    // /bin/true can be started, so an error from these commands comes from the folder alone.
    auto in_folder = [](std::filesystem::path folder) {
        Command c("/bin/true");
        c.working_folder(std::move(folder));
        return c;
    };
    // The failure kind names the step that went wrong and err the errno behind it, so ENOENT
    // appears both for a missing program and for a missing working folder. The argument with a NUL
    // is built with its length, 3, because a plain literal would end at "a".
    std::vector<Case> cases = {
        {"missing on PATH", Command("kavrel-no-such-program-x"), ProcessFailure::program_not_found,
         ENOENT},
        {"missing at a path", Command((dir / "nowhere").string()),
         ProcessFailure::program_not_found, ENOENT},
        {"empty program name", Command(""), ProcessFailure::program_not_found, ENOENT},
        {"not executable at a path", Command((dir / "plain-file").string()), ProcessFailure::start,
         EACCES},
        {"a folder as program", Command(dir.path().string()), ProcessFailure::start, EACCES},
        {"missing working folder", in_folder(dir / "missing"), ProcessFailure::working_folder,
         ENOENT},
        {"working folder is a file", in_folder(dir / "plain-file"), ProcessFailure::working_folder,
         ENOTDIR},
        {"NUL inside an argument", Command("/bin/true").arg(std::string("a\0b", 3)),
         ProcessFailure::start, EINVAL},
        {"'=' in a variable name", Command("/bin/true").env("A=B", "1"), ProcessFailure::start,
         EINVAL},
    };
    // A match that may not be executed is remembered when the search finds nothing better: the
    // result is EACCES and a start failure, not the ENOENT of a name found nowhere.
    Command only_unexecutable("kavrel-pt-noexec");
    only_unexecutable.env("PATH", (dir / "bin").string());
    cases.push_back(
        {"only an unexecutable match on PATH", only_unexecutable, ProcessFailure::start, EACCES});
    for (const auto& tc : cases) {
        auto r = spawn(tc.command);
        ASSERT_FALSE(r) << tc.name;
        EXPECT_EQ(r.error().failure, tc.failure) << tc.name;
        EXPECT_EQ(r.error().code.value(), tc.err) << tc.name;
        // The message is the system's text alone, with no program name or prefix added.
        EXPECT_EQ(r.error().message(), std::strerror(tc.err)) << tc.name;
    }
    EXPECT_TRUE(kavrel::testing::own_children().empty()) << "a failed start left a child";
}

TEST(ProcessSpawn, ChildGetsOnlyTheStandardStreams) {
    // Descriptors of ours, careless ones (without close-on-exec) among them.
    const int careless_file = ::open("/dev/null", O_RDONLY);
    // Plain pipe() leaves both ends without close-on-exec, so a bare fork and exec would hand them
    // to the child.
    int careless_pipe[2];
    ASSERT_EQ(::pipe(careless_pipe), 0);
    const int careful_file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(careless_file, 0);
    ASSERT_GE(careful_file, 0);

    struct Case {
        const char* name;
        Stdio out, err;
    };
    const std::vector<Case> cases = {
        {"pipes", Stdio::pipe, Stdio::pipe},
        {"null device", Stdio::null, Stdio::null},
        {"inherited", Stdio::inherit, Stdio::inherit},
    };
    for (const auto& tc : cases) {
        // cat waits on its input, so it can be looked at after its exec.
        Child cat = must_spawn(Command("cat")
                                   .standard_input(Stdio::pipe)
                                   .standard_output(tc.out)
                                   .standard_error(tc.err));
        ASSERT_TRUE(cat.valid());
        // Right after its exec the dynamic loader briefly holds the libraries open; once cat
        // sleeps in its first read, only what it inherited is left.
        kavrel::testing::wait_until_sleeping(cat.pid());
        // The whole list is compared, so a leaked pipe end of the child's own streams would show
        // up just like one of the descriptors opened above.
        EXPECT_EQ(open_descriptors(cat.pid()), (std::vector<int>{0, 1, 2})) << tc.name;
        // Open descriptors 1 and 2 do not yet prove the null device, so their targets are looked
        // up too.
        if (tc.out == Stdio::null) {
            EXPECT_EQ(kavrel::testing::descriptor_target(cat.pid(), 1), "/dev/null");
            EXPECT_EQ(kavrel::testing::descriptor_target(cat.pid(), 2), "/dev/null");
        }
        Descriptor in = cat.take_stdin();
        // cat ends when its input does, so this has to come before the wait. It has written
        // nothing, so its output can be left unread.
        in.reset();
        EXPECT_TRUE(cat.wait()) << tc.name;
    }
    ::close(careless_file);
    ::close(careless_pipe[0]);
    ::close(careless_pipe[1]);
    ::close(careful_file);
}

TEST(ProcessSpawn, OurPipeEndsAreCloseOnExecAndNonBlockingOnlyWhenAsked) {
    for (const bool nonblocking : {false, true}) {
        Child cat = must_spawn(Command("cat")
                                   .standard_input(Stdio::pipe)
                                   .standard_output(Stdio::pipe)
                                   .nonblocking_pipes(nonblocking));
        ASSERT_TRUE(cat.valid());
        Descriptor in = cat.take_stdin();
        Descriptor out = cat.take_stdout();
        for (int fd : {in.get(), out.get()}) {
            // Without close-on-exec, a child started elsewhere in the process could inherit the
            // write end, and cat would then not see end of file when we close ours.
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
        }
        // The child's ends stay blocking: a child must never see EAGAIN on its own streams.
        for (int fd : {0, 1}) {
            // The kernel prints the flags field in octal, hence base 8.
            const int flags = std::stoi(proc_field(cat.pid(), "flags", fd), nullptr, 8);
            EXPECT_EQ(flags & O_NONBLOCK, 0) << "child fd " << fd;
        }
        // Taking an end hands it over for good, so a second take gives an empty Descriptor.
        EXPECT_FALSE(cat.take_stdin()) << "taken twice";
    }
}

TEST(ProcessSpawn, ChildStartsWithDefaultSignalsInItsOwnGroup) {
    // Ignored signals and the blocked mask both survive an exec. This process sets up one of each,
    // so the child can have defaults only if spawn() resets them.
    ignore_sigpipe();
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    // The mask belongs to the calling thread and is blocked just around this call; it is put back
    // before any assertion can leave the test.
    Child cat = must_spawn(Command("cat").standard_input(Stdio::pipe));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(cat.valid());

    // Checks the setup: if nothing were ignored here, a child without ignored signals would prove
    // nothing.
    EXPECT_NE(proc_field(::getpid(), "SigIgn"), "0000000000000000") << "SIGPIPE ignored here";
    // glibc's posix_spawn leaves its own two reserved signals (32 and 33) ignored; no program
    // can reach those through the C library, so only the others count.
    const auto ignored = std::stoull(proc_field(cat.pid(), "SigIgn"), nullptr, 16);
    // Signal n is bit n-1 of the mask. Signals 32 and 33 are bits 31 and 32, 0x80000000 +
    // 0x100000000 = 0x180000000. An inherited SIGPIPE (13) would remain as 0x1000.
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << std::hex << ignored;
    EXPECT_EQ(proc_field(cat.pid(), "SigBlk"), "0000000000000000");
    // A group whose id is the child's pid is led by the child, so a signal to that group reaches
    // its descendants there and not this process.
    EXPECT_EQ(::getpgid(cat.pid()), cat.pid());
    EXPECT_NE(::getpgid(cat.pid()), ::getpgid(0));
    // With SIGPIPE ignored, writing to a gone reader is an error, not our death.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    EXPECT_EQ(::write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(p[1]);
}

TEST(ProcessSpawn, ExitStatusesAreReported) {
    struct Case {
        const char* script;
        // Exactly one of code and signal is set in each case: a process either exits or is killed.
        std::optional<int> code;
        std::optional<int> signal;
        const char* described;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, std::nullopt, "exit code 0"},
        {"exit 3", 3, std::nullopt, "exit code 3"},
        {"exit 255", 255, std::nullopt, "exit code 255"},
        {"kill -TERM $$", std::nullopt, SIGTERM, "signal 15"},
        {"kill -KILL $$", std::nullopt, SIGKILL, "signal 9"},
    };
    for (const auto& tc : cases) {
        Child child = must_spawn(Command("/bin/sh").args({"-c", tc.script}));
        auto first = child.wait();
        // The kernel hands out an exit status once, so a second wait has to answer from what the
        // Child kept.
        auto again = child.wait();
        ASSERT_TRUE(first && again) << tc.script;
        EXPECT_EQ(first->code(), tc.code) << tc.script;
        EXPECT_EQ(first->signal(), tc.signal) << tc.script;
        // For a killed child tc.code is empty, and an empty optional compared with 0 is false, so
        // death by a signal does not count as success.
        EXPECT_EQ(first->success(), tc.code == 0) << tc.script;
        EXPECT_EQ(first->describe(), tc.described) << tc.script;
        EXPECT_EQ(again->describe(), tc.described) << "second wait: " << tc.script;
        auto late = child.try_wait();
        // Two layers: the Result says that asking worked, the optional inside it whether the child
        // has ended.
        ASSERT_TRUE(late && *late);
        EXPECT_EQ((*late)->describe(), tc.described);
    }
}

TEST(ProcessSpawn, TryWaitSeesARunningChild) {
    Child cat = must_spawn(Command("cat").standard_input(Stdio::pipe));
    // cat is blocked on an input we still hold open, so it cannot have ended by itself and the
    // answer does not depend on timing.
    auto running = cat.try_wait();
    ASSERT_TRUE(running);
    // The call succeeded but holds no status, which means still running.
    EXPECT_FALSE(*running);
    cat.take_stdin().reset();
    auto status = cat.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// A shell in its own group that starts a long sleep in the background, prints its pid and
// waits for it.
Child shell_with_grandchild(int* grandchild) {
    Child sh = must_spawn(
        Command("/bin/sh").args({"-c", "sleep 1000 & echo $!; wait"}).standard_output(Stdio::pipe));
    // Reads one line and not to the end: the sleep has inherited the write end, so end of file
    // would be 1000 seconds away.
    Descriptor out = sh.take_stdout();
    *grandchild = std::stoi(read_line(out.get()));
    return sh;
}

TEST(ProcessSpawn, KillEndsTheWholeGroup) {
    int grandchild = 0;
    Child sh = shell_with_grandchild(&grandchild);
    ASSERT_GT(grandchild, 0);
    // The background sleep stays in the shell's group, which is how one kill reaches both.
    EXPECT_EQ(::getpgid(grandchild), sh.pid());
    ASSERT_TRUE(sh.kill());
    auto status = sh.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    // The grandchild is not our child, so waitpid() cannot wait for it; the helper watches for its
    // end instead.
    EXPECT_TRUE(kavrel::testing::wait_until_ended(grandchild));
    // After the reap the pid may belong to another process, so this kill must not send a signal,
    // yet it still reports success.
    EXPECT_TRUE(sh.kill()) << "a kill after the reap does nothing";
}

TEST(ProcessSpawn, KillFromAnotherThreadEndsABlockingWait) {
    Child cat = must_spawn(Command("cat").standard_input(Stdio::pipe));
    // Starts as a failure, so the assertion after the join passes only if the thread stored a real
    // status.
    Result<ExitStatus, ProcessError> status = fail(ProcessError{});
    std::thread waiter([&] { status = cat.wait(); });
    // Nothing orders this against the start of the wait. The kill may come first or find the
    // waiter already blocked, and in both cases the status must be SIGKILL.
    ASSERT_TRUE(cat.kill());
    waiter.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
}

// True once the kernel no longer knows pid as our child. A running child makes waitpid() return 0,
// which gives false. A zombie returns its pid, also false, but this call then reaps it, so asking
// again would give true.
bool is_reaped(int pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessSpawn, DroppingAHandleKillsAndReaps) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool wait_for_exit_first;
    };
    const std::vector<Case> cases = {
        {"running child blocked on its input", {"cat"}, false},
        {"child blocked writing to a full pipe", {"/bin/sh", "-c", "yes"}, false},
        {"child that already exited, never waited for", {"/bin/true"}, true},
    };
    for (const auto& tc : cases) {
        Command c(tc.argv[0]);
        c.args({tc.argv.begin() + 1, tc.argv.end()})
            .standard_input(Stdio::pipe)
            .standard_output(Stdio::pipe);
        int pid = -1;
        {
            Child child = must_spawn(c);
            // Copied out because the handle is gone by the time the pid is checked.
            pid = child.pid();
            if (tc.wait_for_exit_first) {
                // WNOWAIT waits for the exit but leaves the zombie in place, so the destructor
                // still has something to reap.
                siginfo_t info;
                ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
            }
        }
        EXPECT_TRUE(is_reaped(pid)) << tc.name;
    }

    int grandchild = 0;
    int pid = -1;
    {
        // Dropping the shell has to take its background sleep along, as kill() does, and not just
        // the direct child.
        Child sh = shell_with_grandchild(&grandchild);
        pid = sh.pid();
    }
    EXPECT_TRUE(is_reaped(pid));
    EXPECT_TRUE(kavrel::testing::wait_until_ended(grandchild)) << "grandchild outlived the drop";
}

TEST(ProcessSpawn, MovedHandlesKeepOneOwner) {
    Child a = must_spawn(Command("cat").standard_input(Stdio::pipe));
    const int pid = a.pid();
    Child b = std::move(a);
    // The emptied handle owns nothing, so its destruction at the end of the test must not touch
    // the process.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.pid(), pid);
    Child c = must_spawn(Command("cat").standard_input(Stdio::pipe));
    const int replaced = c.pid();
    c = std::move(b);  // the child c held is dropped: killed and reaped
    EXPECT_TRUE(is_reaped(replaced));
    EXPECT_EQ(c.pid(), pid);
    // The process that went from a to b to c is still running: neither move dropped it.
    EXPECT_FALSE(is_reaped(pid));
}

TEST(ProcessSpawn, SpawnsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&good, t] {
            for (int i = 0; i < 10; ++i) {
                // Half of them through the thread that starts the children that end with us.
                auto r = spawn(Command("/bin/sh")
                                   .args({"-c", "echo $0", std::to_string(t * 100 + i)})
                                   .standard_output(Stdio::pipe)
                                   .end_with_parent(t % 2 == 1));
                // Failures are not reported from the threads; a missing success makes the total
                // fall short of 8 * 10 = 80.
                if (!r) continue;
                Descriptor out = r->take_stdout();
                if (read_all(out.get()) == std::to_string(t * 100 + i) + "\n" && r->wait()) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
}

// A shell that reports its pid through `file` and then sleeps.
Command reporter(const std::filesystem::path& file) {
    Command c("/bin/sh");
    // The pid is written to a .tmp file and then renamed, so whoever sees the file finds the pid
    // complete. exec turns the shell into the sleep without changing the pid, so $$ stays right.
    c.args({"-c", "echo $$ > '" + file.string() + ".tmp'; mv '" + file.string() + ".tmp' '" +
                      file.string() + "'; exec sleep 1000"});
    return c;
}

TEST(ProcessSpawn, OnlyAChildAskedToEndWithUsDiesWithUsEvenByKill) {
    TempDir dir;
    // SIGKILL runs no destructors, so the child that was not asked survives although its parent
    // held a handle. For a detached child the request has no effect.
    const struct {
        const char* name;
        bool detached;
        bool end_with_parent;
        bool ends;
    } cases[] = {
        {"asked", false, true, true},
        {"not asked", false, false, false},
        {"detached, though asked", true, true, false},
    };
    // The parent is a forked copy of this test, killed once its children run.
    const pid_t parent = ::fork();
    if (parent == 0) {
        // The handles are kept because dropping one would kill its child before the parent dies.
        std::vector<Child> kept;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            Command c = reporter(dir / std::to_string(i));
            c.end_with_parent(cases[i].end_with_parent);
            if (cases[i].detached) {
                // _exit() leaves the forked copy at once, without running the exit handlers and
                // buffer flushes it shares with the real test.
                if (!spawn_detached(c)) ::_exit(1);
            } else {
                auto child = spawn(c);
                if (!child) ::_exit(1);
                kept.push_back(std::move(*child));
            }
        }
        while (true) ::pause();
    }
    std::vector<int> pids;
    // A file appears once its child is running, so after this loop the parent can be killed
    // without cutting a start short.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(kavrel::testing::wait_for_file(dir / std::to_string(i))) << cases[i].name;
        pids.push_back(std::stoi(kavrel::testing::read_text(dir / std::to_string(i))));
    }
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].ends) {
            EXPECT_TRUE(kavrel::testing::wait_until_ended(pids[i])) << cases[i].name;
        }
    }
    // The signal reached every child of the parent at once: the others have had theirs.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The survivors have lost their parent and no handle is left to end them, so the test
        // kills them itself once they are checked.
        if (cases[i].ends) continue;
        auto stat = kavrel::testing::proc_stat(pids[i]);
        // A /proc entry alone is not enough: a dead process that nobody has reaped keeps its
        // entry, in state Z.
        EXPECT_TRUE(stat && stat->state != 'Z') << cases[i].name;
        ::kill(pids[i], SIGKILL);
        EXPECT_TRUE(kavrel::testing::wait_until_ended(pids[i]));
    }
}

TEST(ProcessSpawn, AChildThatEndsWithUsIsAskedToEnd) {
    // SIGTERM, not SIGKILL: git removes its index.lock on it, even when we were killed.
    TempDir dir;
    const auto asked = dir / "asked";
    const pid_t parent = ::fork();
    if (parent == 0) {
        Command c("/bin/sh");
        // The .up file is made after the trap is set, so a signal sent once it exists cannot come
        // too early. The shell runs a trap when its foreground command ends, hence the short
        // sleeps in a loop. The trap writes the pid through a rename, and $0 is the path given
        // after the script.
        c.args({"-c",
                "trap 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exit 0' TERM; "
                "touch \"$0.up\"; "
                "while :; do sleep 0.05; done",
                asked.string()})
            .end_with_parent();
        auto child = spawn(c);
        if (!child) ::_exit(1);
        while (true) ::pause();
    }
    ASSERT_TRUE(kavrel::testing::wait_for_file(asked.string() + ".up"));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // SIGKILL cannot be trapped, so this file can appear only if the child got SIGTERM.
    ASSERT_TRUE(kavrel::testing::wait_for_file(asked)) << "the child's trap never ran";
    EXPECT_TRUE(kavrel::testing::wait_until_ended(std::stoi(kavrel::testing::read_text(asked))));
}

TEST(ProcessSpawn, AChildThatEndsWithUsOutlivesTheThreadThatStartedIt) {
    // The kernel ties the parent-death signal to the starting thread, not to the process.
    Child cat;
    pid_t tid = 0;
    std::thread starter([&] {
        // The kernel's thread id, which names the thread's folder under /proc/self/task.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        cat = must_spawn(Command("cat")
                             .standard_input(Stdio::pipe)
                             .standard_output(Stdio::pipe)
                             .end_with_parent());
    });
    starter.join();
    const auto task = "/proc/self/task/" + std::to_string(tid);
    // join() can return slightly before the kernel has removed the thread, so this polls for up to
    // 1000 * 5 ms = 5 s.
    for (int i = 0; i < 1000 && std::filesystem::exists(task); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // If the thread were still there, a living child would say nothing about what its end does.
    ASSERT_FALSE(std::filesystem::exists(task));
    ASSERT_TRUE(cat.valid());
    Descriptor in = cat.take_stdin();
    Descriptor out = cat.take_stdout();
    write_all(in.get(), "still here\n");
    // The echo proves that cat is alive and reading after the thread's end, and the exit code 0
    // below that no signal ended it.
    EXPECT_EQ(read_line(out.get()), "still here");
    in.reset();
    auto status = cat.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

}  // namespace
}  // namespace kavrel::platform
