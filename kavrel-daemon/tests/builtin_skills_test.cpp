// Where the built-in skills are found: the environment, beside the program, in a checkout.

#include "config/builtin_skills.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::config {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// One folder layout and the answer expected from it. Paths are kept relative because each row gets
// its own root, whose place is not known when the table is written.
struct Case {
    const char* name;
    std::vector<std::string> folders;  // made under the root, as is the file "file"
    std::vector<std::string> files;    // more files under the root
    std::optional<std::string> env;    // "{root}" stands for the root
    std::string executable_folder;     // under the root; empty: not known
    std::optional<std::string> found;  // under the root
};

// Each search starts again at the beginning of the changed text, so the root's own path must not
// contain the mark. A text without the mark, such as the blank one, comes back unchanged.
std::string with_root(std::string text, const fs::path& root) {
    const std::string mark = "{root}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), root.string());
    }
    return text;
}

// The rows pin down the search order: the environment's folder, then builtin_skills beside the
// program, resources/builtin_skills there, ../Resources/builtin_skills, and last the checkout. A
// candidate counts only as an existing folder; a file or a missing path moves the search on.
TEST(BuiltinSkillsDir, FirstExistingFolderInOrder) {
    // Lies under the root, three levels up from a program in crates/target/release. The row with
    // src/target/release has this same folder and still expects nothing, so its mere presence is
    // not enough.
    const std::string checkout = "packages/tolv-agent-cli/tolv_agent_cli/builtin_skills";
    const Case cases[] = {
        {"environment, trimmed", {"env", "bin/builtin_skills"}, {}, " {root}/env \t", "bin", "env"},
        {"environment naming a file is passed over",
         {"bin/builtin_skills"},
         {},
         "{root}/file",
         "bin",
         "bin/builtin_skills"},
        {"environment naming nothing is passed over",
         {"bin/builtin_skills"},
         {},
         "{root}/none",
         "bin",
         "bin/builtin_skills"},
        {"blank environment", {"bin/builtin_skills"}, {}, "   ", "bin", "bin/builtin_skills"},
        {"environment alone", {"env"}, {}, "{root}/env", "", "env"},
        {"beside the program first",
         {"bin/builtin_skills", "bin/resources/builtin_skills", "Resources/builtin_skills"},
         {},
         std::nullopt,
         "bin",
         "bin/builtin_skills"},
        {"then its resources folder",
         {"bin/resources/builtin_skills", "Resources/builtin_skills"},
         {},
         std::nullopt,
         "bin",
         "bin/resources/builtin_skills"},
        {"then the bundle's Resources",
         {"bin", "Resources/builtin_skills"},
         {},
         std::nullopt,
         "bin",
         "bin/../Resources/builtin_skills"},
        {"a file named builtin_skills is no folder",
         {"bin", "Resources/builtin_skills"},
         {"bin/builtin_skills"},
         std::nullopt,
         "bin",
         "bin/../Resources/builtin_skills"},
        {"a development checkout",
         {"crates/target/release", checkout},
         {},
         std::nullopt,
         "crates/target/release",
         checkout},
        {"a checkout is recognised by its package folder",
         {"src/target/release", checkout},
         {},
         std::nullopt,
         "src/target/release",
         std::nullopt},
        {"beside the program wins over the checkout",
         {"crates/target/release/builtin_skills", checkout},
         {},
         std::nullopt,
         "crates/target/release",
         "crates/target/release/builtin_skills"},
        {"nothing", {"bin"}, {}, std::nullopt, "bin", std::nullopt},
        {"program folder not known", {}, {}, std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir root;
        // Folders come first, as a row may then write a file into one of them, such as
        // bin/builtin_skills into bin.
        for (const auto& f : c.folders) fs::create_directories(root / f);
        write_text(root / "file", "x");
        for (const auto& f : c.files) write_text(root / f, "x");
        // Must stay alive until builtin_skills_dir has read the variable. The blanks around
        // {root}/env are passed on as they are, so the trimming is left to the code under test.
        ScopedEnv env("KAVREL_BUILTIN_SKILLS_DIR",
                      c.env ? std::optional(with_root(*c.env, root.path())) : std::nullopt);
        // An empty folder goes in as nullopt; joined to the root it would name the root itself as
        // the program's folder.
        const auto exe = c.executable_folder.empty()
                             ? std::nullopt
                             : std::optional<fs::path>(root / c.executable_folder);
        const auto got = builtin_skills_dir(exe);
        if (c.found) {
            ASSERT_TRUE(got) << c.name;
            // Path equality compares the written form, not the folder reached, so
            // bin/../Resources/builtin_skills has to come back with its dots in place.
            EXPECT_EQ(*got, root / *c.found) << c.name;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.name;
        }
    }
}

// Without an argument the function finds the program folder by itself. The environment comes first
// in the search, which makes the result independent of where the test binary lies.
TEST(BuiltinSkillsDir, TheRunningProgramUsesTheEnvironment) {
    TempDir root;
    fs::create_directories(root / "skills");
    ScopedEnv env("KAVREL_BUILTIN_SKILLS_DIR", (root / "skills").string());
    EXPECT_EQ(builtin_skills_dir(), root / "skills");
}

}  // namespace
}  // namespace kavrel::config
