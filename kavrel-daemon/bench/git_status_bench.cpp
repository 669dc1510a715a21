// GitOperations::status on a repository of 20,000 tracked files with 500 of them changed,
// beside `git status --porcelain=v1 -b` started directly on the same tree. Both sides take
// turns; each figure is the median of the rounds. The repository lives in a temporary folder
// under its own git config and is removed at the end.
//
//   kavrel-git-status-bench [--quick]

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "workspace/git_operations.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavrel::daemon::GitOperations;
using kavrel::daemon::GitSettings;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;  // 20,000 files
constexpr int kChanged = 500;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "kavrel-git-status-bench: %s\n", why.c_str());
    std::exit(1);
}

kavrel::platform::Command git_command(const fs::path& repo, std::vector<std::string> args) {
    kavrel::platform::Command git("git");
    git.args(args).working_folder(repo).standard_input(kavrel::platform::Stdio::null);
    return git;
}

std::string git(const fs::path& repo, std::vector<std::string> args) {
    auto ran = kavrel::platform::run_with_timeout(git_command(repo, std::move(args)),
                                                  std::chrono::minutes(10));
    if (!ran) die("git could not run: " + ran.error().message());
    if (!ran->status.success()) die("git failed: " + ran->err);
    return ran->out;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + path.string());
}

fs::path make_repository(const fs::path& root) {
    const fs::path repo = root / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    for (int d = 0; d < kFolders; ++d) {
        const fs::path folder = repo / ("dir" + std::to_string(d));
        fs::create_directory(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            write_file(folder / ("file" + std::to_string(f) + ".txt"),
                       "line one of " + std::to_string(d * kFilesPerFolder + f) + "\nline two\n");
        }
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "tree"});
    // Spread over the tree: every 40th file.
    for (int i = 0; i < kChanged; ++i) {
        const int n = i * (kFolders * kFilesPerFolder / kChanged);
        write_file(repo / ("dir" + std::to_string(n / kFilesPerFolder)) /
                       ("file" + std::to_string(n % kFilesPerFolder) + ".txt"),
                   "changed\n");
    }
    return repo;
}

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
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 5 : 21;
    kavrel::platform::ignore_sigpipe();

    char pattern[] = "/tmp/kavrel-git-bench-XXXXXX";
    if (!::mkdtemp(pattern)) die("cannot make a temporary folder");
    const fs::path root = fs::canonical(pattern);
    write_file(root / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@kavrel.invalid\n");
    ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    std::printf("building a repository of %d files, %d changed...\n", kFolders * kFilesPerFolder,
                kChanged);
    const fs::path repo = make_repository(root);
    // Brings the index's stat data up to date once, so neither side pays for that.
    git(repo, {"status", "--porcelain=v1", "-b"});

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

        start = Clock::now();
        const std::string out = git(repo, {"status", "--porcelain=v1", "-b"});
        const double direct_ms = ms_since(start);
        if (out.empty()) die("git status printed nothing");
        if (i == 0) continue;  // warm-up
        ours.push_back(ours_ms);
        direct.push_back(direct_ms);
    }
    if (entries != kChanged) die("expected " + std::to_string(kChanged) + " modified files");

    const double a = median(ours);
    const double b = median(direct);
    std::printf("GitOperations::status, 20,000 files, 500 changed (median of %d rounds)\n", rounds);
    std::printf("  GitOperations::status          %8.2f ms\n", a);
    std::printf("  git status --porcelain=v1 -b   %8.2f ms\n", b);
    std::printf("  ratio                          %8.3fx (target: within 1.25x)\n", a / b);

    work.reset();
    runner.join();
    pool.join();
    fs::remove_all(root);
    return 0;
}
