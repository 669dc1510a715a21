// What connect hands the client library: the daemon program, the launch arguments after
// "--home <home>", the home, the client name and the flags.

#include <gtest/gtest.h>

#include "client_bridge/native_client_bodies.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::wuvm::client_bridge {
namespace {

using Args = std::vector<std::string>;

// The lookups read these; each case sets its own.
struct Lookups {
    // Declared before env and so destroyed after it: the directory that PATH names outlives the
    // override.
    testing::TempDir dir;
    testing::ScopedEnv env;

    // Takes away the machine's own settings and points PATH at an empty directory, so an installed
    // daemon or agent cannot influence a result. A lookup can find only what the test puts there.
    Lookups() {
        for (const char* name :
             {"KAVREL_DAEMON_BIN", "KAVREL_AGENT_BIN", "TOLV_PYTHON", "TOLV_E2E_PYTHON"}) {
            env.set(name, std::nullopt);
        }
        env.set("PATH", dir.path().string());
    }
    // Writes a script into the directory PATH names, so creating a program also makes it findable
    // by name. The returned full path serves as the expected value.
    std::string program(const std::string& name) {
        testing::write_script(dir / name, "exit 0\n");
        return (dir / name).string();
    }
};

// The python3 script stays on PATH for all cases, so the cases without an agent also show that a
// Python lying on PATH is not taken as the worker program.
TEST(ConnectOptions, LaunchArgumentsFollowTheFlagsInOrder) {
    Lookups lookups;
    const std::string python = lookups.program("python3");
    struct Case {
        ConnectArgs args;
        std::optional<std::string> agent;
        Args expected;
        const char* why;
    };
    const Case cases[] = {
        {{}, std::nullopt, {}, "no flags, no timeout"},
        {{.mock_engine = true, .tolv_use_mock = true},
         python,
         {"--mock-engine"},
         "the mock engine wins over the workers' mock mode"},
        {{.tolv_use_mock = true},
         python,
         {"--tolv-use-mock", "--python-bin", python},
         "a worker program that is not kavrel-agent is named"},
        {{.tolv_use_mock = true},
         lookups.program("kavrel-agent.exe"),
         {"--tolv-use-mock"},
         "kavrel-agent finds its own mode"},
        {{.tolv_use_mock = true}, std::nullopt, {"--tolv-use-mock"}, "no worker found"},
        {{.idle_timeout_secs = 0u}, std::nullopt, {"--idle-timeout-secs", "0"}, "0 is a timeout"},
        {{.mock_engine = true, .idle_timeout_secs = 600u},
         std::nullopt,
         {"--mock-engine", "--idle-timeout-secs", "600"},
         "flag, then timeout"},
    };
    for (const Case& c : cases) {
        // Set in each round, also to no value, so that one case's agent does not carry over into
        // the next.
        lookups.env.set("KAVREL_AGENT_BIN", c.agent);
        ConnectArgs args = c.args;
        // Naming the daemon outright keeps its lookup out of these cases; no daemon script is
        // written here, so a search would find none.
        args.daemon_binary = "/opt/kavrel-daemon";
        auto options = connect_options(args, false);
        ASSERT_TRUE(options.ok()) << c.why;
        EXPECT_EQ(options->daemon_args, c.expected) << c.why;
    }
}

TEST(ConnectOptions, TextsAreTrimmedWhereTheyNameFilesAndKeptWhereTheyAreNames) {
    Lookups lookups;
    const std::string found = lookups.program("kavrel-daemon");

    // With nothing given, the daemon comes from PATH, the home stays unset and the client gets its
    // default name.
    auto defaults = connect_options({}, false);
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->daemon_binary, found) << "found on PATH";
    EXPECT_EQ(defaults->home, std::nullopt);
    EXPECT_EQ(defaults->client_name, "kavrel-desktop-wuv");
    EXPECT_EQ(defaults->startup_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(defaults->force_drain);
    EXPECT_TRUE(defaults->replace_outdated);

    // Outer blanks go and the inner one stays: "  /h ome  " becomes "/h ome". The second argument
    // of connect_options comes back as force_drain.
    auto given = connect_options(
        {.home = "  /h ome  ", .daemon_binary = " /d/kavrel-daemon\t", .client_name = ""}, true);
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given->daemon_binary, "/d/kavrel-daemon");
    EXPECT_EQ(given->home, "/h ome");
    EXPECT_EQ(given->client_name, "") << "an empty name is sent as it is";
    EXPECT_TRUE(given->force_drain);

    // Trimming leaves nothing of these texts, so the daemon is looked up as if no path had been
    // given, and no empty home is passed on.
    auto blank = connect_options({.home = "   ", .daemon_binary = "  "}, false);
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(blank->daemon_binary, found) << "blanks count as absent";
    EXPECT_EQ(blank->home, std::nullopt);
}

TEST(ConnectOptions, NoDaemonProgramIsTheBinaryNotFoundText) {
    Lookups lookups;
    auto options = connect_options({}, false);
    ASSERT_FALSE(options.ok());
    // Only the start and the end of the message are pinned, which leaves the wording between them
    // free to change.
    EXPECT_TRUE(options.error().starts_with("kavrel-daemon binary not found (")) << options.error();
    EXPECT_TRUE(options.error().ends_with(" or set KAVREL_DAEMON_BIN)")) << options.error();
}

}  // namespace
}  // namespace kavrel::wuvm::client_bridge
