/*
 * Checks resolve_path_lenient against a small folder tree with working and dangling links. The
 * tree is built first, since the result depends on which ancestors exist. The rows cover link
 * resolution, "." and ".." parts, missing folders and relative or empty input.
 */
#include "workspace/resolve_path.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

TEST(ResolvePathLenient, DeepestExistingAncestorWithTheRestAppended) {
    TempDir dir;
    // The temporary folder may itself lie behind a link; without this the expected paths could
    // differ from the resolved ones.
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "real" / "sub");
    write_text(root / "file.txt", "x");
    fs::create_directory_symlink(root / "real", root / "link");
    fs::create_directory_symlink(root / "real" / "sub", root / "deep_link");
    // The target is never created, so this link has to count as missing.
    fs::create_directory_symlink(root / "nowhere", root / "dangling");

    struct Case {
        fs::path input;
        fs::path expected;
        const char* why;
    };
    // "deep_link/../new" shows the order of work: the text is reduced to "new" first, while
    // following the link would give "real/new". The relative rows need a working folder without an
    // entry of that odd name.
    const Case cases[] = {
        {root / "real/sub/new.txt", root / "real/sub/new.txt", "the parent exists"},
        {root / "real/missing/deeper/f", root / "real/missing/deeper/f", "several levels missing"},
        {root / "link/new", root / "real/new", "a link among the ancestors is resolved"},
        {root / "link/missing/x", root / "real/missing/x", "a link further up"},
        {root / "link", root / "link", "the path itself is never canonicalised"},
        {root / "real/./sub/../new", root / "real/new", "'.' dropped, '..' removes a part"},
        {root / "missing/../real/new", root / "real/new", "'..' over a missing folder"},
        {root / "deep_link/../new", root / "new", "'..' is judged by the text, not the link"},
        {root / "real/sub/../..", root, "back up to the start"},
        {root / "real/new/", root / "real/new", "a final separator"},
        {root / "file.txt/x", root / "file.txt/x", "a file as the ancestor"},
        {root / "dangling/x", root / "dangling/x", "a dangling link is passed over"},
        {"/", "/", "the root alone"},
        {"/../..", "/", "'..' never removes the root"},
        {"kavrel-no-such-folder-9f3/b/../c", "kavrel-no-such-folder-9f3/c",
         "relative, nothing resolves: the normalised path"},
        {"../kavrel-no-such-folder-9f3", "kavrel-no-such-folder-9f3",
         "'..' with nothing before it is dropped"},
        {"", "", "empty"},
    };
    for (const auto& c : cases) {
        // Paths compare part by part, and a final separator counts as an empty last part, so
        // "real/new/" would not equal "real/new".
        EXPECT_EQ(resolve_path_lenient(c.input), c.expected) << c.why << ": " << c.input;
    }
}

}  // namespace
}  // namespace kavrel::daemon
