// The checks on caller-supplied text before it reaches a git command line, with their exact
// refusals.

#include "workspace/git_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::daemon {
namespace {

using namespace std::string_literals;

// The refusal text, or "" when the value passes.
std::string refusal(const GitCheck& check) {
    // The error is read only when the check failed, so one string comparison covers both a pass
    // ("") and the exact wording of a refusal.
    return check ? "" : check.error().text;
}

// The first argument of check_git_arg is the label that opens the refusal text. The NUL case needs
// the s suffix: a plain literal would end at the NUL, and the plain "ma" left over would pass.
TEST(GitChecksTest, Arguments) {
    const struct {
        std::string value;
        std::string refusal;
        const char* why;
    } cases[] = {
        {"main", "", "a plain name"},
        {"", "branch must not be empty", "empty"},
        {" \t\n", "branch must not be empty", "blanks only"},
        {"ma\0in"s, "branch must not contain NUL bytes", "NUL inside"},
        {"-f", "branch must not start with '-': -f", "an option"},
        {"--upload-pack=x", "branch must not start with '-': --upload-pack=x", "an option"},
        {" -f", "", "a blank before the hyphen is not an option"},
        {"a-b", "", "a hyphen inside"},
    };
    for (const auto& c : cases) {
        const GitCheck check = check_git_arg("branch", c.value);
        EXPECT_EQ(refusal(check), c.refusal) << c.why;
        // A passing check holds no error to look at, so the kind is compared for refused values
        // alone.
        if (!check) {
            EXPECT_EQ(check.error().kind, WorkspaceError::Kind::invalid_argument);
        }
    }
}

// The table also fixes which rule wins when several apply. Components are judged from left to
// right: "../.git" is refused for its "..", ".git/.." for the metadata. "Must be relative" is kept
// for a drive with a root and for a share; "/etc/passwd", "\x" and "C:x" count as forbidden
// segments instead.
TEST(GitChecksTest, Paths) {
    const struct {
        std::string value;
        std::string refusal;
        const char* why;
    } cases[] = {
        {"src/main.cpp", "", "a plain relative path"},
        {"src\\main.cpp", "", "backslashes separate too"},
        {"src/.GIT/x", "", "only .git itself is metadata"},
        {"./a", "", "a leading dot component is skipped"},
        {"app/[id].tsx", "", "pattern characters are plain text"},
        {"*", "", "pattern characters are plain text"},
        {"", "unstage path must not be empty", "empty"},
        {"-r", "unstage path must not start with '-': -r", "an option"},
        {"a\0b"s, "unstage path must not contain NUL bytes", "NUL"},
        {"../x", "unstage path contains forbidden path segment: ../x", "leaves the tree"},
        {"a/../../x", "unstage path contains forbidden path segment: a/../../x", "leaves the tree"},
        {"a\\..\\x", "unstage path contains forbidden path segment: a\\..\\x", "backslash form"},
        {"\\x", "unstage path contains forbidden path segment: \\x", "a root"},
        {"/etc/passwd", "unstage path contains forbidden path segment: /etc/passwd", "a root"},
        {"C:x", "unstage path contains forbidden path segment: C:x", "a drive, no root"},
        {"C:\\x", "unstage path must be relative: C:\\x", "drive and root"},
        {"c:/x", "unstage path must be relative: c:/x", "drive and root"},
        {"\\\\server\\share\\x", "unstage path must be relative: \\\\server\\share\\x", "a share"},
        {".git/config", "unstage path must not target .git metadata: .git/config", "metadata"},
        {"a/.git", "unstage path must not target .git metadata: a/.git", "metadata below"},
        {"../.git", "unstage path contains forbidden path segment: ../.git", "first one decides"},
        {".git/..", "unstage path must not target .git metadata: .git/..", "first one decides"},
        {".", "unstage path must identify a file or directory: .", "nothing named"},
        {"./", "unstage path must identify a file or directory: ./", "nothing named"},
        {".\\.", "unstage path must identify a file or directory: .\\.", "nothing named"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(check_git_path("unstage path", c.value)), c.refusal) << c.why;
    }
}

// One path is spelt in two ways: as_written separates at "/" alone, windows_form at "\" as well,
// and both drop "." and empty components. For "./a\b/c\" the first gives "a\b/c\", with the
// backslashes kept inside names, and the second "a/b/c", where the last backslash was a trailing
// separator.
TEST(GitChecksTest, PathSpellings) {
    const struct {
        std::string value;
        GitPathSpellings spelt;  // as written, then as a Windows client means it
        const char* why;
    } cases[] = {
        {"app/i.tsx", {"app/i.tsx", "app/i.tsx"}, "already git's spelling"},
        {"./app//i.tsx", {"app/i.tsx", "app/i.tsx"}, "dot and empty components dropped"},
        {"app/./i.tsx/", {"app/i.tsx", "app/i.tsx"}, "and a trailing slash"},
        {"app/", {"app", "app"}, "a folder"},
        {"x\\y.txt", {"x\\y.txt", "x/y.txt"}, "a backslash is a byte of a Linux name"},
        {"app\\.\\i.tsx", {"app\\.\\i.tsx", "app/i.tsx"}, "one component as written"},
        {"./a\\b/c\\", {"a\\b/c\\", "a/b/c"}, "slashes separate in both"},
        {"a\\*", {"a\\*", "a/*"}, "no escape either way"},
    };
    for (const auto& c : cases) {
        // Spellings are taken from values that pass the path check, so a row that is refused here
        // is a mistake in the table and ends the test.
        ASSERT_EQ(refusal(check_git_path("revert path", c.value)), "") << c.why;
        const GitPathSpellings spelt = git_path_spellings(c.value);
        EXPECT_EQ(spelt.as_written, c.spelt.as_written) << c.why;
        // The two forms are compared apart, so that a mix-up of separators shows which reading is
        // wrong.
        EXPECT_EQ(spelt.windows_form, c.spelt.windows_form) << c.why;
    }
}

}  // namespace
}  // namespace kavrel::daemon
