// The workspace file listing: its order, what it skips, and its bounds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "workspace/file_listing.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using Files = std::vector<std::string>;

class ListingTest : public ::testing::Test {
  protected:
    void files(const Files& relative) {
        for (const std::string& path : relative) write_text(root / path, "");
    }
    Files list(std::optional<std::string> query = std::nullopt, std::uint64_t limit = 2000) {
        return list_workspace_files(root.path(), query, limit);
    }

    TempDir root;
};

TEST_F(ListingTest, FilesOfAFolderComeFirstThenItsFoldersInAscendingOrder) {
    files({"b.txt", "a.txt", "A.txt", "docs/z.md", "docs/inner/deep.md", "src/main.cpp",
           "src/lib/x.cpp"});
    EXPECT_EQ(list(), (Files{"b.txt", "a.txt", "A.txt", "docs/z.md", "docs/inner/deep.md",
                             "src/main.cpp", "src/lib/x.cpp"}));
}

TEST_F(ListingTest, SkippedFoldersLinksAndSpecialFiles) {
    files({".git/HEAD", ".wuv/a", ".venv/a", "target/a", "__pycache__/a", "node_modules/a",
           "Target/kept", "app/.git", "real.txt"});
    fs::create_directory_symlink(root / "app", root / "linked-folder");
    fs::create_symlink(root / "real.txt", root / "linked-file");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // A file named ".git" (a linked worktree's) is listed; "Target" is not "target".
    EXPECT_EQ(list(), (Files{"real.txt", "Target/kept", "app/.git"}));
}

TEST_F(ListingTest, TheQueryMatchesAnyPartOfTheLoweredPath) {
    files({"src/main.txt", "lib/src/main_test.c", "lib/other.c", "SRC/MAIN.H"});
    const struct {
        std::optional<std::string> query;
        Files expected;
    } cases[] = {
        {"src/main", {"SRC/MAIN.H", "lib/src/main_test.c", "src/main.txt"}},
        {"src\\main", {}},  // every result uses "/"
        {std::string(), {"SRC/MAIN.H", "lib/other.c", "lib/src/main_test.c", "src/main.txt"}},
        {std::nullopt, {"SRC/MAIN.H", "lib/other.c", "lib/src/main_test.c", "src/main.txt"}},
        {"other", {"lib/other.c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(list(c.query), c.expected) << c.query.value_or("-");
}

TEST_F(ListingTest, TheLimitAndTheEntryBound) {
    files({"c", "b", "a"});
    EXPECT_EQ(list(std::nullopt, 1), (Files{"c"}));
    EXPECT_EQ(list(std::nullopt, 2), (Files{"c", "b"}));

    // 25000 entries are examined at most: the folder entries count too.
    TempDir big;
    for (int d = 0; d < 26; ++d) {
        for (int f = 0; f < 1000; ++f) {
            write_text(big / std::to_string(100 + d) / std::to_string(1000 + f), "");
        }
    }
    EXPECT_TRUE(list_workspace_files(big.path(), "no such file", 2000).empty());
    // The walk meets 26 folder entries, then the files of folder 100 onwards: the 24,974 it may
    // still examine end inside folder 124, whose smallest names it never reaches.
    Files found = list_workspace_files(big.path(), "124/", 2000);
    EXPECT_EQ(found.size(), 974u);
    EXPECT_EQ(found.back(), "124/1026");
    EXPECT_TRUE(list_workspace_files(big.path(), "125/", 2000).empty());
}

TEST_F(ListingTest, AnEmptyOrMissingRootListsNothing) {
    EXPECT_TRUE(list().empty());
    files({"node_modules/x", ".git/y"});
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(list_workspace_files(root / "missing", std::nullopt, 10).empty());
}

}  // namespace
}  // namespace kavrel::daemon
