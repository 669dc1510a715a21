// The git operations on real repositories, with a bare repository as the remote and a small
// stand-in for gh.

#include "workspace/git_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "support/coroutines.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/git_sandbox.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using kavrel::testing::GitSandbox;
using kavrel::testing::read_text;
using kavrel::testing::read_text_if_any;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::TestRuntime;
using kavrel::testing::write_script;
using kavrel::testing::write_text;

using Paths = std::vector<std::string>;

// "" for success, else the error as the reply's message would show it.
template <class T>
std::string failure(const Result<T, WorkspaceError>& r) {
    // An invalid argument shows its bare text. Other kinds go through display(), which puts words
    // in front of what git or gh said, as in "git command failed: no auth".
    if (r) return "";
    return r.error().kind == WorkspaceError::Kind::invalid_argument ? r.error().text
                                                                    : r.error().display();
}

// Every test gets its own sandbox and repository. The operation under test goes through `ops`,
// while `git` prepares the state and gives a second opinion on the result without passing through
// the code being tested.
class GitOperationsTest : public ::testing::Test {
  protected:
    // Drives a coroutine to its end on the test runtime and hands back its result, so that test
    // bodies read as plain sequential code.
    template <class T>
    T run(asio::awaitable<T> body) {
        return rt.run(std::move(body));
    }
    // A failed status is recorded as a test failure and replaced by an empty summary, so the error
    // side is not dereferenced and the comparison in the caller still runs.
    wire::GitStatusSummary status_of(const fs::path& folder) {
        auto r = run(ops.status(folder.string()));
        EXPECT_TRUE(r) << failure(r);
        return r ? *r : wire::GitStatusSummary{};
    }
    std::string root() const { return repo.string(); }
    std::string git(const std::vector<std::string>& args) { return sandbox.run(repo, args); }

    // The order of these members matters: `repo` is made by `sandbox`, and `ops` takes the
    // sandbox's path and the runtime's pool, so each must be declared after what it uses.
    TestRuntime rt{4};
    GitSandbox sandbox;
    fs::path repo = sandbox.repository("repo");
    // The 60 seconds are the limit for a git command, far above what these small repositories
    // need; the time limit test builds its own GitOperations with a shorter one.
    GitOperations ops{GitSettings{sandbox.path(), 60s, rt.pool()}};
};

// both.txt is staged with "b2" and then changed again with "b3", so it belongs in two lists at
// once. The rename is one staged entry naming both ends, and debug.log is left out because
// .gitignore covers it.
TEST_F(GitOperationsTest, StatusSortsEntries) {
    write_text(repo / "old.txt", "o\n");
    write_text(repo / "both.txt", "b\n");
    write_text(repo / ".gitignore", "*.log\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "files"});
    git({"mv", "old.txt", "new.txt"});
    write_text(repo / "both.txt", "b\nb2\n");
    git({"add", "both.txt"});
    write_text(repo / "both.txt", "b\nb2\nb3\n");
    write_text(repo / "fresh.txt", "f\n");
    write_text(repo / "debug.log", "ignored\n");
    // Git does not report a FIFO as an untracked file, so the pipe must not turn up in the
    // summary.
    ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);

    // The lists stand in the order staged, changed but not staged, untracked.
    const wire::GitStatusSummary expected{
        "main", {"both.txt", "old.txt -> new.txt"}, {"both.txt"}, {"fresh.txt"}};
    EXPECT_EQ(status_of(repo), expected);
}

TEST_F(GitOperationsTest, StatusBranches) {
    const fs::path remote = sandbox.bare("remote.git");
    git({"remote", "add", "origin", remote.string()});
    // The -u gives main an upstream. After the next commit git's branch line carries the
    // upstream's name and "[ahead 1]" behind the branch name, and both have to be cut away.
    git({"push", "-q", "-u", "origin", "main"});
    write_text(repo / "README", "ahead\n");
    git({"commit", "-q", "-am", "ahead"});
    EXPECT_EQ(status_of(repo).branch, "main") << "upstream and [ahead 1] cut off";

    git({"checkout", "-q", "-b", "feature"});
    EXPECT_EQ(status_of(repo).branch, "feature") << "no upstream";

    // The false asks for a repository without a commit. Git then words its branch line
    // differently, and that wording is passed on whole as the branch.
    const fs::path fresh = sandbox.repository("fresh", false);
    write_text(fresh / "a", "a\n");
    write_text(fresh / "b", "b\n");
    sandbox.run(fresh, {"add", "a"});
    const wire::GitStatusSummary expected{"No commits yet on main", {"a"}, {}, {"b"}};
    EXPECT_EQ(status_of(fresh), expected);
}

TEST_F(GitOperationsTest, StatusOfAConflict) {
    write_text(repo / "c.txt", "base\n");
    git({"add", "c.txt"});
    git({"commit", "-q", "-m", "base"});
    git({"checkout", "-q", "-b", "side"});
    write_text(repo / "c.txt", "side\n");
    git({"commit", "-q", "-am", "side"});
    git({"checkout", "-q", "main"});
    write_text(repo / "c.txt", "main\n");
    git({"commit", "-q", "-am", "main"});
    // A merge that stops at a conflict exits with an error, which the sandbox turns into an
    // exception. Expecting it also proves that the conflict was really made.
    EXPECT_THROW(git({"merge", "-q", "side"}), std::runtime_error);

    // An unmerged file has a mark in both of git's status columns, so it is listed as staged and
    // as changed.
    const wire::GitStatusSummary expected{"main", {"c.txt"}, {"c.txt"}, {}};
    EXPECT_EQ(status_of(repo), expected);
}

