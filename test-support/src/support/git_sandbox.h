#pragma once

// Real git repositories for tests, cut off from the user's own git setup: a global config file
// of the sandbox's own (author, "main" as the first branch), no system config, no prompts.
//
//   GitSandbox git;
//   fs::path repo = git.repository("repo");          // git init, one commit of README
//   fs::path remote = git.bare("remote.git");
//   git.run(repo, {"remote", "add", "origin", remote.string()});

#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace kavrel::testing {

class GitSandbox {
  public:
    GitSandbox();

    // The sandbox's own folder, in canonical form; repositories are made inside it.
    const std::filesystem::path& path() const { return root_; }

    // git with these arguments in `folder`; its standard output. Throws with git's error
    // output when it fails, so a broken setup fails the test plainly.
    std::string run(const std::filesystem::path& folder, const std::vector<std::string>& args);

    // A new repository; with `commit`, README holding "readme\n" is committed on main.
    std::filesystem::path repository(const std::string& name, bool commit = true);
    // A new bare repository, for pushes.
    std::filesystem::path bare(const std::string& name);

  private:
    TempDir dir_;
    std::filesystem::path root_;
    ScopedEnv env_;
};

}  // namespace kavrel::testing
