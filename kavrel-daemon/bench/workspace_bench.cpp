// The workspace service's file and git work against the real kavrel-daemon, each beside a
// baseline run in the same program on the same files:
//   - "kavrel/workspace/git_status" on a repository of 20,000 tracked files with 500 changed
//     beside `git status --porcelain=v1 -b` run directly on it;
//   - "kavrel/workspace/list_files" of a 25,000-file tree (a query that matches nothing, so
//     the walk examines its whole bound) beside `find -type f` of the tree;
//   - the trust fingerprint of a project with 200 agent resource files, in process and as
//     "kavrel/workspace/trust_status" through the daemon, beside `sha256sum` of the files.
// Prints the median of several rounds (ours and the baseline taking turns) and the ratio.
//
//   kavrel-workspace-bench [--quick] [--daemon PATH]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_repository.h"
#include "platform/process.h"
#include "workspace/file_listing.h"
#include "workspace/fingerprint.h"

#ifndef KAVREL_DAEMON_BINARY
#define KAVREL_DAEMON_BINARY "kavrel-daemon"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavrel::bench::DaemonUnderTest;
using kavrel::bench::die;

using kavrel::bench::write_file;

// 250 folders of 100 files, two levels deep, as a source tree is laid out.
void make_tree(const fs::path& root) {
    for (int top = 0; top < 25; ++top) {
        for (int sub = 0; sub < 10; ++sub) {
            const fs::path folder =
                root / ("module" + std::to_string(top)) / ("part" + std::to_string(sub));
            fs::create_directories(folder);
            for (int file = 0; file < 100; ++file) {
                write_file(folder / ("source_file_" + std::to_string(file) + ".cpp"), "");
            }
        }
    }
}

// 200 extension files of 4 KiB, 20 of them in packages.
std::vector<fs::path> make_project(const fs::path& root) {
    std::vector<fs::path> files;
    const fs::path extensions = root / ".tolv-python" / "extensions";
    fs::create_directories(extensions);
    const std::string content(4096, 'x');
    for (int i = 0; i < 180; ++i) {
        files.push_back(extensions / ("tool_" + std::to_string(i) + ".py"));
        write_file(files.back(), content + std::to_string(i));
    }
    for (int i = 0; i < 20; ++i) {
        const fs::path package = extensions / ("package_" + std::to_string(i));
        fs::create_directories(package);
        files.push_back(package / "__init__.py");
        write_file(files.back(), content + std::to_string(i));
    }
    return files;
}

double seconds_of(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Pair {
    double ours = 0;
    double baseline = 0;
};

// Medians over the rounds, ours and the baseline taking turns after one warm-up each.
Pair measure(int rounds, const std::function<void()>& ours, const std::function<void()>& baseline) {
    ours();
    baseline();
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(seconds_of(ours));
        b.push_back(seconds_of(baseline));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

void run_program(const std::string& program, const std::vector<std::string>& args) {
    kavrel::platform::Command command(program);
    command.args(args)
        .standard_input(kavrel::platform::Stdio::null)
        .standard_output(kavrel::platform::Stdio::pipe)
        .standard_error(kavrel::platform::Stdio::pipe);
    auto out = kavrel::platform::run_with_timeout(command, std::chrono::seconds(60));
    if (!out || !out->status.success()) die(program + " failed");
}

std::string quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";  // the benchmark's own folders need no escaping
}

// Prints the row; gives the ratio (ours over the baseline).
double print_row(const char* what, const char* baseline_name, Pair pair) {
    std::printf("  %-44s %9.2f ms   %-22s %9.2f ms   %6.3f\n", what, pair.ours * 1e3, baseline_name,
                pair.baseline * 1e3, pair.ours / pair.baseline);
    return pair.ours / pair.baseline;
}

}  // namespace

