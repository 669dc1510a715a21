#pragma once

// Looking at real processes from the outside: /proc entries, pidfds, pipes and small scripts.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "home_test_dir.h"
#include "platform/process.h"

namespace kavrel::testing {

inline constexpr int kHangLimitMs = 60'000;

inline void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything until the end of the pipe (blocking descriptor).
inline std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// One line, without its "\n" (blocking descriptor).
inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The descriptor numbers a process holds open; none once it is gone.
inline std::vector<int> open_descriptors(int pid) {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fds.push_back(std::stoi(e.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Waits (at most 5 s) until the process sleeps, i.e. blocks in a system call.
inline void wait_until_sleeping(int pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline std::string descriptor_target(int pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
        .string();
}

// A "Name:\tvalue" line of /proc/<pid>/status, or of /proc/<pid>/fdinfo/<fd> with `fd`.
inline std::string proc_field(int pid, const std::string& name, int fd = -1) {
    const std::string file = fd < 0
                                 ? "/proc/" + std::to_string(pid) + "/status"
                                 : "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return {};
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
    char state = '?';
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
};

inline std::optional<ProcStat> proc_stat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcStat s;
    rest >> s.state >> s.ppid >> s.pgrp >> s.session;
    return s;
}

// The direct children of the process (zombies included), over all its threads.
inline std::vector<int> children_of(int parent) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) pids.push_back(pid);
    }
    return pids;
}

inline std::vector<int> own_children() {
    return children_of(::getpid());
}

// Waits until the process has ended (any parent); false when it still runs after the hang
// limit, and then it is killed so that it cannot hold the test's own streams. A process that
// is already gone counts as ended.
inline bool wait_until_ended(int pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return errno == ESRCH;
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    const int r = ::poll(&p, 1, kHangLimitMs);
    if (r != 1) ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0);
    ::close(static_cast<int>(fd));
    return r == 1;
}

// Waits for a file that another process writes; false when it never shows up.
inline bool wait_for_file(const std::filesystem::path& path) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangLimitMs);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void write_script(const std::filesystem::path& path, const std::string& body,
                         std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    write_text(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, perms);
}

inline std::string canonical_text(const std::filesystem::path& p) {
    return std::filesystem::canonical(p).string();
}

}  // namespace kavrel::testing
