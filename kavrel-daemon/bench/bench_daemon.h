#pragma once

// The real kavrel-daemon started on a temporary home for a benchmark, and blocking raw pipe
// connections to it after the handshake.
//
//   kavrel::bench::DaemonUnderTest daemon(binary, "my-bench");
//   int fd = daemon.connect();
//   std::string reply = daemon.call(fd, request_line);  // one reply line, without its "\n"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/local_pipe.h"
#include "platform/process.h"
#include "wire/discovery.h"

namespace kavrel::bench {

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "benchmark: %s\n", why.c_str());
    std::exit(1);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A fresh folder under the system's temporary folder; removed by the caller.
inline std::filesystem::path make_temporary_folder(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) die("no temporary folder");
    return pattern;
}

struct BenchOptions {
    bool quick = false;
    std::string daemon;    // the program to start
    bool profile = false;  // one row only, long, for a profiler (where the program has one)
};

// "--quick", "--profile" and "--daemon PATH"; anything else ends the program with its usage
// line.
inline BenchOptions parse_bench_options(int argc, char** argv, const std::string& program,
                                        std::string default_daemon) {
    BenchOptions options{false, std::move(default_daemon), false};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--profile") {
            options.profile = true;
        } else if (arg == "--daemon" && i + 1 < argc) {
            options.daemon = argv[++i];
        } else {
            die("usage: " + program + " [--quick] [--profile] [--daemon PATH]");
        }
    }
    return options;
}

class DaemonUnderTest {
  public:
    // `name` names the temporary home and the client; `extra_args` go after the usual ones.
    DaemonUnderTest(const std::string& binary, std::string name,
                    const std::vector<std::string>& extra_args = {})
        : name_(std::move(name)), home_(make_temporary_folder(name_)) {
        kavrel::platform::Command command(binary);
        std::vector<std::string> args{"--home", home_.string(), "--idle-timeout-secs", "0",
                                      "--mock-engine"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        command.args(args);
        command.env("SPDLOG_LEVEL", "warn");
        command.standard_input(kavrel::platform::Stdio::null)
            .standard_output(kavrel::platform::Stdio::null)
            .standard_error(kavrel::platform::Stdio::inherit);
        auto child = kavrel::platform::spawn(command);
        if (!child) die("cannot start " + binary + ": " + child.error().message());
        child_ = std::move(*child);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto record =
                kavrel::wire::DaemonDiscovery::parse_text(read_file(home_ / "daemon/daemon.json"));
            if (record && record->pid == static_cast<std::uint32_t>(child_.pid())) {
                record_ = *record;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!record_) die("the daemon wrote no daemon.json");
        token_ = read_file(home_ / "daemon/daemon.token");
        while (!token_.empty() && token_.back() == '\n') token_.pop_back();
    }
    DaemonUnderTest(const DaemonUnderTest&) = delete;
    DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;
    ~DaemonUnderTest() {
        for (int fd : fds_) ::close(fd);
        ::kill(child_.pid(), SIGTERM);
        (void)child_.wait();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    const std::filesystem::path& home() const { return home_; }
    const kavrel::wire::DaemonDiscovery& discovery() const { return *record_; }
    const std::string& token() const { return token_; }

    // A blocking pipe connection that has completed its handshake.
    int connect() {
        boost::asio::io_context context;
        auto opened =
            kavrel::platform::open_pipe_blocking(context.get_executor(), record_->ipc_endpoint);
        if (!opened) die("cannot open the pipe: " + opened.error().error.message());
        const int fd = opened->socket.release();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        fds_.push_back(fd);
        const std::string handshake =
            R"({"jsonrpc":"2.0","id":1,"method":"kavrel/daemon/handshake","params":{"token":")" +
            token_ + R"(","client_name":")" + name_ +
            R"(","client_version":"1","protocol_version":"0.2.0"}})" + "\n";
        if (!send_all(fd, handshake) || read_line(fd).find("\"result\"") == std::string::npos)
            die("the handshake failed");
        return fd;
    }

    // Sends one request line ("\n" added when missing) and gives the next line that is not a
    // notification.
    static std::string call(int fd, const std::string& request) {
        if (!send_all(fd, request.ends_with('\n') ? request : request + "\n")) die("send failed");
        for (;;) {
            std::string line = read_line(fd);
            if (line.find("\"id\"") != std::string::npos) return line;
        }
    }

    static std::string read_line(int fd) {
        std::string line;
        char buffer[4096];
        for (;;) {
            // Peek for the line's end, so that nothing after it is taken from the socket.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
            if (n <= 0) die("the daemon closed the pipe");
            const void* end = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
            const std::size_t take =
                end ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer) + 1
                    : static_cast<std::size_t>(n);
            if (::recv(fd, buffer, take, 0) != static_cast<ssize_t>(take)) die("recv failed");
            line.append(buffer, end ? take - 1 : take);
            if (end) return line;
        }
    }

  private:
    std::string name_;
    std::filesystem::path home_;
    kavrel::platform::Child child_;
    std::optional<kavrel::wire::DaemonDiscovery> record_;
    std::string token_;
    std::vector<int> fds_;
};

}  // namespace kavrel::bench
