// "kavrel/daemon/status" against the real kavrel-daemon over its pipe, from 1 and from 16
// clients (raw pipe connections after the handshake, one thread each), beside the same request
// and reply bytes echoed over Unix socketpairs by one thread per pair. Prints requests per
// second with several requests in flight per client, the latency of one request at a time
// (median and p99), and the ratio of the two sides. Then the latency of a burst of requests in
// one write over the app WebSocket (status) and the AHP WebSocket (ping), beside the same burst
// of statuses over the pipe.
//
//   kavrel-status-bench [--quick] [--daemon PATH] [--profile | --profile-in-flight]
//
// --profile runs only the one-client, one-at-a-time row for a long time, --profile-in-flight
// only the one-client row with 32 in flight, for perf.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "platform/process.h"

#ifndef KAVREL_DAEMON_BINARY
#define KAVREL_DAEMON_BINARY "kavrel-daemon"
#endif

namespace {

namespace fs = std::filesystem;
using kavrel::bench::DaemonUnderTest;
using kavrel::bench::die;
using kavrel::bench::send_all;
using Clock = std::chrono::steady_clock;

constexpr int kWindow = 32;  // requests in flight per client for the throughput figure

// The same request bytes for both sides; the id only counts up.
std::string status_request(std::uint64_t id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"kavrel/daemon/status"})" + "\n";
}

// Reads until at least one more line has arrived; returns how many complete lines came.
class LineCounter {
  public:
    explicit LineCounter(int fd) : fd_(fd) {}
    std::size_t read_some() {
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (n <= 0) die("a connection ended early");
        std::size_t lines = 0;
        for (ssize_t i = 0; i < n; ++i) lines += buffer_[i] == '\n';
        last_.append(buffer_, static_cast<std::size_t>(n));
        if (last_.size() > 4096) last_.erase(0, last_.size() - 4096);
        return lines;
    }
    const std::string& tail() const { return last_; }

  private:
    int fd_;
    char buffer_[65536];
    std::string last_;
};

// One client's share of the throughput run: a window of requests, topped up as replies come.
void run_pipelined(int fd, std::size_t requests) {
    LineCounter replies(fd);
    std::uint64_t next_id = 1000000;
    std::size_t sent = 0, received = 0;
    std::string batch;
    auto top_up = [&](std::size_t n) {
        batch.clear();
        for (; n > 0 && sent < requests; --n, ++sent) batch += status_request(next_id++);
        if (!batch.empty() && !send_all(fd, batch)) die("send failed");
    };
    top_up(kWindow);
    while (received < requests) {
        const std::size_t got = replies.read_some();
        received += got;
        top_up(got);
    }
}

// One client's share of the latency run: one request at a time, each round trip timed.
void run_one_at_a_time(int fd, std::size_t requests, std::vector<double>& micros) {
    LineCounter replies(fd);
    std::uint64_t next_id = 1000000;
    for (std::size_t i = 0; i < requests; ++i) {
        const std::string request = status_request(next_id++);
        const auto start = Clock::now();
        if (!send_all(fd, request)) die("send failed");
        std::size_t got = 0;
        while (got == 0) got = replies.read_some();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

struct Figures {
    double per_second = 0;
    double median_us = 0;
    double p99_us = 0;
};

// Requests per second over all clients, each on its own thread.
double throughput(const std::vector<int>& fds, std::size_t per_client) {
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int fd : fds) threads.emplace_back([fd, per_client] { run_pipelined(fd, per_client); });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(per_client * fds.size()) / seconds;
}

Figures latency(const std::vector<int>& fds, std::size_t per_client) {
    std::vector<std::vector<double>> each(fds.size());
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        threads.emplace_back([&, i] { run_one_at_a_time(fds[i], per_client, each[i]); });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& v : each) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.per_second = static_cast<double>(all.size()) / seconds;
    f.median_us = all[all.size() / 2];
    f.p99_us = all[all.size() * 99 / 100];
    return f;
}

// One status reply, exactly as the daemon writes it.
std::string sample_reply(int fd) {
    std::string reply = DaemonUnderTest::call(fd, status_request(1000000));
    if (reply.find("\"result\"") == std::string::npos) die("status failed: " + reply);
    return reply + "\n";
}

// ---- The baseline: the same bytes echoed over socketpairs ----

