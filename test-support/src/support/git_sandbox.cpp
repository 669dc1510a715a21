/*
 * Creates git repositories in a temporary folder, shielded from the user's and the system's git
 * configuration. The constructor writes a configuration file and sets the environment before any
 * git command starts; repository and bare then go through run, which turns each failure into an
 * exception.
 */
#include "support/git_sandbox.h"

#include <chrono>
#include <stdexcept>

#include "platform/process.h"
#include "support/files.h"

namespace kavrel::testing {

namespace fs = std::filesystem;

// Resolving links here keeps paths built from root_ comparable with the resolved ones git reports.
GitSandbox::GitSandbox() : root_(fs::canonical(dir_.path())) {
    const fs::path config = root_ / "gitconfig";
    write_text(config,
               "[user]\n\tname = Kavrel Test\n\temail = test@kavrel.invalid\n"
               "[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n"
               "[advice]\n\tdetachedHead = false\n");
    env_.set("GIT_CONFIG_GLOBAL", config.string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_TERMINAL_PROMPT", "0");
    // Any of these, inherited for example from a git hook, would point commands at another
    // repository or index.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) {
        env_.set(name, std::nullopt);
    }
    // Repositories never look above the sandbox for another one.
    env_.set("GIT_CEILING_DIRECTORIES", root_.string());
}

std::string GitSandbox::run(const fs::path& folder, const std::vector<std::string>& args) {
    platform::Command git("git");
    // With no input to read, git cannot sit waiting for someone to type.
    git.args(args).working_folder(folder).standard_input(platform::Stdio::null);
    auto ran = platform::run_with_timeout(git, std::chrono::seconds(60));
    if (!ran) throw std::runtime_error("git could not run: " + ran.error().message());
    // A failure to run was handled above; here git did run, and its error output explains the
    // failed exit.
    if (!ran->status.success()) {
        std::string shown;
        for (const auto& a : args) shown += " " + a;
        throw std::runtime_error("git" + shown + " failed: " + ran->err);
    }
    return ran->out;
}

fs::path GitSandbox::repository(const std::string& name, bool commit) {
    const fs::path repo = root_ / name;
    fs::create_directories(repo);
    run(repo, {"init", "-q"});
    // Without this commit the repository has no HEAD commit, only an unborn branch.
    if (commit) {
        write_text(repo / "README", "readme\n");
        run(repo, {"add", "README"});
        run(repo, {"commit", "-q", "-m", "first"});
    }
    return repo;
}

fs::path GitSandbox::bare(const std::string& name) {
    const fs::path repo = root_ / name;
    fs::create_directories(repo);
    run(repo, {"init", "-q", "--bare"});
    return repo;
}

}  // namespace kavrel::testing
