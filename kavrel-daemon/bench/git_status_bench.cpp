// "kavrel/workspace/git_status" through the real daemon, and GitOperations::status in process,
// on a repository of 20,000 tracked files with 500 of them changed, each beside `git status
// --porcelain=v1 -b` started directly on the same tree. The sides take turns; each figure is
// the median of the rounds. The repository lives in a temporary folder under its own git
// config and is removed at the end.
//
//   kavrel-git-status-bench [--quick] [--daemon PATH]

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_repository.h"
#include "platform/process.h"
#include "workspace/git_operations.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavrel::daemon::GitOperations;
using kavrel::daemon::GitSettings;

using kavrel::bench::die;
using kavrel::bench::git;
using kavrel::bench::kChangedFiles;
using kavrel::bench::kTrackedFiles;
using kavrel::bench::make_git_repository;
using kavrel::bench::write_file;

using Status = kavrel::Result<kavrel::wire::GitStatusSummary, kavrel::daemon::WorkspaceError>;

// use_future needs a result it can default-construct.
asio::awaitable<std::optional<Status>> status_of(GitOperations& ops, std::string repo) {
    co_return co_await ops.status(std::move(repo));
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const kavrel::bench::BenchOptions options = kavrel::bench::parse_bench_options(
        argc, argv, "kavrel-git-status-bench", KAVREL_DAEMON_BINARY);
    const int rounds = options.quick ? 5 : 21;
    kavrel::platform::ignore_sigpipe();

    const fs::path root = fs::canonical(kavrel::bench::make_temporary_folder("kavrel-git-bench"));
    // The daemon started below inherits it, so both sides read the same configuration.
    kavrel::bench::isolate_git_config(root);

    std::printf("building a repository of %d files, %d changed...\n", kTrackedFiles, kChangedFiles);
    const fs::path repo = make_git_repository(root);
    const auto direct_status = [&] {
        const auto start = Clock::now();
        if (git(repo, {"status", "--porcelain=v1", "-b"}).empty())
            die("git status printed nothing");
        return ms_since(start);
    };

    // Through the daemon: one pipe connection, the repository trusted first.
    kavrel::bench::DaemonUnderTest daemon(options.daemon, "kavrel-git-status-bench");
    const int fd = daemon.connect();
    std::uint64_t id = 100;
    auto call = [&](const std::string& method, const std::string& params) {
        const std::string reply = kavrel::bench::DaemonUnderTest::call(
            fd, R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":")" + method +
                    R"(","params":)" + params + "}");
        if (reply.find("\"result\"") == std::string::npos) die(method + " failed: " + reply);
        return reply;
    };
    const std::string path_params = "{\"path\":\"" + repo.string() + "\"";
    call("kavrel/workspace/trust_set", path_params + ",\"trusted\":true}");

    std::vector<double> daemon_ms;
    std::vector<double> daemon_direct;
    for (int i = 0; i < rounds + 1; ++i) {
        const auto start = Clock::now();
        const std::string reply = call("kavrel/workspace/git_status", path_params + "}");
        const double ours_ms = ms_since(start);
        if (reply.find("dir0/file0.txt") == std::string::npos) die("no changed file: " + reply);
        const double direct_ms = direct_status();
        if (i == 0) continue;  // warm-up
        daemon_ms.push_back(ours_ms);
        daemon_direct.push_back(direct_ms);
    }

    // In process: the runner and parser alone, without the pipe and the JSON around them.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    asio::thread_pool pool(4);
    GitOperations ops(GitSettings{root, std::chrono::seconds(60), pool.get_executor()});

    std::vector<double> ours;
    std::vector<double> direct;
    std::size_t entries = 0;
    for (int i = 0; i < rounds + 1; ++i) {
        auto start = Clock::now();
        auto future = asio::co_spawn(io, status_of(ops, repo.string()), asio::use_future);
        Status summary = *future.get();
        const double ours_ms = ms_since(start);
        if (!summary) die("status failed: " + summary.error().display());
        entries = summary->modified.size();
        const double direct_ms = direct_status();
        if (i == 0) continue;  // warm-up
        ours.push_back(ours_ms);
        direct.push_back(direct_ms);
    }
    if (entries != kChangedFiles)
        die("expected " + std::to_string(kChangedFiles) + " modified files");

    std::printf("git status, 20,000 files, 500 changed (median of %d rounds)\n", rounds);
    std::printf("  %-40s %8s   %-30s %8s   %s\n", "", "ours", "baseline", "", "ratio");
    const auto row = [](const char* what, double a, double b) {
        std::printf("  %-40s %8.2f ms %-30s %8.2f ms %6.3fx\n", what, a,
                    "git status --porcelain=v1 -b", b, a / b);
    };
    row("kavrel/workspace/git_status, daemon", median(daemon_ms), median(daemon_direct));
    row("GitOperations::status, in process", median(ours), median(direct));
    const double daemon_ratio = median(daemon_ms) / median(daemon_direct);
    std::printf("\ntargets:\n");
    std::printf("  the daemon within 1.25x of git itself: %.3fx  %s\n", daemon_ratio,
                daemon_ratio <= 1.25 ? "met" : "MISSED");

    work.reset();
    runner.join();
    pool.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