class EchoPairs {
  public:
    EchoPairs(std::size_t count, std::string reply) : reply_(std::move(reply)) {
        for (std::size_t i = 0; i < count; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                die("no socketpair");
            clients_.push_back(pair[0]);
            servers_.emplace_back([fd = pair[1], this] { serve(fd); });
        }
    }
    ~EchoPairs() {
        for (int fd : clients_) ::shutdown(fd, SHUT_WR);
        for (std::thread& t : servers_) t.join();
        for (int fd : clients_) ::close(fd);
    }
    const std::vector<int>& clients() const { return clients_; }

  private:
    // Answers every complete request line with the reply, all replies of a read in one write.
    void serve(int fd) {
        char buffer[65536];
        std::string out;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.clear();
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') out += reply_;
            }
            if (!out.empty() && !send_all(fd, out)) break;
        }
        ::close(fd);
    }

    std::string reply_;
    std::vector<int> clients_;
    std::vector<std::thread> servers_;
};

// ---- Bursts: several requests in one write, each round timed until all its replies came ----

constexpr int kBurst = 2;

// A blocking TCP connection to the daemon's 127.0.0.1 listener at `port`, upgraded to a
// WebSocket at `target`. Without Nagle on the bench's side, so that only the daemon's shows.
int open_websocket(std::uint16_t port, const std::string& target, const std::string& header) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        die("cannot connect to port " + std::to_string(port));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                (header.empty() ? "" : header + "\r\n") + "\r\n";
    if (!send_all(fd, request)) die("send failed");
    // The response head a byte at a time, so that no frame after it is taken.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        char c;
        if (::recv(fd, &c, 1, 0) != 1) die("the upgrade got no answer");
        head.push_back(c);
    }
    if (head.find(" 101 ") == std::string::npos) die("upgrade refused: " + head);
    return fd;
}

