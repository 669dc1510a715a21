/*
 * Checks the pipe name derived from a home folder: a fixed prefix and sixteen hex digits hashed
 * from the lowered path, where an existing folder is first reduced to its canonical path.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "home/pipe_name_for_home.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

TEST(DaemonPipeNameForHome, HashesTheLoweredPathWithFnv1a) {
    struct Case {
        const char* home;
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"/no/such/home", "@kavrel-daemon-ac897fa54f780729", "a missing folder: the path as given"},
        {"/no/such/HOME", "@kavrel-daemon-ac897fa54f780729", "ASCII case does not count"},
        {"/no/such/h18200", "@kavrel-daemon-0068ad0747252643", "leading zeros are kept"},
    };
    for (const Case& c : cases) EXPECT_EQ(daemon_pipe_name_for_home(c.home), c.name) << c.why;
}

TEST(DaemonPipeNameForHome, AnExistingHomeIsNamedByItsCanonicalPath) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "home");
    // The link has a different spelling from its target, so hashing the path as given would yield
    // two names for one home.
    std::filesystem::create_directory_symlink(dir.path() / "home", dir.path() / "link");
    EXPECT_EQ(daemon_pipe_name_for_home(dir.path() / "link"),
              daemon_pipe_name_for_home(dir.path() / "home"));
    EXPECT_EQ(daemon_pipe_name_for_home(dir.path() / "home" / ".." / "home"),
              daemon_pipe_name_for_home(dir.path() / "home"));
}

}  // namespace
}  // namespace kavrel::home
