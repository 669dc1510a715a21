#pragma once

// Looking at real processes from the outside: /proc entries, pidfds, pipes, and a body run in
// a forked child.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::testing {

// Runs `body` in a forked child and returns its exit code (or 128 + signal).
template <class F>
int run_in_child(F&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Blocking descriptors: all of `bytes`, everything until the end, one line without its "\n".
void write_all(int fd, const std::string& bytes);
std::string read_all(int fd);
std::string read_line(int fd);

// The descriptor numbers a process holds open; none once it is gone.
std::vector<int> open_descriptors(int pid);

// The target of one of a process's descriptors, as /proc shows it.
std::string descriptor_target(int pid, int fd);

// A "Name:\tvalue" line of /proc/<pid>/status, or of /proc/<pid>/fdinfo/<fd> with `fd`.
std::string proc_field(int pid, const std::string& name, int fd = -1);

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
    char state = '?';
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
};
std::optional<ProcStat> proc_stat(int pid);

// The direct children of the process (zombies included), over all its threads.
std::vector<int> children_of(int parent);
std::vector<int> own_children();

// Waits (at most 5 s) until the process sleeps, i.e. blocks in a system call.
void wait_until_sleeping(int pid);

// Waits until the process has ended (any parent); false when it still runs after the hang
// limit, and then it is killed so that it cannot hold the test's own streams. A process that
// is already gone counts as ended.
bool wait_until_ended(int pid);

// True when the process no longer exists and is no child of ours waiting to be reaped.
bool gone_and_reaped(int pid);

// The processes (of any parent) whose command line contains `text`, this one excepted.
std::vector<int> processes_mentioning(const std::string& text);

// Kills (SIGKILL) every process whose command line contains `text` and waits until each has
// ended: the cleanup of a test that started detached programs on a home of its own.
void kill_processes_mentioning(const std::string& text);

// Waits for a file that another process writes; false when it never shows up.
bool wait_for_file(const std::filesystem::path& path);

}  // namespace kavrel::testing