// A client's text frame, masked as every client frame is.
std::string text_frame(std::string_view payload) {
    std::string frame(1, static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else {
        if (n > 0xffff) die("a frame too long for the bench");
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i)
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// Reads until at least one more byte has arrived; returns how many reply frames (text frames
// with an id) are complete now.
class ReplyFrameCounter {
  public:
    explicit ReplyFrameCounter(int fd) : fd_(fd) {}
    std::size_t read_some() {
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (n <= 0) die("a WebSocket ended early");
        pending_.append(buffer_, static_cast<std::size_t>(n));
        std::size_t replies = 0;
        for (;;) {
            if (pending_.size() < 2) break;
            const int opcode = static_cast<unsigned char>(pending_[0]) & 0x0f;
            std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7f;
            std::size_t at = 2;
            if (length >= 126) {
                const std::size_t ext = length == 126 ? 2 : 8;
                if (pending_.size() < at + ext) break;
                length = 0;
                for (std::size_t k = 0; k < ext; ++k)
                    length = (length << 8) | static_cast<unsigned char>(pending_[at + k]);
                at += ext;
            }
            if (pending_.size() < at + length) break;
            const std::string_view payload = std::string_view(pending_).substr(at, length);
            if (opcode == 8) {
                const int code = payload.size() >= 2
                                     ? (static_cast<unsigned char>(payload[0]) << 8 |
                                        static_cast<unsigned char>(payload[1]))
                                     : 0;
                die("the daemon closed a WebSocket with code " + std::to_string(code));
            }
            if (opcode == 1 && payload.find("\"id\"") != std::string_view::npos) ++replies;
            pending_.erase(0, at + length);
        }
        return replies;
    }

  private:
    int fd_;
    char buffer_[65536];
    std::string pending_;
};

// One path's bursts: its connection, how its requests are written, and what came back.
template <class Counter>
class BurstPath {
  public:
    BurstPath(int fd, std::function<std::string(std::uint64_t)> request)
        : fd_(fd), request_(std::move(request)), replies_(fd) {}

    void run(std::size_t rounds) {
        std::string burst;
        for (std::size_t r = 0; r < rounds; ++r) {
            burst.clear();
            for (int i = 0; i < kBurst; ++i) burst += request_(next_id_++);
            const auto start = Clock::now();
            if (!send_all(fd_, burst)) die("send failed");
            std::size_t got = 0;
            while (got < kBurst) got += replies_.read_some();
            micros_.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }

    Figures figures() {
        std::sort(micros_.begin(), micros_.end());
        Figures f;
        double total = 0;
        for (double m : micros_) total += m;
        f.per_second = static_cast<double>(micros_.size()) * 1e6 / total;
        f.median_us = micros_[micros_.size() / 2];
        f.p99_us = micros_[micros_.size() * 99 / 100];
        return f;
    }

  private:
    int fd_;
    std::function<std::string(std::uint64_t)> request_;
    Counter replies_;
    std::uint64_t next_id_ = 2000000;
    std::vector<double> micros_;
};

void print_row(const char* what, double ours, double baseline, const char* unit, double ratio) {
    std::printf("  %-38s %12.0f %-6s %12.0f %-6s %7.3f\n", what, ours, unit, baseline, unit, ratio);
}

}  // namespace

int main(int argc, char** argv) {
    kavrel::platform::ignore_sigpipe();
    // Taken out before the common options are read.
    bool profile_in_flight = false;
    std::vector<char*> args(argv, argv + argc);
    std::erase_if(args, [&](char* arg) {
        const bool is = std::strcmp(arg, "--profile-in-flight") == 0;
        profile_in_flight = profile_in_flight || is;
        return is;
    });
    const kavrel::bench::BenchOptions options = kavrel::bench::parse_bench_options(
        static_cast<int>(args.size()), args.data(), "kavrel-status-bench", KAVREL_DAEMON_BINARY);
    const bool quick = options.quick;
    const std::string& binary = options.daemon;
    const std::size_t scale = quick ? 5 : 1;

    DaemonUnderTest daemon(binary, "kavrel-status-bench", {"--ahp"});
    std::vector<int> pipes;
    for (int i = 0; i < 16; ++i) pipes.push_back(daemon.connect());
    const std::string reply = sample_reply(pipes[0]);
    const std::size_t request_bytes = status_request(1000000).size();
    EchoPairs echo(16, reply);

    std::printf(
        "kavrel/daemon/status: the daemon over its pipe (raw connections after the "
        "handshake)\nagainst the same bytes echoed over Unix socketpairs "
        "(request %zu bytes, reply %zu bytes)\n\n",
        request_bytes, reply.size());
    std::printf("  %-38s %19s %19s %7s\n", "", "daemon", "socketpair echo", "ratio");

    const std::vector<int> one_pipe(pipes.begin(), pipes.begin() + 1);
    const std::vector<int> one_echo(echo.clients().begin(), echo.clients().begin() + 1);
    if (profile_in_flight) {
        const double rate = throughput(one_pipe, 4000000);
        std::printf("1 client, 32 in flight: %.0f req/s\n", rate);
        return 0;
    }
    if (options.profile) {
        // One client, one request at a time, for a profiler.
        const Figures f = latency(one_pipe, 200000);
        std::printf("1 client, one at a time: median %.1f us\n", f.median_us);
        return 0;
    }
    struct Run {
        const char* label;
        const std::vector<int>& ours;
        const std::vector<int>& baseline;
        std::size_t per_client;
    };
    const Run pipelined[] = {
        {"1 client, 32 in flight", one_pipe, one_echo, 100000 / scale},
        {"16 clients, 32 in flight each", pipes, echo.clients(), 6000 / scale},
    };
    double pipelined_rate[2] = {0, 0};
    double pipelined_ratio[2] = {0, 0};
    for (std::size_t i = 0; i < std::size(pipelined); ++i) {
        const Run& run = pipelined[i];
        throughput(run.ours, run.per_client / 20);  // warm up
        const double ours = throughput(run.ours, run.per_client);
        const double base = throughput(run.baseline, run.per_client);
        print_row(run.label, ours, base, "req/s", ours / base);
        pipelined_rate[i] = ours;
        pipelined_ratio[i] = ours / base;
    }
    const Run one_at_a_time[] = {
        {"1 client, one at a time", one_pipe, one_echo, 10000 / scale},
        {"16 clients, one at a time each", pipes, echo.clients(), 1000 / scale},
    };
    double one_median_ratio = 0;  // the echo's median over ours, one client
    for (const Run& run : one_at_a_time) {
        latency(run.ours, run.per_client / 20);  // warm up
        const Figures ours = latency(run.ours, run.per_client);
        const Figures base = latency(run.baseline, run.per_client);
        if (&run == &one_at_a_time[0]) one_median_ratio = base.median_us / ours.median_us;
        const std::string label = run.label;
        print_row((label + ": req/s").c_str(), ours.per_second, base.per_second, "req/s",
                  ours.per_second / base.per_second);
        std::printf("  %-38s %12.1f %-6s %12.1f %-6s %7.3f\n", (label + ": median").c_str(),
                    ours.median_us, "us", base.median_us, "us", base.median_us / ours.median_us);
        std::printf("  %-38s %12.1f %-6s %12.1f %-6s %7.3f\n", (label + ": p99").c_str(),
                    ours.p99_us, "us", base.p99_us, "us", base.p99_us / ours.p99_us);
    }
    std::printf(
        "\nratio: the daemon's speed as a share of the bare socket's (echo time / daemon "
        "time); 1.0 would mean the daemon costs nothing beyond the socket.\n");

    // The three paths take turns in slices, so that a slower stretch of a shared machine weighs
    // on each alike.
    const std::optional<std::uint16_t> ahp_port = daemon.discovery().ahp_port;
    if (!ahp_port) die("the daemon has no AHP endpoint");
    std::string ahp_token = kavrel::bench::read_file(daemon.home() / "daemon/ahp.token");
    while (!ahp_token.empty() && ahp_token.back() == '\n') ahp_token.pop_back();
    BurstPath<LineCounter> pipe_bursts(one_pipe[0], status_request);
    BurstPath<ReplyFrameCounter> app_bursts(
        open_websocket(daemon.discovery().ws_port, "/", "Authorization: Bearer " + daemon.token()),
        [](std::uint64_t id) {
            std::string request = status_request(id);
            request.pop_back();
            return text_frame(request);
        });
    BurstPath<ReplyFrameCounter> ahp_bursts(
        open_websocket(*ahp_port, "/ahp?tkn=" + ahp_token, ""), [](std::uint64_t id) {
            return text_frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                              R"(,"method":"ping"})");
        });
    constexpr int kSlices = 10;
    const std::size_t slice_rounds = 400 / scale / kSlices;
    for (int i = 0; i < kSlices; ++i) {
        pipe_bursts.run(slice_rounds);
        app_bursts.run(slice_rounds);
        ahp_bursts.run(slice_rounds);
    }
    const Figures pipe_burst = pipe_bursts.figures();
    const Figures app_burst = app_bursts.figures();
    const Figures ahp_burst = ahp_bursts.figures();
    std::printf("\n%d requests in one write, each round until all replies came (%zu rounds):\n",
                kBurst, slice_rounds * kSlices);
    std::printf("  %-38s %19s %19s %7s\n", "", "this path", "pipe, status", "ratio");
    const std::pair<const char*, const Figures*> burst_rows[] = {
        {"pipe, status", &pipe_burst},
        {"app WebSocket, status", &app_burst},
        {"AHP WebSocket, ping", &ahp_burst},
    };
    for (const auto& [label, f] : burst_rows) {
        const std::string name = label;
        std::printf("  %-38s %12.1f %-6s %12.1f %-6s %7.3f\n", (name + ": median").c_str(),
                    f->median_us, "us", pipe_burst.median_us, "us",
                    pipe_burst.median_us / f->median_us);
        std::printf("  %-38s %12.1f %-6s %12.1f %-6s %7.3f\n", (name + ": p99").c_str(), f->p99_us,
                    "us", pipe_burst.p99_us, "us", pipe_burst.p99_us / f->p99_us);
    }

    const double scaling = pipelined_rate[1] / pipelined_rate[0];
    std::printf("\ntargets:\n");
    std::printf("  16 clients x 32 in flight >= 2x one client: %.2fx  %s\n", scaling,
                scaling >= 2.0 ? "met" : "MISSED");
    std::printf("  1 client x 32 in flight >= 0.25 of the echo: %.3f  %s\n", pipelined_ratio[0],
                pipelined_ratio[0] >= 0.25 ? "met" : "MISSED");
    std::printf("  1 client one at a time, median within 2x the echo's: %.2fx  %s\n",
                1.0 / one_median_ratio, one_median_ratio >= 0.5 ? "met" : "MISSED");
    // TCP on the loopback and the WebSocket's framing cost about twice the pipe's round trip,
    // and an AHP connection's reader and writer run on a strand of the daemon's pool, a thread
    // hand-off more; a reply held back by Nagle costs a thousand times the pipe's.
    constexpr double kBurstTarget = 4.0;
    const double app_burst_ratio = app_burst.median_us / pipe_burst.median_us;
    const double ahp_burst_ratio = ahp_burst.median_us / pipe_burst.median_us;
    std::printf("  app WebSocket burst of %d, median within %.0fx the pipe's: %.2fx  %s\n", kBurst,
                kBurstTarget, app_burst_ratio, app_burst_ratio <= kBurstTarget ? "met" : "MISSED");
    std::printf("  AHP WebSocket burst of %d, median within %.0fx the pipe's: %.2fx  %s\n", kBurst,
                kBurstTarget, ahp_burst_ratio, ahp_burst_ratio <= kBurstTarget ? "met" : "MISSED");
    return 0;
}
