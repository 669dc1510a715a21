#pragma once

// The real kavrel-daemon program started as a child on a temporary home, and raw clients for
// its pipe and its WebSocket listener.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "wire/discovery.h"

namespace kavrel::testing {

#ifndef KAVREL_DAEMON_BINARY
#error "KAVREL_DAEMON_BINARY names the program under test"
#endif

inline constexpr const char* kDaemonBinary = KAVREL_DAEMON_BINARY;

// A guard against a hung test, never a measurement: generous on any machine.
inline constexpr std::chrono::seconds kPatience{30};

inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The daemon's resident memory in KiB (VmRSS of /proc/<pid>/status); 0 when unreadable.
inline std::uint64_t resident_kib(pid_t pid) {
    const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// How a child starts, beyond its arguments.
struct ChildSetup {
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    // Its soft and hard limits on open descriptors, set before it runs.
    std::optional<std::pair<rlim_t, rlim_t>> descriptor_limit;
};

// Starts the program with only standard input, output and error open, output into files.
class ChildProgram {
  public:
    ChildProgram(const std::vector<std::string>& args, const std::filesystem::path& out_path,
                 const std::filesystem::path& err_path, ChildSetup setup)
        : out_path_(out_path), err_path_(err_path) {
        std::vector<std::pair<std::string, std::string>>& env = setup.env;
        std::vector<std::string> argv_text{kDaemonBinary};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = name == "NO_COLOR" || name == "SPDLOG_LEVEL";
            for (const auto& [n, v] : env) replaced = replaced || n == name;
            if (!replaced) env_text.push_back(entry);
        }
        env_text.push_back("NO_COLOR=1");
        for (const auto& [n, v] : env) env_text.push_back(n + "=" + v);
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            if (setup.descriptor_limit) {
                const rlimit limit{setup.descriptor_limit->first, setup.descriptor_limit->second};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        ::close(err);
    }
    ChildProgram(const std::vector<std::string>& args, const std::filesystem::path& out_path,
                 const std::filesystem::path& err_path,
                 std::vector<std::pair<std::string, std::string>> env = {})
        : ChildProgram(args, out_path, err_path, ChildSetup{std::move(env), std::nullopt}) {}
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram() {
        if (!exit_code_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    pid_t pid() const { return pid_; }
    void send_signal(int signal) { ::kill(pid_, signal); }

    bool has_exited() {
        if (exit_code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_code_.has_value();
    }
    // The exit code once the program has ended; nothing when it still runs after kPatience.
    std::optional<int> wait_exit() {
        eventually([this] { return has_exited(); });
        return exit_code_;
    }

    std::string out() const { return read_text(out_path_); }
    std::string err() const { return read_text(err_path_); }

  private:
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end on a scratch folder.
inline Finished run_program(const std::vector<std::string>& args) {
    TempDir scratch;
    ChildProgram child(args, scratch / "out", scratch / "err");
    const std::optional<int> code = child.wait_exit();
    return Finished{code.value_or(-1), child.out(), child.err()};
}

// A daemon on a home of its own (or a given one).
class Daemon {
  public:
    // `setup.env` is set (or replaced) in the program's environment.
    explicit Daemon(std::vector<std::string> extra_args = {},
                    const std::filesystem::path* shared_home = nullptr, ChildSetup setup = {})
        : home_(shared_home ? *shared_home : scratch_.path() / "home") {
        std::vector<std::string> args{"--home", home_.string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        static int counter = 0;
        const std::string tag = std::to_string(++counter);
        child_.emplace(args, scratch_ / ("out-" + tag), scratch_ / ("err-" + tag),
                       std::move(setup));
    }

    ChildProgram& process() { return *child_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path daemon_dir() const { return home_ / "daemon"; }

    // daemon.json once this process has written it.
    std::optional<wire::DaemonDiscovery> discovery() {
        std::optional<wire::DaemonDiscovery> found;
        eventually([&] {
            auto record =
                wire::DaemonDiscovery::parse_text(read_text(daemon_dir() / "daemon.json"));
            if (record && record->pid == static_cast<std::uint32_t>(child_->pid())) {
                found = *record;
                return true;
            }
            return child_->has_exited();
        });
        return found;
    }

    std::string token() const {
        std::string text = read_text(home_ / "daemon" / "daemon.token");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

  private:
    TempDir scratch_;
    std::filesystem::path home_;
    std::optional<ChildProgram> child_;
};

// A blocking socket with receive and send time-outs, so that a broken daemon fails the test
// instead of hanging it.
class RawSocket {
  public:
    explicit RawSocket(int fd) : fd_(fd) {
        timeval tv{static_cast<time_t>(kPatience.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // What was read ahead goes along: a reply may have come in the same read as the last one.
    RawSocket(RawSocket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          pending_(std::move(other.pending_)),
          begin_(std::exchange(other.begin_, 0)),
          scanned_(std::exchange(other.scanned_, 0)) {}
    ~RawSocket() { close(); }

    static std::optional<RawSocket> connect_pipe(const std::string& endpoint) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = endpoint.substr(1);  // "@name": abstract
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return RawSocket(fd);
    }

    static std::optional<RawSocket> connect_tcp(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return RawSocket(fd);
    }

    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // As much of `bytes` as the peer takes, giving up once it has taken nothing for
    // `patience`: how many bytes went.
    std::size_t send_some(std::string_view bytes, std::chrono::milliseconds patience) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd writable{fd_, POLLOUT, 0};
                if (::poll(&writable, 1, static_cast<int>(patience.count())) > 0) continue;
            }
            break;
        }
        return sent;
    }

    // One line without its line feed; nothing at the end of the stream (or a time-out).
    std::optional<std::string> read_line() {
        for (;;) {
            const std::size_t feed = pending_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string line = pending_.substr(begin_, feed - begin_);
                consume_to(feed + 1);
                return line;
            }
            scanned_ = pending_.size();
            if (!fill()) return std::nullopt;
        }
    }

    // Exactly n bytes, or nothing when the stream ends first.
    std::optional<std::string> read_exactly(std::size_t n) {
        while (pending_.size() - begin_ < n) {
            if (!fill()) return std::nullopt;
        }
        std::string out = pending_.substr(begin_, n);
        consume_to(begin_ + n);
        return out;
    }

    // Everything until the peer closes.
    std::string read_to_end() {
        while (fill()) {
        }
        return take_all();
    }

    // Everything until the peer closes (or resets); nothing when it is still open after
    // kPatience, which tells a connection the daemon ended from one it keeps.
    std::optional<std::string> read_until_closed() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
            return take_all();
        }
    }

    // An HTTP response head and its Content-Length body.
    std::optional<std::pair<std::string, std::string>> read_http_response() {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n", begin_)) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        std::string head = pending_.substr(begin_, end - begin_);
        consume_to(end + 4);
        std::size_t length = 0;
        const std::size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        auto body = read_exactly(length);
        if (!body) return std::nullopt;
        return std::make_pair(head, *body);
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    // Ends the connection with a reset, as the socket of a killed process may end.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    bool fill() {
        // What was taken goes once it outweighs what is left, so that neither many short
        // messages nor one long one make each read move all the bytes before it.
        if (begin_ > 0 && begin_ >= pending_.size() - begin_) {
            pending_.erase(0, begin_);
            scanned_ -= begin_;
            begin_ = 0;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    void consume_to(std::size_t at) {
        begin_ = at;
        scanned_ = std::max(scanned_, begin_);
    }

    std::string take_all() {
        std::string out = pending_.substr(begin_);
        pending_.clear();
        begin_ = 0;
        scanned_ = 0;
        return out;
    }

    int fd_ = -1;
    std::string pending_;
    std::size_t begin_ = 0;    // where the bytes not yet handed out begin
    std::size_t scanned_ = 0;  // no line feed among the bytes before this
};

// A handshake request, without its line feed; `scope` adds client_scope when not empty.
inline std::string handshake_request(const std::string& token, const std::string& id = "1",
                                     const std::string& scope = "") {
    std::string text = R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"method":"kavrel/daemon/handshake","params":{"token":")" + token +
                       R"(","client_name":"test","client_version":"1","protocol_version":"0.2.0")";
    if (!scope.empty()) text += R"(,"client_scope":")" + scope + "\"";
    return text + "}}";
}

// A client frame (always masked) of the WebSocket protocol.
inline std::string client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff));
        }
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    const std::size_t head = frame.size();
    frame.resize(head + n);
    for (std::size_t i = 0; i < n; ++i)
        frame[head + i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// One server frame: its opcode and payload.
inline std::optional<std::pair<int, std::string>> read_server_frame(RawSocket& socket) {
    auto head = socket.read_exactly(2);
    if (!head) return std::nullopt;
    const int opcode = static_cast<unsigned char>((*head)[0]) & 0x0f;
    std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (length >= 126) {
        auto ext = socket.read_exactly(length == 126 ? 2 : 8);
        if (!ext) return std::nullopt;
        length = 0;
        for (char c : *ext) length = (length << 8) | static_cast<unsigned char>(c);
    }
    auto payload = socket.read_exactly(length);
    if (!payload) return std::nullopt;
    return std::make_pair(opcode, *payload);
}

inline std::string upgrade_request(const std::vector<std::string>& headers,
                                   const std::string& target = "/app") {
    std::string request = "GET " + target +
                          " HTTP/1.1\r\n"
                          "Connection: Upgrade\r\n"
                          "Upgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    return request + "\r\n";
}

}  // namespace kavrel::testing
