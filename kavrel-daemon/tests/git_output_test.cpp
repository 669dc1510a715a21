// Reading git's porcelain output, and the synthesized diff of new files.

#include "workspace/git_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"
#include "workspace/git_untracked_diff.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

using Paths = std::vector<std::string>;

// The expected fields run branch, staged, modified, untracked. One entry can land in two lists:
// "MM both" is counted as staged and as modified. Without a usable branch line the branch reads
// HEAD.
TEST(GitStatusParseTest, Lines) {
    const struct {
        std::string output;
        wire::GitStatusSummary expected;
        const char* why;
    } cases[] = {
        {"", {"HEAD", {}, {}, {}}, "no branch line"},
        {"## main...origin/main [ahead 1]\n", {"main", {}, {}, {}}, "upstream cut at ..."},
        {"## feature\n", {"feature", {}, {}, {}}, "no upstream: the whole rest"},
        {"## No commits yet on main\n", {"No commits yet on main", {}, {}, {}}, "no commits"},
        {"R  old -> new\r\n", {"HEAD", {"old -> new"}, {}, {}}, "rename, CR dropped"},
        {"MM both\n", {"HEAD", {"both"}, {"both"}, {}}, "staged and modified"},
        {" M work\n", {"HEAD", {}, {"work"}, {}}, "modified only"},
        {"?? new\n", {"HEAD", {}, {}, {"new"}}, "untracked only"},
        {"UU conflict\n", {"HEAD", {"conflict"}, {"conflict"}, {}}, "unmerged"},
        {"A  \"quoted name\"\n", {"HEAD", {"\"quoted name\""}, {}, {}}, "quoting kept"},
        {"M\nMM \n##\n M x", {"HEAD", {}, {"x"}, {}}, "short lines skipped, last line kept"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and c.why tells
    // which row broke.
    for (const auto& c : cases) EXPECT_EQ(parse_status_porcelain(c.output), c.expected) << c.why;
}

// Fields end at a NUL and an empty field closes a record, so a newline inside a path or a lock
// reason splits nothing. A CR at the end of a path is part of the name and stays, unlike in the
// status lines.
TEST(GitWorktreeParseTest, Records) {
    // The s suffix covers the whole joined literal and keeps its NULs. Without it the string would
    // end after "worktree /r".
    const std::string output =
        "worktree /r\0HEAD 111\0branch refs/heads/main\0\0"
        "worktree /r/wt\0HEAD 222\0branch refs/heads/feature\0\0"
        "worktree /r/detached\0HEAD 333\0detached\0\0"
        "worktree /r/line\nbreak\r\0HEAD 444\0locked why\nnot\0\0"
        "worktree /r/odd\0branch refs/remotes/x\0locked\0"s;  // no empty field at the end
    // refs/heads/ is stripped from the branch, while a ref outside it, such as refs/remotes/x, is
    // kept whole. A detached worktree has no branch and a record without a HEAD field has no
    // commit. The flag is true for the first record alone.
    const std::vector<wire::WorktreeInfo> expected = {
        {"/r", "main", "111", true},
        {"/r/wt", "feature", "222", false},
        {"/r/detached", std::nullopt, "333", false},
        {"/r/line\nbreak\r", std::nullopt, "444", false},
        {"/r/odd", "refs/remotes/x", std::nullopt, false},
    };
    EXPECT_EQ(parse_worktree_list(output), expected);
    EXPECT_TRUE(parse_worktree_list("").empty());
}

// Input is one name per line and output is one name per NUL. A name is decoded only when it has
// both an opening and a closing quote, so "half with no closing quote passes through as it is.
TEST(GitNameListTest, QuotedNamesBecomeTheirBytes) {
    const struct {
        std::string output;
        std::string names;
        const char* why;
    } cases[] = {
        {"a\nsub/b c\n", "a\0sub/b c\0"s, "bare names"},
        {"\"nu/\\377\"\n", "nu/\xff\0"s, "an octal byte"},
        {"\"caf\\303\\251\"\n", "caf\xc3\xa9\0"s, "UTF-8 escaped byte by byte"},
        {R"("a\tb\nc\"d\\e\a\b\v\f\r")"s + "\n", "a\tb\nc\"d\\e\a\b\v\f\r\0"s, "C escapes"},
        {"\"x\\001\\177\"\r\n\n", "x\x01\x7f\0"s, "control bytes; CR and empty lines"},
        {"\"\n\"half\n", "\"\0\"half\0"s, "a lone quote is a name"},
    };
    // std::string compares length as well as bytes, so a missing or extra NUL at the end fails the
    // case.
    for (const auto& c : cases) EXPECT_EQ(git_name_list(c.output), c.names) << c.why;
    // What the diff headers write, git_name_list reads back.
    for (const std::string& name : {"nu/\xff"s, "a\tb\n\"\\\x7f"s, "caf\xc3\xa9"s}) {
        // The second name holds a newline, which would read back as two names if git_quoted_name
        // left it bare.
        EXPECT_EQ(git_name_list(git_quoted_name(name) + "\n"), name + '\0') << name;
    }
    // The 0xFF byte is written as three octal digits, while the tab has a short escape of its own.
    EXPECT_EQ(git_quoted_name("b/nu/\xff\t"), R"("b/nu/\377\t")");
}

class UntrackedDiffTest : public ::testing::Test {
  protected:
    // The names are relative to root and each ends in a NUL, the form git_name_list returns.
    std::string diff(const std::string& names) { return untracked_file_diff(root.path(), names); }
    TempDir root;
};

// Pieces follow the order of the names given. An empty file gets its header lines but no ---, +++
// or @@ lines. A single line is written as "+1" without a count, and "x\n\ny" counts as three
// lines, "+1,3", the middle one being a bare "+".
TEST_F(UntrackedDiffTest, PiecesAreByteExact) {
    write_text(root / "empty", "");
    write_text(root / "one", "only line");
    write_text(root / "two", "a\nb\n");
    write_text(root / "dir/three", "x\n\ny");
    // On disk this is one file in root with a backslash in its name. The headers show it as
    // back/slash, yet the content is still read from the real name.
    write_text(root / "back\\slash", "z\n");
    const std::string expected =
        "diff --git a/empty b/empty\nnew file mode 100644\nindex 0000000..0000000\n"
        "diff --git a/one b/one\nnew file mode 100644\nindex 0000000..0000000\n"
        "--- /dev/null\n+++ b/one\n@@ -0,0 +1 @@\n+only line\n\\ No newline at end of file\n"
        "diff --git a/two b/two\nnew file mode 100644\nindex 0000000..0000000\n"
        "--- /dev/null\n+++ b/two\n@@ -0,0 +1,2 @@\n+a\n+b\n"
        "diff --git a/dir/three b/dir/three\nnew file mode 100644\nindex 0000000..0000000\n"
        "--- /dev/null\n+++ b/dir/three\n@@ -0,0 +1,3 @@\n+x\n+\n+y\n"
        "\\ No newline at end of file\n"
        "diff --git a/back/slash b/back/slash\nnew file mode 100644\nindex 0000000..0000000\n"
        "--- /dev/null\n+++ b/back/slash\n@@ -0,0 +1 @@\n+z\n";
    // The doubled NUL after "two" makes an empty name, which must add nothing to the diff.
    EXPECT_EQ(diff("empty\0one\0two\0\0dir/three\0back\\slash\0"s), expected);
}

// A byte that is not UTF-8 or a newline forces quotes, and the a/ or b/ prefix then goes inside
// them. Valid UTF-8, spaces and inner double quotes are left bare, as the third file shows.
TEST_F(UntrackedDiffTest, NamesThatCannotStandBareAreQuotedAsGitQuotesThem) {
    write_text(root / "nu\xff", "x\n");
    write_text(root / "line\nbreak", "");
    write_text(root / "caf\xc3\xa9 \"q\"", "");
    const std::string expected =
        "diff --git \"a/nu\\377\" \"b/nu\\377\"\nnew file mode 100644\n"
        "index 0000000..0000000\n--- /dev/null\n+++ \"b/nu\\377\"\n@@ -0,0 +1 @@\n+x\n"
        "diff --git \"a/line\\nbreak\" \"b/line\\nbreak\"\nnew file mode 100644\n"
        "index 0000000..0000000\n"
        "diff --git a/caf\xc3\xa9 \"q\" b/caf\xc3\xa9 \"q\"\nnew file mode 100644\n"
        "index 0000000..0000000\n";
    EXPECT_EQ(diff("nu\xff\0line\nbreak\0caf\xc3\xa9 \"q\"\0"s), expected);
}

TEST_F(UntrackedDiffTest, SkipsWhatIsNotSmallRegularText) {
    // The size limit is inclusive: a file of exactly kUntrackedFileLimit bytes is shown, and one
    // byte more drops it.
    write_text(root / "limit", std::string(kUntrackedFileLimit, 'a'));
    write_text(root / "over", std::string(kUntrackedFileLimit + 1, 'a'));
    // The s suffix is what gets the NUL and the text after it into the file.
    write_text(root / "nul", "a\0b\n"s);
    // 0xE9 followed by a newline is not valid UTF-8, so this file does not count as text.
    write_text(root / "latin1", "caf\xe9\n");
    write_text(root / "target", "t\n");
    // The target is a small text file that would be shown if the link were followed, so its
    // absence proves that links themselves are passed over.
    fs::create_symlink(root / "target", root / "link");
    fs::create_directory(root / "folder");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // A FIFO nobody writes to would block a read forever; it must be passed over.
    const std::string out = diff("over\0nul\0latin1\0link\0folder\0fifo\0missing\0limit\0"s);
    // Since "limit" is the last name in the list, finding its piece shows that skipped names do
    // not end the walk. Offset 0 shows that they leave nothing in front of it either.
    EXPECT_EQ(out.find("diff --git"), 0u);
    EXPECT_NE(out.find("diff --git a/limit b/limit\n"), std::string::npos);
    // Searching from offset 1 steps past the first header, so a hit could only be a second piece.
    EXPECT_EQ(out.find("diff --git", 1), std::string::npos) << "only limit is shown";
}

TEST_F(UntrackedDiffTest, StopsNearOneMebibyte) {
    // Each piece is a little over 128 KiB once prefixed: eight of them pass 1 MiB.
    const std::string body = std::string(kUntrackedFileLimit - 1, 'a') + "\n";
    std::string names;
    for (int i = 0; i < 10; ++i) {
        write_text(root / ("f" + std::to_string(i)), body);
        // The NUL is appended as a char, because a "\0" literal would add nothing.
        names += "f" + std::to_string(i) + '\0';
    }
    const std::string out = diff(names);
    std::size_t pieces = 0;
    // The bodies hold nothing but the letter a, so each match is one piece's header.
    for (std::size_t pos = out.find("diff --git"); pos != std::string::npos;
         pos = out.find("diff --git", pos + 1)) {
        ++pieces;
    }
    // The names f0 to f9 are equally long and the bodies are the same, so the pieces have one size
    // and this division is exact.
    const std::size_t piece = out.size() / pieces;
    // Integer division rounds down to the number of whole pieces that fit: with eight passing the
    // limit, seven are expected.
    EXPECT_EQ(pieces, kUntrackedTotalLimit / piece)
        << "the piece that passes the limit is left out";
    EXPECT_LE(out.size(), kUntrackedTotalLimit);
}

}  // namespace
}  // namespace kavrel::daemon
