// The open-file dialog through fake zenity and kdialog programs on PATH that record their
// arguments, one per line, and answer as the real ones do.

#include "host/file_dialog.h"

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::wuvm::host {
namespace {

using kavrel::testing::read_text;
using kavrel::testing::write_script;

class FileDialog : public ::testing::Test {
  protected:
    // A fake dialog: records argv in <name>.args, prints `out`, exits with `code`.
    void fake(const std::string& name, const std::string& out, int code) {
        // Each run overwrites the record, so it shows the latest call only. `out` is the format of
        // the shell's printf: a "\\n" in a test reaches the script as \n and prints a line feed,
        // and a percent sign would be taken as a directive.
        write_script(dir_ / "bin" / name,
                     "printf '%s\\n' \"$@\" > \"" + (dir_ / (name + ".args")).string() + "\"\n" +
                         "printf '" + out + "'\nexit " + std::to_string(code) + "\n");
    }
    std::string args_of(const std::string& name) { return read_text(dir_ / (name + ".args")); }

    // Must stay ahead of path_, whose initializer reads it.
    kavrel::testing::TempDir dir_;
    // Only the fakes: a real dialog on the machine must not open.
    kavrel::testing::ScopedEnv path_{"PATH", (dir_ / "bin").string()};
};

FileDialogOptions images() {
    FileDialogOptions o;
    o.multiple = true;
    o.accept_label = "Attach";
    o.filters = {{"Images", {"png", "jpg"}}, {"All", {"*"}}};
    return o;
}

// Both programs are present, so the test also settles which one is preferred. A path with a space
// must come back whole, since only line feeds separate the paths.
TEST_F(FileDialog, ZenityFirstWithTheChosenPathsOnePerLine) {
    fake("zenity", "/a/one.png\\n/b/two words.jpg\\n", 0);
    fake("kdialog", "", 0);
    auto chosen = run_file_dialog(images());
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(**chosen, (std::vector<std::string>{"/a/one.png", "/b/two words.jpg"}));
    // The blank line belongs to the separator argument, whose value is itself a line feed. The
    // pattern "*" is passed on as "*.*".
    EXPECT_EQ(args_of("zenity"),
              "--file-selection\n--separator=\n\n--title=Attach\n--multiple\n"
              "--file-filter=Images | *.png *.jpg\n--file-filter=All | *.*\n");
    // Even a run without arguments would have recorded a line feed, so an empty text means that
    // kdialog was not started.
    EXPECT_EQ(args_of("kdialog"), "");
}

TEST_F(FileDialog, KdialogWhenZenityIsMissing) {
    fake("kdialog", "/picked\\n", 0);
    FileDialogOptions folders;
    folders.folders = true;
    auto chosen = run_file_dialog(folders);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(**chosen, (std::vector<std::string>{"/picked"}));
    EXPECT_EQ(args_of("kdialog"), "--getexistingdirectory\n.\n");
    // The second run replaces the folder call's record. kdialog takes the patterns before the
    // filter's name, the reverse of zenity's order.
    ASSERT_TRUE(run_file_dialog(images()));
    EXPECT_EQ(args_of("kdialog"),
              "--title\nAttach\n--getopenfilename\n.\n*.png *.jpg|Images\n*.*|All\n--multiple\n"
              "--separate-output\n");
}

// Exit code 1 is a successful result holding no paths, so callers have to test both layers. Code 5
// becomes an error that names the program and the code.
TEST_F(FileDialog, CancelGivesNothingAndOtherEndsAreErrors) {
    fake("zenity", "", 1);
    auto cancelled = run_file_dialog(images());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, std::nullopt);

    fake("zenity", "", 5);
    auto failed = run_file_dialog(images());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "open-file dialog: zenity ended with exit code 5");
}

// No fake is written, so PATH offers neither program and the search itself has to fail.
TEST_F(FileDialog, NeitherProgramInstalled) {
    auto none = run_file_dialog(images());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "open-file dialog: neither zenity nor kdialog is installed");
}

}  // namespace
}  // namespace kavrel::wuvm::host
