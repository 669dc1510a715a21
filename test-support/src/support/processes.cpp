/*
 * Observes and ends processes through /proc and pidfds, and moves bytes over plain descriptors.
 * The /proc readers take one snapshot per call and give an empty result when the entry cannot be
 * opened, since a process may vanish at any moment. The waits build on them or on a pidfd and are
 * bounded. Killing by command line combines the search with the pidfd wait.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/hang_limit.h"

namespace kavrel::testing {
namespace {

std::string proc_path(int pid) {
    return "/proc/" + std::to_string(pid);
}

}  // namespace

void write_all(int fd, const std::string& bytes) {
    // A write may take just part of the bytes, so `done` marks where the next one starts; errors
    // other than EINTR end the loop silently.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream, which on a pipe comes once all write ends are closed,
        // including copies held by this process.
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

std::string read_line(int fd) {
    std::string line;
    // Reading single bytes leaves what follows the newline in the descriptor: from "a\nb" this
    // takes "a", and a later read_all still gets "b".
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::vector<int> open_descriptors(int pid) {
    std::vector<int> fds;
    std::error_code ec;
    // With `ec`, a folder that cannot be opened gives an empty loop instead of an exception. For
    // the calling process, the iterator's own descriptor is listed too.
    for (const auto& e : std::filesystem::directory_iterator(proc_path(pid) + "/fd", ec)) {
        fds.push_back(std::stoi(e.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string descriptor_target(int pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(proc_path(pid) + "/fd/" + std::to_string(fd), ec).string();
}

std::string proc_field(int pid, const std::string& name, int fd) {
    const std::string file =
        fd < 0 ? proc_path(pid) + "/status" : proc_path(pid) + "/fdinfo/" + std::to_string(fd);
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Matching at position 0 including the colon keeps "Pid" from finding "PPid:". "Pid:\t42"
        // leaves "\t42", then "42".
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return {};
}

std::optional<ProcStat> proc_stat(int pid) {
    std::ifstream in(proc_path(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const size_t close = text.rfind(')');
    // A process that is gone leaves `text` empty, so no parenthesis is found.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcStat s;
    rest >> s.state >> s.ppid >> s.pgrp >> s.session;
    return s;
}

std::vector<int> children_of(int parent) {
    std::vector<int> pids;
    std::error_code ec;
    // The kernel lists children per thread, under the one that forked them.
    for (const auto& task : std::filesystem::directory_iterator(proc_path(parent) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) pids.push_back(pid);
    }
    return pids;
}

std::vector<int> own_children() {
    return children_of(::getpid());
}

void wait_until_sleeping(int pid) {
    // 500 rounds of 10 ms make the 5 s; running out of them is not reported to the caller.
    for (int i = 0; i < 500; ++i) {
        std::optional<ProcStat> stat = proc_stat(pid);
        if (stat && stat->state == 'S') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool wait_until_ended(int pid) {
    // A pidfd works for processes that are not our children, where waitpid cannot, and stays bound
    // to this process even if its number is reused. It turns readable at the end, before any
    // reaping.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return errno == ESRCH;
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit);
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r != 1) ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0);
    ::close(static_cast<int>(fd));
    return r == 1;
}

bool gone_and_reaped(int pid) {
    int status = 0;
    // A child that has ended is reaped by this very call, which then gives false; the next call
    // can give true. Signal 0 tests existence without sending anything.
    const bool not_our_child = ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
    return not_our_child && ::kill(pid, 0) == -1 && errno == ESRCH;
}

bool wait_for_file(const std::filesystem::path& path) {
    const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
    // Existence is all that is checked: the writer may still be filling the file.
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<int> processes_mentioning(const std::string& text) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Folders in /proc with purely numeric names are processes; the rest would make stoi
        // throw.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const int pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::ifstream cmdline(e.path() / "cmdline", std::ios::binary);
        // Arguments are separated by NUL bytes here, so a `text` with a space matches within one
        // argument, not across two.
        const std::string args((std::istreambuf_iterator<char>(cmdline)),
                               std::istreambuf_iterator<char>());
        if (args.find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

void kill_processes_mentioning(const std::string& text) {
    // Matching is by plain substring, so `text` must be specific to the test, such as the path of
    // its own folder.
    for (const int pid : processes_mentioning(text)) {
        ::kill(pid, SIGKILL);
        wait_until_ended(pid);
    }
}

}  // namespace kavrel::testing