TEST_F(GitOperationsTest, StatusOutsideARepositoryIsGitsOwnComplaint) {
    const fs::path plain = sandbox.path() / "plain";
    fs::create_directory(plain);
    auto r = run(ops.status(plain.string()));
    ASSERT_FALSE(r);
    // The folder exists, so git does start, and the refusal is its own: the kind is git_failed and
    // the text is git's message without a prefix.
    EXPECT_EQ(r.error().kind, WorkspaceError::Kind::git_failed);
    EXPECT_TRUE(r.error().text.starts_with("fatal: not a git repository")) << r.error().text;
}

// Git's plain diff leaves untracked files out, so the operation appends a made-up piece for each
// of them. The expected text is git's own output followed by those pieces.
TEST_F(GitOperationsTest, DiffAddsNewFilesAfterGitsOwn) {
    write_text(repo / "README", "changed\n");
    // Without a final line break, the piece must end in git's "No newline at end of file" marker.
    // The empty file below has no lines to show, so its piece stops after the index line, with no
    // "---", "+++" or "@@".
    write_text(repo / "new.txt", "n1\nn2");
    write_text(repo / "sub/empty", "");
    // Opening a FIFO to read it would wait for a writer, so the diff has to pass over it instead
    // of reading it as a new file.
    ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
    const std::string own = git({"diff"});
    ASSERT_FALSE(own.empty());

    auto r = run(ops.diff(root(), false));
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(*r, own +
                      "diff --git a/new.txt b/new.txt\nnew file mode 100644\n"
                      "index 0000000..0000000\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n"
                      "+n1\n+n2\n\\ No newline at end of file\n"
                      "diff --git a/sub/empty b/sub/empty\nnew file mode 100644\n"
                      "index 0000000..0000000\n");

    git({"add", "README"});
    auto staged = run(ops.diff(root(), true));
    ASSERT_TRUE(staged) << failure(staged);
    // new.txt and sub/empty are still untracked here, so an equal text shows that the staged diff
    // leaves them out.
    EXPECT_EQ(*staged, git({"diff", "--cached"})) << "no synthesized pieces";
    auto nothing_new = run(ops.diff(root(), false));
    ASSERT_TRUE(nothing_new);
    // The two new files still fill this diff. README alone must be gone from it, as its change now
    // sits in the index.
    EXPECT_EQ(nothing_new->find("diff --git a/README"), std::string::npos);
}

// Names are written as git quotes them: the whole "a/..." or "b/..." path goes in double quotes, a
// tab becomes \t and the byte 0xff becomes its octal form \377. The result is plain ASCII even
// when a name is not valid UTF-8. A file of one line has the hunk header "+1" without a count.
TEST_F(GitOperationsTest, DiffShowsNewFilesWhoseNamesAreNotUtf8) {
    write_text(repo / "nu/\xff", "x\n");
    write_text(repo / "a\tb", "y\n");
    auto r = run(ops.diff(root(), false));
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(*r,
              "diff --git \"a/a\\tb\" \"b/a\\tb\"\nnew file mode 100644\nindex 0000000..0000000\n"
              "--- /dev/null\n+++ \"b/a\\tb\"\n@@ -0,0 +1 @@\n+y\n"
              "diff --git \"a/nu/\\377\" \"b/nu/\\377\"\nnew file mode 100644\n"
              "index 0000000..0000000\n--- /dev/null\n+++ \"b/nu/\\377\"\n@@ -0,0 +1 @@\n+x\n");
}

// Both operations run with and without a first commit, because unstaging normally resets an entry
// to what HEAD holds, and in a new repository there is no HEAD to take it from.
TEST_F(GitOperationsTest, StageAndUnstageTakePathsLiterally) {
    for (bool committed : {true, false}) {
        const fs::path folder = sandbox.repository(committed ? "with-head" : "no-head", committed);
        for (const char* name : {"*", "a", "b"}) write_text(folder / name, "x\n");
        // An empty list stands for the whole repository, here and in the last unstage below.
        auto staged = run(ops.stage(folder.string(), {}));
        ASSERT_TRUE(staged) << failure(staged);
        EXPECT_EQ(status_of(folder).staged, (Paths{"*", "a", "b"})) << committed;

        // Read as a pattern, "*" would take a and b along.
        auto unstaged = run(ops.unstage(folder.string(), {"*"}));
        ASSERT_TRUE(unstaged) << failure(unstaged);
        EXPECT_EQ(status_of(folder).staged, (Paths{"a", "b"})) << committed;
        EXPECT_EQ(status_of(folder).untracked, (Paths{"*"})) << committed;

        ASSERT_TRUE(run(ops.unstage(folder.string(), {})));
        EXPECT_EQ(status_of(folder).staged, Paths{}) << committed;
    }
}

// Staging and unstaging differ in what they accept. An absolute path inside the repository may be
// staged, while unstage applies the stricter path check and refuses "../x" by its text alone.
TEST_F(GitOperationsTest, StageChecksOnlyEmptinessAndNul) {
    write_text(repo / "abs.txt", "a\n");
    EXPECT_EQ(failure(run(ops.stage(root(), {(repo / "abs.txt").string()}))), "");
    EXPECT_EQ(status_of(repo).staged, Paths{"abs.txt"});
    const std::string refused = "stage path must be non-empty and contain no NUL bytes";
    // One bad entry refuses the request even though the path before it is fine.
    EXPECT_EQ(failure(run(ops.stage(root(), {"abs.txt", ""}))), refused);
    EXPECT_EQ(failure(run(ops.stage(root(), {"a\0b"s}))), refused);
    EXPECT_EQ(failure(run(ops.unstage(root(), {"../x"}))),
              "unstage path contains forbidden path segment: ../x");
}

