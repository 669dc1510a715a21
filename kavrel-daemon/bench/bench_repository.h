#pragma once

// The git repository the benchmarks run status on: 20,000 tracked files (200 folders of 100
// small files) with 500 of them changed after the commit, spread over the tree.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "platform/process.h"

namespace kavrel::bench {

inline constexpr int kRepoFolders = 200;
inline constexpr int kFilesPerRepoFolder = 100;
inline constexpr int kTrackedFiles = kRepoFolders * kFilesPerRepoFolder;
inline constexpr int kChangedFiles = 500;

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + path.string());
}

// git's standard output; ends the program when git fails.
inline std::string git(const std::filesystem::path& repo, std::vector<std::string> args) {
    kavrel::platform::Command command("git");
    command.args(args).working_folder(repo).standard_input(kavrel::platform::Stdio::null);
    auto ran = kavrel::platform::run_with_timeout(command, std::chrono::minutes(10));
    if (!ran) die("git could not run: " + ran.error().message());
    if (!ran->status.success()) die("git failed: " + ran->err);
    return ran->out;
}

// Gives git (and every program started afterwards, the daemon too) a configuration of its own
// in `root`, so the user's never plays a part.
inline void isolate_git_config(const std::filesystem::path& root) {
    // No automatic gc: one detached after the commit of 20,000 files would run during the
    // timed rounds and delete objects while the folder is being removed.
    write_file(root / "gitconfig",
               "[user]\n\tname = Bench\n\temail = bench@kavrel.invalid\n"
               "[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n");
    ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// The repository in root/repo, its index's stat data brought up to date once so that no
// side of a comparison pays for refreshing it.
inline std::filesystem::path make_git_repository(const std::filesystem::path& root) {
    const std::filesystem::path repo = root / "repo";
    std::filesystem::create_directories(repo);
    git(repo, {"init", "-q"});
    for (int d = 0; d < kRepoFolders; ++d) {
        const std::filesystem::path folder = repo / ("dir" + std::to_string(d));
        std::filesystem::create_directory(folder);
        for (int f = 0; f < kFilesPerRepoFolder; ++f) {
            write_file(
                folder / ("file" + std::to_string(f) + ".txt"),
                "line one of " + std::to_string(d * kFilesPerRepoFolder + f) + "\nline two\n");
        }
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "tree"});
    for (int i = 0; i < kChangedFiles; ++i) {
        const int n = i * (kTrackedFiles / kChangedFiles);
        write_file(repo / ("dir" + std::to_string(n / kFilesPerRepoFolder)) /
                       ("file" + std::to_string(n % kFilesPerRepoFolder) + ".txt"),
                   "changed\n");
    }
    git(repo, {"status", "--porcelain=v1", "-b"});
    return repo;
}

}  // namespace kavrel::bench
