// "kavrel/daemon/status" against the real kavrel-daemon over its pipe, from 1 and from 16
// clients (raw pipe connections after the handshake, one thread each), beside the same request
// and reply bytes echoed over Unix socketpairs by one thread per pair. Prints requests per
// second with several requests in flight per client, the latency of one request at a time
// (median and p99), and the ratio of the two sides.
//
//   kavrel-status-bench [--quick] [--daemon PATH] [--profile | --profile-in-flight]
//
// --profile runs only the one-client, one-at-a-time row for a long time, --profile-in-flight
// only the one-client row with 32 in flight, for perf.

#include <fcntl.h>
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

    DaemonUnderTest daemon(binary, "kavrel-status-bench");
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

    const double scaling = pipelined_rate[1] / pipelined_rate[0];
    std::printf("\ntargets:\n");
    std::printf("  16 clients x 32 in flight >= 2x one client: %.2fx  %s\n", scaling,
                scaling >= 2.0 ? "met" : "MISSED");
    std::printf("  1 client x 32 in flight >= 0.25 of the echo: %.3f  %s\n", pipelined_ratio[0],
                pipelined_ratio[0] >= 0.25 ? "met" : "MISSED");
    std::printf("  1 client one at a time, median within 2x the echo's: %.2fx  %s\n",
                1.0 / one_median_ratio, one_median_ratio >= 0.5 ? "met" : "MISSED");
    return 0;
}