// Read as a pattern, "app/[id].tsx" means one letter, i or d, and so matches app/i.tsx. Both files
// are changed, so a revert that let git expand the name would restore the wrong one, and the
// assertions on the two contents tell the readings apart.
TEST_F(GitOperationsTest, RevertRestoresOnlyTheNamedFile) {
    write_text(repo / "app/[id].tsx", "one\n");
    write_text(repo / "app/i.tsx", "two\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "app"});
    write_text(repo / "app/[id].tsx", "changed\n");
    write_text(repo / "app/i.tsx", "changed\n");

    // The last field is include_untracked: whether new files are also deleted from disk.
    wire::WorkspaceRevertRequest request{root(), {"app/[id].tsx"}, false};
    auto r = run(ops.revert(request));
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(read_text(repo / "app/[id].tsx"), "one\n");
    EXPECT_EQ(read_text(repo / "app/i.tsx"), "changed\n") << "the pattern's other match";

    // A new file named "*" leaves the index by itself.
    write_text(repo / "*", "star\n");
    write_text(repo / "other.txt", "other\n");
    // The setup needs literal pathspecs too. As a pattern, "*" would also stage the changed
    // app/i.tsx and spoil the expected list.
    git({"--literal-pathspecs", "add", "*", "other.txt"});
    wire::WorkspaceRevertRequest star{root(), {"*"}, false};
    ASSERT_EQ(failure(run(ops.revert(star))), "");
    EXPECT_EQ(status_of(repo).staged, Paths{"other.txt"});
    // README is tracked and unchanged. Had "*" been expanded while dropping entries from the
    // index, README would have gone with it.
    EXPECT_EQ(git({"ls-files", "README"}), "README\n");
}

// Git lists a tracked file under one spelling, so a path must be brought to that form before it is
// looked up. The last two spellings name the folder, and the changed file below it is restored as
// well.
TEST_F(GitOperationsTest, RevertOfAnotherSpellingRestoresTheTrackedFile) {
    write_text(repo / "app/i.tsx", "one\n");
    write_text(repo / "app/j.tsx", "two\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "app"});
    // Taken for new files, these would leave the index and, with include_untracked, the disk.
    for (const char* spelling : {"./app/i.tsx", "app//i.tsx", "app/./i.tsx", "app/i.tsx/",
                                 "app\\i.tsx", "app/", "./app"}) {
        // The file is changed again for each spelling, as the previous round has restored it.
        write_text(repo / "app/i.tsx", "changed\n");
        wire::WorkspaceRevertRequest request{root(), {spelling}, true};
        ASSERT_EQ(failure(run(ops.revert(request))), "") << spelling;
        // A file deleted by mistake reads as no value here, so it shows up as a plain mismatch
        // with "one\n".
        EXPECT_EQ(read_text_if_any(repo / "app/i.tsx"), "one\n") << spelling;
        EXPECT_EQ(read_text_if_any(repo / "app/j.tsx"), "two\n") << spelling;
        // An empty status means that the index and the disk both agree with HEAD, so no entry was
        // dropped and nothing was left staged.
        EXPECT_EQ(git({"status", "--porcelain"}), "") << spelling;
    }
}

TEST_F(GitOperationsTest, RevertActsOnTheFileNamedWhenANameHoldsABackslash) {
    // On Linux "\" is a byte of a name: x\y.txt and x/y.txt are two files. A revert acts on
    // the one that is in HEAD or on disk, and on nothing else.
    using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // A row builds a repository in three steps (committed, changed, created), names the files to
    // revert and gives the refusal and the contents expected afterwards. When both readings of a
    // name exist, the request is refused as ambiguous, whichever of the two is tracked. In the
    // last row a.txt is good and comes first, yet it keeps "changed\n": the paths are resolved
    // before any of them is acted on.
    const struct {
        const char* why;
        Paths committed;  // holding "one\n"
        Paths changed;    // then "changed\n"
        Paths created;    // new files, holding "new\n"
        Paths files;
        std::string refusal;
        Files after;  // none: no longer on disk
    } cases[] = {
        {"a tracked name holding a backslash",
         {"x\\y.txt"},
         {"x\\y.txt"},
         {},
         {"x\\y.txt"},
         "",
         {{"x\\y.txt", "one\n"}}},
        {"a new name holding a backslash",
         {},
         {},
         {"x\\y.txt"},
         {"./x\\y.txt"},
         "",
         {{"x\\y.txt", std::nullopt}}},
        {"backslash as a separator, tracked",
         {"x/y.txt"},
         {"x/y.txt"},
         {},
         {"x\\y.txt"},
         "",
         {{"x/y.txt", "one\n"}}},
        {"backslash as a separator, new",
         {},
         {},
         {"x/y.txt"},
         {"x\\y.txt"},
         "",
         {{"x/y.txt", std::nullopt}}},
        {"both exist: a tracked name with a backslash and a new file",
         {"x\\y.txt"},
         {"x\\y.txt"},
         {"x/y.txt"},
         {"x\\y.txt"},
         "invalid revert path: x\\y.txt",
         {{"x\\y.txt", "changed\n"}, {"x/y.txt", "new\n"}}},
        {"both exist, both tracked and changed",
         {"x\\y.txt", "x/y.txt"},
         {"x\\y.txt", "x/y.txt"},
         {},
         {"x\\y.txt"},
         "invalid revert path: x\\y.txt",
         {{"x\\y.txt", "changed\n"}, {"x/y.txt", "changed\n"}}},
        {"both exist, both new",
         {},
         {},
         {"x\\y.txt", "x/y.txt"},
         {"x\\y.txt"},
         "invalid revert path: x\\y.txt",
         {{"x\\y.txt", "new\n"}, {"x/y.txt", "new\n"}}},
        {"a refusal of one path stops the others",
         {"a.txt", "x\\y.txt", "x/y.txt"},
         {"a.txt", "x\\y.txt"},
         {},
         {"a.txt", "x\\y.txt"},
         "invalid revert path: x\\y.txt",
         {{"a.txt", "changed\n"}, {"x\\y.txt", "changed\n"}, {"x/y.txt", "one\n"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A repository of its own for each row, since files left by one row would decide how the
        // next one's names are read.
        const fs::path folder = sandbox.repository("backslash-" + std::to_string(++n));
        for (const std::string& name : c.committed) write_text(folder / name, "one\n");
        // With no files written, the commit would have nothing to record, and git exits with an
        // error for that.
        if (!c.committed.empty()) {
            sandbox.run(folder, {"add", "."});
            sandbox.run(folder, {"commit", "-q", "-m", "files"});
        }
        for (const std::string& name : c.changed) write_text(folder / name, "changed\n");
        for (const std::string& name : c.created) write_text(folder / name, "new\n");
        // A new file in the index too, which a revert takes out of it.
        if (!c.created.empty()) sandbox.run(folder, {"add", "."});
        // The -uall option lists new files one by one instead of folding them into their folder,
        // so the later comparison notices the loss of a single file.
        const std::string before = sandbox.run(folder, {"status", "--porcelain", "-uall"});

        // With include_untracked set, a wrong choice between the two files would show as a
        // deletion.
        wire::WorkspaceRevertRequest request{folder.string(), c.files, true};
        EXPECT_EQ(failure(run(ops.revert(request))), c.refusal);
        for (const auto& [name, text] : c.after) {
            // A missing file reads as no value, which matches the std::nullopt of rows whose new
            // file must be gone.
            EXPECT_EQ(read_text_if_any(folder / name), text) << name;
        }
        const std::string after = sandbox.run(folder, {"status", "--porcelain", "-uall"});
        if (c.refusal.empty()) {
            // The accepted rows name what they changed or created, so nothing may remain, neither
            // staged nor untracked.
            EXPECT_EQ(after, "") << "all that was named is reverted";
        } else {
            // The comparison includes the index, so dropping a staged entry before refusing would
            // be caught even with the disk untouched.
            EXPECT_EQ(after, before) << "nothing was done";
        }
    }
}

// The two requests follow on from each other. The first takes staged.txt out of the index and
// leaves it on disk, so the second meets it as an untracked file and must still delete it.
TEST_F(GitOperationsTest, RevertOfNewFiles) {
    write_text(repo / "staged.txt", "s\n");
    git({"add", "staged.txt"});
    write_text(repo / "loose.txt", "l\n");
    write_text(repo / "newdir/inner.txt", "i\n");

    wire::WorkspaceRevertRequest keep{root(), {"staged.txt", "loose.txt"}, false};
    ASSERT_EQ(failure(run(ops.revert(keep))), "");
    EXPECT_TRUE(fs::exists(repo / "staged.txt")) << "left on disk";
    EXPECT_EQ(status_of(repo).staged, Paths{}) << "out of the index";

    // A folder goes with its contents, and a name that exists nowhere is no error.
    wire::WorkspaceRevertRequest drop{root(), {"staged.txt", "newdir", "never-existed"}, true};
    ASSERT_EQ(failure(run(ops.revert(drop))), "");
    EXPECT_FALSE(fs::exists(repo / "staged.txt"));
    EXPECT_FALSE(fs::exists(repo / "newdir"));
    EXPECT_TRUE(fs::exists(repo / "loose.txt")) << "not named";
}

// Without a commit there is no earlier content to restore, so a file in the index counts as new:
// it leaves the index, and the disk too when include_untracked is set.
TEST_F(GitOperationsTest, RevertWithoutCommitsOnlyDropsFromTheIndex) {
    const fs::path fresh = sandbox.repository("fresh", false);
    write_text(fresh / "a", "a\n");
    sandbox.run(fresh, {"add", "a"});
    wire::WorkspaceRevertRequest keep{fresh.string(), {"a"}, false};
    ASSERT_EQ(failure(run(ops.revert(keep))), "");
    EXPECT_TRUE(fs::exists(fresh / "a"));
    EXPECT_EQ(status_of(fresh).untracked, Paths{"a"});
    // By now "a" is merely untracked, so the deletion cannot depend on finding it in the index.
    wire::WorkspaceRevertRequest drop{fresh.string(), {"a"}, true};
    ASSERT_EQ(failure(run(ops.revert(drop))), "");
    EXPECT_FALSE(fs::exists(fresh / "a"));
}

// "out/x" has nothing wrong in its text; what leaves the root is the link on disk. The path must
// therefore be resolved through its links before anything is deleted.
TEST_F(GitOperationsTest, RevertNeverDeletesThroughALinkOutOfTheRoot) {
    TempDir outside;
    write_text(outside / "x", "keep\n");
    // The link is made inside the repository and points to a folder outside it, so "out/x" reaches
    // a real file that a careless delete would remove.
    fs::create_directory_symlink(outside.path(), repo / "out");
    wire::WorkspaceRevertRequest request{root(), {"out/x"}, true};
    EXPECT_EQ(failure(run(ops.revert(request))), "revert path escapes workspace root: out/x");
    EXPECT_EQ(read_text(outside / "x"), "keep\n");
}

TEST_F(GitOperationsTest, RevertRefusals) {
    const struct {
        Paths files;
        std::string refusal;
    } cases[] = {
        {{}, "revert requires explicit path(s)"},
        {{"ok", "../x"}, "revert path contains forbidden path segment: ../x"},
        {{".git/config"}, "revert path must not target .git metadata: .git/config"},
        {{"-f"}, "revert path must not start with '-': -f"},
        {{"."}, "revert path must identify a file or directory: ."},
    };
    // An untracked file, requested with include_untracked, would be deleted if it were handled
    // before the "../x" behind it was checked. That it survives shows that the whole list is
    // checked first.
    write_text(repo / "ok", "stays\n");
    for (const auto& c : cases) {
        wire::WorkspaceRevertRequest request{root(), c.files, true};
        EXPECT_EQ(failure(run(ops.revert(request))), c.refusal);
    }
    EXPECT_TRUE(fs::exists(repo / "ok")) << "refused before anything ran";
}

TEST_F(GitOperationsTest, Commit) {
    // A command line argument ends at its first NUL, so without this check the message would be
    // cut to "a" without notice.
    EXPECT_EQ(failure(run(ops.commit(root(), "a\0b"s))),
              "commit message must not contain NUL bytes");
    // git says "nothing to commit" on its standard output, so the failure names the command.
    EXPECT_EQ(failure(run(ops.commit(root(), "again"))),
              "git command failed: git [\"commit\", \"-m\", \"again\"] exited with exit code: 1");

    write_text(repo / "README", "two\n");
    git({"add", "README"});
    auto r = run(ops.commit(root(), "second commit"));
    ASSERT_TRUE(r) << failure(r);
    // The reply carries what git printed, which includes the subject line. The log below then
    // confirms it from the repository itself.
    EXPECT_NE(r->find("second commit"), std::string::npos) << *r;
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "second commit\n");
}

TEST_F(GitOperationsTest, AGitEndedAtTheTimeLimitOrAtAStopLeavesTheIndexUnlocked) {
    // A clean filter that hangs, as a slow one does: git holds .git/index.lock while it waits.
    // Killed outright, git could not remove the lock, and every later change of the index
    // (the user's own git too) would fail until someone deleted it.
    const fs::path marker = sandbox.path() / "filter.pid";
    // The path is put in single quotes because it is placed in a shell command below.
    const std::string m = "'" + marker.string() + "'";
    // The attributes go in .git/info, so no .gitattributes file appears in the working tree.
    write_text(repo / ".git/info/attributes", "*.dat filter=slow\n");
    // The shell writes its process id to a temporary name and renames it, so the marker never
    // appears half written. The exec then lets sleep take over that same id, and the number in the
    // marker is the process that must end.
    git({"config", "filter.slow.clean",
         "echo $$ > " + m + ".tmp && mv " + m + ".tmp " + m + " && exec sleep 20"});
    const fs::path lock = repo / ".git/index.lock";
    // In the first way the limit of 2 seconds ends git. In the second the limit is far off, so the
    // end has to come from end_processes. An empty failure text means that only the fact of
    // failing is checked.
    const struct {
        const char* name;
        std::chrono::milliseconds limit;
        bool stop;
        std::string failure;
    } ways[] = {
        {"time limit", 2s, false, "git command timed out after 2s"},
        {"stop", 60s, true, ""},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // A marker left by the previous way would end the wait below at once and give the id of a
        // process already gone.
        fs::remove(marker);
        write_text(repo / "a.dat", way.name);
        GitOperations cut{GitSettings{sandbox.path(), way.limit, rt.pool()}};
        // The stage runs as a task of its own, because the test has to look at the lock and call
        // for the stop while git is still waiting.
        auto stage = runtime::spawn_task(rt.executor(), cut.stage(root(), {"a.dat"}), "stage");
        // The marker shows that the filter has started, so git is in the middle of the stage and
        // the check of the lock does not race with its start.
        ASSERT_TRUE(kavrel::testing::wait_for_file(marker));
        EXPECT_TRUE(fs::exists(lock)) << "git holds the lock while the filter runs";
        if (way.stop) cut.end_processes();
        // There are two layers of result: the outer one tells whether the task itself ended
        // normally, the inner one is the answer of stage, which must be a failure.
        auto staged = rt.run(stage.join());
        ASSERT_TRUE(staged.ok());
        ASSERT_FALSE(*staged);
        if (!way.failure.empty()) {
            EXPECT_EQ(failure(*staged), way.failure);
        }
        EXPECT_FALSE(fs::exists(lock));
        fs::remove(lock);  // so that each way is judged on its own
        // Ending git alone would leave the filter sleeping for up to 20 seconds, so the stop has
        // to reach git's child process as well.
        EXPECT_TRUE(kavrel::testing::wait_until_ended(std::stoi(read_text(marker))))
            << "the filter, in git's group";
        write_text(repo / "README", way.name);
        // README does not match "*.dat", so this stage runs without the filter and depends only on
        // the index being free.
        EXPECT_EQ(failure(run(ops.stage(root(), {"README"}))), "") << "the index takes changes";
        // Takes README out of the index again, so the next way starts from a clean one.
        git({"reset", "-q"});
    }
}

// Adds a bare repository as "origin" with main already pushed, so the tests start with the two
// sides equal and look at what a push changes.
class GitPushTest : public GitOperationsTest {
  protected:
    void SetUp() override {
        git({"remote", "add", "origin", remote.string()});
        // The -u records an upstream for main, which a push naming neither remote nor branch can
        // follow.
        git({"push", "-q", "-u", "origin", "main"});
    }
    // Reads the refs in the bare repository itself, one line of name and hash each, rather than
    // the local record of what the remote holds.
    std::string remote_refs() {
        return sandbox.run(remote, {"for-each-ref", "--format=%(refname) %(objectname)"});
    }
    // The hash keeps the line break that git prints after it, so a line built from it matches to
    // its end.
    std::string local(const std::string& rev) { return git({"rev-parse", rev}); }
    // The text must differ from what README holds, or git would find nothing to commit and fail.
    void commit_change(const std::string& text) {
        write_text(repo / "README", text);
        git({"commit", "-q", "-am", text});
    }

    fs::path remote = sandbox.bare("remote.git");
};

// A refspec is taken apart before it is judged: a leading "+" is set aside, more than one ":" is
// refused, and an empty rest is refused as well. A side starting with "refs/" is checked as a full
// ref, another one as a branch name, hence the two wordings. A branch without a remote is refused
// before the branch is looked at, as the "-f" in the second row shows.
TEST_F(GitPushTest, Refusals) {
    using Opt = std::optional<std::string>;
    const struct {
        Opt remote;
        Opt branch;
        std::string refusal;
    } cases[] = {
        {std::nullopt, "main", "push branch requires an explicit remote"},
        {std::nullopt, "-f", "push branch requires an explicit remote"},
        {"-o", std::nullopt, "remote must not start with '-': -o"},
        {" ", std::nullopt, "remote must not be empty"},
        {"origin", "-f", "branch must not start with '-': -f"},
        {"origin", "a:b:c", "invalid git refspec: a:b:c"},
        {"origin", "+a:b:c", "invalid git refspec: +a:b:c"},
        {"origin", ":", "invalid empty git refspec: :"},
        {"origin", "+", "invalid empty git refspec: +"},
        {"origin", "main:-x", "ref must not start with '-': -x"},
        {"origin", "refs/", "invalid git ref: refs/"},
        {"origin", "refs/heads/a..b", "invalid git ref: refs/heads/a..b"},
        {"origin", "main:bad..name", "invalid git branch name: bad..name"},
        {"origin", "bad~1:main", "invalid git branch name: bad~1"},
    };
    // With a commit waiting, a push that slipped through would move the remote's main. With the
    // two sides equal it would change nothing and go unnoticed.
    commit_change("unpushed\n");
    const std::string before = remote_refs();
    for (const auto& c : cases) {
        EXPECT_EQ(failure(run(ops.push(root(), c.remote, c.branch))), c.refusal)
            << c.branch.value_or("-");
    }
    EXPECT_EQ(remote_refs(), before) << "nothing was pushed";
}

// The rows build on each other and must keep their order. "copy" is created in the third and
// deleted in the last; "other" is created at main and then moved back to "old".
TEST_F(GitPushTest, RefspecsReachTheRemote) {
    using Opt = std::optional<std::string>;
    // "old" stays at the commit made before "one" and "two". Moving "other" from main to it is
    // therefore a step backwards, which git refuses without force.
    git({"branch", "old"});
    const struct {
        Opt remote;
        Opt branch;
        std::string after;  // a change committed before the push, when not empty
        std::vector<std::pair<std::string, std::string>> refs;  // remote ref -> local rev
    } cases[] = {
        {std::nullopt, std::nullopt, "one\n", {{"refs/heads/main", "main"}}},
        {"origin", std::nullopt, "two\n", {{"refs/heads/main", "main"}}},
        {"origin", "main:refs/heads/copy", "", {{"refs/heads/copy", "main"}}},
        {"origin", "main:other", "", {{"refs/heads/other", "main"}}},
        // Not a fast-forward: only the "+" lets it through.
        {"origin", "+old:other", "", {{"refs/heads/other", "old"}}},
        {"origin", ":copy", "", {{"refs/heads/main", "main"}, {"refs/heads/other", "old"}}},
    };
    for (const auto& c : cases) {
        if (!c.after.empty()) commit_change(c.after);
        auto r = run(ops.push(root(), c.remote, c.branch));
        ASSERT_TRUE(r) << failure(r) << " " << c.branch.value_or("-");
        for (const auto& [ref, rev] : c.refs) {
            // The revision is looked up after the push, so "main" means the commit just made for
            // this row.
            const std::string line = ref + " " + local(rev);
            EXPECT_NE(remote_refs().find(line), std::string::npos)
                << c.branch.value_or("-") << ": " << line << "\n"
                << remote_refs();
        }
    }
    // Checked after the loop because the find calls in the rows can only show that a ref is
    // present.
    EXPECT_EQ(remote_refs().find("refs/heads/copy"), std::string::npos) << "deleted";
}

// Puts a small script named gh in front of the real PATH. It records its arguments, folder and
// environment, then prints and exits as the test has told it to.
class GitPullRequestTest : public GitOperationsTest {
  protected:
    GitPullRequestTest() {
        // Arguments are recorded with a NUL behind each, because a pull request body may hold line
        // breaks and could not be told apart by lines.
        write_script(bin / "gh",
                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$FAKE_GH_LOG/argv\"\n"
                     "pwd > \"$FAKE_GH_LOG/cwd\"\n"
                     "env > \"$FAKE_GH_LOG/env\"\n"
                     "printf '%s' \"$FAKE_GH_OUT\"\n"
                     "printf '%s' \"$FAKE_GH_ERR\" >&2\n"
                     "exit \"$FAKE_GH_EXIT\"\n");
        // The old PATH stays behind the new folder, so git and the tools used by the script are
        // still found.
        env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
        env.set("FAKE_GH_LOG", log.path().string());
    }
    // The answer travels through this process's environment, which gh inherits, so it has to be
    // set before the operation is run.
    void answer(const std::string& out, const std::string& err, int code) {
        env.set("FAKE_GH_OUT", out);
        env.set("FAKE_GH_ERR", err);
        env.set("FAKE_GH_EXIT", std::to_string(code));
    }
    // Splits the record at the NULs. The script ends every argument with one, so an empty argument
    // is kept: after "--body" two NULs in a row give "". The split relies on that last NUL being
    // there.
    Paths argv() {
        Paths args;
        const std::string raw = read_text(log / "argv");
        for (std::size_t pos = 0; pos < raw.size();) {
            const std::size_t end = raw.find('\0', pos);
            args.push_back(raw.substr(pos, end - pos));
            pos = end + 1;
        }
        return args;
    }

    // `bin` takes its path from `tools`, so it must come after it. `env` is declared last and is
    // therefore destroyed before the folders its variables point to.
    TempDir tools;
    TempDir log;
    fs::path bin = tools.path();
    ScopedEnv env;
};

TEST_F(GitPullRequestTest, ArgumentsFolderAndEnvironment) {
    // The address stands between other lines and has blanks behind it, so it must be picked out of
    // the output and trimmed. "warn" goes to the error stream and must not show up in the reply.
    answer("Creating pull request\nhttps://example.invalid/pr/7  \nDone\n", "warn", 0);
    wire::WorkspaceCreatePrRequest request{root(), "  Fix it ", "line one\nline two", " main ",
                                           true};
    auto r = run(ops.create_pr(request));
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(r->url, "https://example.invalid/pr/7");
    // The output loses its final line break, while the blanks inside it stay.
    EXPECT_EQ(r->output, "Creating pull request\nhttps://example.invalid/pr/7  \nDone");
    // Title and base arrive trimmed, the body as given with its line break, and the final true of
    // the request becomes --draft.
    EXPECT_EQ(argv(), (Paths{"pr", "create", "--title", "Fix it", "--body", "line one\nline two",
                             "--base", "main", "--draft"}));
    // gh works out the repository from the folder it runs in, so it must be started in the
    // workspace.
    EXPECT_EQ(read_text(log / "cwd"), root() + "\n");
    const std::string env_text = read_text(log / "env");
    // The line breaks on both sides make this a match of a whole line, not of part of a longer
    // name or value.
    EXPECT_NE(env_text.find("\nGH_PROMPT_DISABLED=1\n"), std::string::npos);
    EXPECT_NE(env_text.find("\nNO_COLOR=1\n"), std::string::npos);

    // The empty body is still passed on, since gh would otherwise have to ask for one. Output
    // without an address is a success with no url.
    wire::WorkspaceCreatePrRequest plain{root(), "T", "", "   ", false};
    answer("created\n", "", 0);
    auto bare = run(ops.create_pr(plain));
    ASSERT_TRUE(bare) << failure(bare);
    EXPECT_EQ(bare->url, std::nullopt);
    EXPECT_EQ(bare->output, "created");
    EXPECT_EQ(argv(), (Paths{"pr", "create", "--title", "T", "--body", ""}))
        << "blank base ignored";
}

// The rows fall into two groups. Those with exit code 0 must be refused by the checks before gh
// starts. The others show where the message comes from: the error stream first, then standard
// output if that is empty, then the exit code if both are, with blanks trimmed.
TEST_F(GitPullRequestTest, Failures) {
    const struct {
        wire::WorkspaceCreatePrRequest request;
        std::string out, err;
        int code;
        std::string failure;
    } cases[] = {
        {{"", " \t", "", {}, false},
         "",
         "",
         0,
         "PR title must be non-empty and contain no NUL bytes"},
        {{"", "a\0b"s, "", {}, false},
         "",
         "",
         0,
         "PR title must be non-empty and contain no NUL bytes"},
        {{"", "t", "a\0b"s, {}, false}, "", "", 0, "PR body must not contain NUL bytes"},
        {{"", "t", "", "-x", false}, "", "", 0, "base must not start with '-': -x"},
        {{"", "t", "", "bad..base", false}, "", "", 0, "invalid git branch name: bad..base"},
        {{"", "t", "", {}, false}, "out\n", " no auth \n", 1, "git command failed: no auth"},
        {{"", "t", "", {}, false}, " only out \n", "", 1, "git command failed: only out"},
        {{"", "t", "", {}, false},
         "",
         "",
         3,
         "git command failed: gh pr create exited with exit code: 3"},
    };
    // Taken by value, because the table is const and the path is filled in here.
    for (auto c : cases) {
        c.request.path = root();
        // The record of an earlier row would look like a run of gh in this one.
        fs::remove(log / "argv");
        answer(c.out, c.err, c.code);
        EXPECT_EQ(failure(run(ops.create_pr(c.request))), c.failure);
        if (c.code == 0) {
            EXPECT_FALSE(fs::exists(log / "argv")) << "gh must not run: " << c.failure;
        }
    }
}

TEST_F(GitPullRequestTest, MissingGh) {
    fs::remove(bin / "gh");
    // git stays reachable, gh is nowhere.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    // With a real gh in /usr/bin the test would start it, so the test ends here on such a machine.
    ASSERT_FALSE(fs::exists("/usr/bin/gh"));
    wire::WorkspaceCreatePrRequest request{root(), "t", "", {}, false};
    EXPECT_EQ(failure(run(ops.create_pr(request))),
              "git command failed: GitHub CLI ('gh') is not installed or not on PATH");
}

TEST_F(GitOperationsTest, Worktrees) {
    // Cuts off the line break behind the 40 digits of the hash, so that it compares equal to the
    // head in the listing.
    const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);
    auto listed = run(ops.worktree_list(root()));
    ASSERT_TRUE(listed) << failure(listed);
    // The repository's own folder is part of the list, and it is the entry whose last field is
    // true.
    EXPECT_EQ(*listed, (std::vector<wire::WorktreeInfo>{{root(), "main", head, true}}));

    // Relative to the repository, never to the daemon's own working folder.
    ASSERT_NE(fs::current_path(), repo);
    // The relative path is resolved against the repository, and the folder "trees" above it is
    // created along the way.
    auto made = run(ops.worktree_create(root(), "trees/feature", "feature"));
    ASSERT_TRUE(made) << failure(made);
    const std::string tree = (repo / "trees/feature").string();
    // The reply to a creation gives the full path and leaves the head empty; the head is filled in
    // by the listing.
    EXPECT_EQ(*made, (wire::WorktreeInfo{tree, "feature", std::nullopt, false}));
    EXPECT_TRUE(fs::exists(repo / "trees/feature/README"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "trees"));

    const std::string detached = (sandbox.path() / "detached").string();
    git({"worktree", "add", "-q", "--detach", detached});
    listed = run(ops.worktree_list(root()));
    ASSERT_TRUE(listed) << failure(listed);
    // The repository itself comes first and the others follow by path, not by age: "detached" was
    // added after "feature". A detached worktree has no branch.
    EXPECT_EQ(*listed, (std::vector<wire::WorktreeInfo>{{root(), "main", head, true},
                                                        {detached, std::nullopt, head, false},
                                                        {tree, "feature", head, false}}));
    // A line break inside a path is part of it.
    const std::string broken = (sandbox.path() / "line\nbreak").string();
    git({"worktree", "add", "-q", "--detach", broken});
    listed = run(ops.worktree_list(root()));
    ASSERT_TRUE(listed) << failure(listed);
    // The four are the repository, "detached", "feature" and this one. A listing split at line
    // breaks would cut the path, and the search below would not find it.
    EXPECT_EQ(listed->size(), 4u);
    EXPECT_NE(std::find(listed->begin(), listed->end(),
                        wire::WorktreeInfo{broken, std::nullopt, head, false}),
              listed->end());
    git({"worktree", "remove", broken});

    // A change on the branch, merged back.
    write_text(repo / "trees/feature/feature.txt", "f\n");
    sandbox.run(repo / "trees/feature", {"add", "feature.txt"});
    sandbox.run(repo / "trees/feature", {"commit", "-q", "-m", "feature work"});
    // main has not moved since the branch was made, so a plain merge would merely advance it to
    // the branch's commit.
    auto merged = run(ops.worktree_merge(root(), "feature"));
    ASSERT_TRUE(merged) << failure(merged);
    EXPECT_TRUE(fs::exists(repo / "feature.txt"));
    // %P prints the hashes of the parents with a space between them. The first space at position
    // 40 means a second parent; a fast-forward would leave a single parent and no space.
    EXPECT_EQ(git({"log", "-1", "--format=%P"}).find(' '), 40u) << "a merge commit (--no-ff)";

    // Local changes keep a worktree unless forced.
    write_text(repo / "trees/feature/feature.txt", "dirty\n");
    auto kept = run(ops.worktree_remove(root(), "trees/feature", false));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind, WorkspaceError::Kind::git_failed);
    // The refusal is git's own, and its hint about --force reaches the caller.
    EXPECT_NE(kept.error().text.find("--force"), std::string::npos) << kept.error().text;
    // The same removal with force succeeds and takes the uncommitted change with it.
    EXPECT_EQ(failure(run(ops.worktree_remove(root(), "trees/feature", true))), "");
    EXPECT_FALSE(fs::exists(repo / "trees/feature"));
}

// Names are checked before git is started, path and branch alike, so a value that looks like an
// option cannot be read as one.
TEST_F(GitOperationsTest, WorktreeRefusals) {
    EXPECT_EQ(failure(run(ops.worktree_create(root(), "-wt", "b"))),
              "worktree_path must not start with '-': -wt");
    EXPECT_EQ(failure(run(ops.worktree_create(root(), "wt", "-b"))),
              "branch must not start with '-': -b");
    EXPECT_EQ(failure(run(ops.worktree_create(root(), "wt", "  "))), "branch must not be empty");
    EXPECT_EQ(failure(run(ops.worktree_create(root(), "wt", "a..b"))),
              "invalid git branch name: a..b");
    // Looked at after the refused creations, to show that none of them left a folder behind.
    EXPECT_FALSE(fs::exists(repo / "wt"));
    // Handed to git unchecked, this path would be read as the very option that discards local
    // changes.
    EXPECT_EQ(failure(run(ops.worktree_remove(root(), "--force", false))),
              "worktree_path must not start with '-': --force");
    EXPECT_EQ(failure(run(ops.worktree_merge(root(), "-x"))), "branch must not start with '-': -x");
    EXPECT_EQ(failure(run(ops.worktree_merge(root(), "x y"))), "invalid git branch name: x y");
    // The name is well formed, so it passes the checks and git refuses it. Only the start of the
    // message is compared, since the rest is git's wording.
    EXPECT_EQ(failure(run(ops.worktree_create(root(), "wt", "main"))).find("git command failed: "),
              0u)
        << "an existing branch is git's own refusal";
}

}  // namespace
}  // namespace kavrel::daemon