int main(int argc, char** argv) {
    kavrel::platform::ignore_sigpipe();
    const kavrel::bench::BenchOptions options = kavrel::bench::parse_bench_options(
        argc, argv, "kavrel-workspace-bench", KAVREL_DAEMON_BINARY);
    const bool quick = options.quick;
    const std::string& binary = options.daemon;
    const int rounds = quick ? 5 : 21;

    const fs::path scratch = kavrel::bench::make_temporary_folder("kavrel-workspace-bench");
    const fs::path tree = scratch / "tree";
    make_tree(tree);
    const fs::path project = scratch / "project";
    const std::vector<fs::path> resources = make_project(project);
    // Before the daemon starts, which inherits the isolated git configuration.
    kavrel::bench::isolate_git_config(scratch);
    const fs::path repo = kavrel::bench::make_git_repository(scratch);

    DaemonUnderTest daemon(binary, "kavrel-workspace-bench");
    const int fd = daemon.connect();
    std::uint64_t id = 100;
    auto call = [&](const std::string& method, const std::string& params) {
        const std::string reply = DaemonUnderTest::call(
            fd, R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":")" + method +
                    R"(","params":)" + params + "}");
        if (reply.find("\"result\"") == std::string::npos) die(method + " failed: " + reply);
        return reply;
    };
    const std::string trust =
        call("kavrel/workspace/trust_set", "{\"path\":" + quoted(project) + ",\"trusted\":true}");
    call("kavrel/workspace/trust_set", "{\"path\":" + quoted(repo) + ",\"trusted\":true}");

    std::printf(
        "workspace file work: the daemon's side beside a baseline on the same files "
        "(median of %d rounds)\n\n",
        rounds);
    std::printf("  %-44s %12s   %-22s %12s   %6s\n", "", "ours", "baseline", "", "ratio");

    const std::string repo_params = "{\"path\":" + quoted(repo) + "}";
    print_row("git_status, 20,000 files (500 changed), daemon", "git status --porcelain",
              measure(
                  rounds,
                  [&] {
                      if (call("kavrel/workspace/git_status", repo_params).find("dir0/file0.txt") ==
                          std::string::npos)
                          die("git_status missed a changed file");
                  },
                  [&] {
                      kavrel::bench::git(repo, {"status", "--porcelain=v1", "-b"});
                  }));

    const std::string list_params =
        "{\"path\":" + quoted(tree) + ",\"query\":\"no such file\",\"limit\":2000}";
    const double listing =
        print_row("list_files, 25,000 files, through the daemon", "find -type f",
                  measure(
                      rounds, [&] { call("kavrel/workspace/list_files", list_params); },
                      [&] {
                          run_program("find", {tree.string(), "-type", "f"});
                      }));

    const double walk = print_row(
        "list_files, 25,000 files, in process", "find -type f",
        measure(
            rounds,
            [&] { kavrel::daemon::list_workspace_files(tree, std::string("no such file"), 2000); },
            [&] {
                run_program("find", {tree.string(), "-type", "f"});
            }));
    std::vector<std::string> sha_args;
    for (const fs::path& file : resources) sha_args.push_back(file.string());
    const auto sha256sum = [&] { run_program("sha256sum", sha_args); };
    print_row("fingerprint, 200 resource files, in process", "sha256sum of the files",
              measure(
                  rounds,
                  [&] {
                      if (!kavrel::daemon::project_fingerprint(daemon.home(), project))
                          die("no fingerprint");
                  },
                  sha256sum));
    const std::string status_params = "{\"path\":" + quoted(project) + "}";
    print_row(
        "trust_status, 200 resource files, daemon", "sha256sum of the files",
        measure(
            rounds,
            [&] {
                if (call("kavrel/workspace/trust_status", status_params).find("\"trusted\":true") ==
                    std::string::npos)
                    die("the project is not trusted: " + trust);
            },
            sha256sum));

    std::printf("\ntargets:\n");
    std::printf("  list_files through the daemon within 1.5x of find: %.3fx  %s\n", listing,
                listing <= 1.5 ? "met" : "MISSED");
    std::printf("  list_files in process within 1.5x of find: %.3fx  %s\n", walk,
                walk <= 1.5 ? "met" : "MISSED");

    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
