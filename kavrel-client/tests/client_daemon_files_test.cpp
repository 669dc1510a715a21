// The client's reading of a home's daemon files: the discovery record and token, the lock
// probe and the exit wait, and the version rule that decides whether a daemon is outdated.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "client/daemon_files.h"
#include "client_home.h"
#include "platform/file_lock.h"
#include "support/coroutines.h"
#include "support/files.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;
using kavrel::testing::TestRuntime;
using testing::DaemonHome;

// Table-driven checks of the text parsers come first, followed by checks that put real files under
// a temporary DaemonHome and ask the readers about them. In the tables a nullopt stands for text
// that has to be refused. DaemonHome creates only the home itself, so the `daemon` folder exists
// only after write_discovery or create_directories has made it. The lock tests play the running
// daemon by holding daemon.lock through a handle of their own, so no daemon process is needed.
struct VersionCase {
    const char* text;
    std::optional<VersionTriple> triple;
};

TEST(ClientDaemonFiles, VersionTriples) {
    const VersionCase cases[] = {
        {"1.7.0", VersionTriple{1, 7, 0}},
        {"  1.7.0 \n", VersionTriple{1, 7, 0}},
        {"1.6.12-beta.2", VersionTriple{1, 6, 12}},
        {"1.7.0+build.5", VersionTriple{1, 7, 0}},
        {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"2.0", std::nullopt},
        {"1.7.0.1", std::nullopt},
        {"v1.7.0", std::nullopt},
        {"1..0", std::nullopt},
        {"1.7.", std::nullopt},
        {"", std::nullopt},
        {"1.7.x", std::nullopt},
        {"-1.7.0", std::nullopt},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(parse_version_triple(c.text), c.triple) << "'" << c.text << "'";
    }
}

// The rows assume a client version of 1.7.0 and need another look when it is raised. 1.6.99 is
// older because the minor number decides before the patch, while 1.7.0-rc.1 reads as 1.7.0 and so
// is equal, not older.
TEST(ClientDaemonFiles, OlderOnlyWhenBothVersionsReadAndTheDaemonsIsLower) {
    struct Case {
        const char* daemon;
        bool older;
    };
    const Case cases[] = {
        {"1.6.9", true},  {"1.6.99", true}, {"0.9.0", true},   {"1.7.0-rc.1", false},
        {"1.7.0", false}, {"1.8.0", false}, {"2.0.0", false},  {"dev", false},
        {"1.6", false},   {"", false},      {"1.6.9+x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(daemon_version_older(c.daemon, kClientVersion), c.older) << c.daemon;
    }
    // An unreadable client version gives false too, even for a daemon as low as 1.0.0.
    EXPECT_FALSE(daemon_version_older("1.0.0", "not a version"));
}

TEST(ClientDaemonFiles, DiscoveryRecordsThatAreUsableAndThoseThatAreNot) {
    // The closing brace is left off so that a row can append members before closing the object
    // itself.
    const std::string good =
        R"({"pid":42,"daemon_epoch":"e","daemon_version":"1.7.0","protocol_version":"0.2.0",)"
        R"("ipc_endpoint":"@kavrel-d-x","ws_port":9,"started_at_ms":5)";
    struct Case {
        const char* why;
        std::string text;
        bool usable;
    };
    // Rows that spoil a required member spell out the whole record, since appending to `good` can
    // only add members. A repeated `pid` is refused; neither value wins.
    const Case cases[] = {
        {"the record", good + "}", true},
        {"white space around it", " \n\t" + good + "}\r\n ", true},
        {"a member of another name", good + R"(,"extra":{"any":[1]}})", true},
        {"ahp members null", good + R"(,"ahp_port":null,"ahp_path":null})", true},
        {"ahp members given", good + R"(,"ahp_port":7,"ahp_path":"/ahp"})", true},
        {"a second value after it", good + "} {}", false},
        {"text after it", good + "} x", false},
        {"a member twice", good + R"(,"pid":43})", false},
        {"ahp_port out of range", good + R"(,"ahp_port":70000})", false},
        {"pid of the wrong type",
         R"({"pid":"42","daemon_epoch":"e","daemon_version":"1","protocol_version":"0.2.0",)"
         R"("ipc_endpoint":"@x","ws_port":9,"started_at_ms":5})",
         false},
        {"no ws_port",
         R"({"pid":42,"daemon_epoch":"e","daemon_version":"1","protocol_version":"0.2.0",)"
         R"("ipc_endpoint":"@x","started_at_ms":5})",
         false},
        {"not an object", "[]", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_daemon_discovery(c.text).ok(), c.usable) << c.why;
    }
}

TEST(ClientDaemonFiles, TheDiscoveryPairNeedsBothFilesAndATokenThatIsNotBlank) {
    DaemonHome home;
    const std::filesystem::path dir = home.home() / "daemon";
    EXPECT_FALSE(read_daemon_discovery(home.home())) << "no files";

    home.write_discovery(testing::record_for("@kavrel-d-pair", 42), "secret");
    auto pair = read_daemon_discovery(home.home());
    // ASSERT stops the test here, before an empty result is dereferenced below.
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->record.pid, 42u);
    EXPECT_EQ(pair->record.ipc_endpoint, "@kavrel-d-pair");
    EXPECT_EQ(pair->token, "secret") << "the line feed is trimmed";

    struct Case {
        const char* why;
        std::string token;
        std::optional<std::string> expected;
    };
    // daemon.json stays valid through these rows, so a refusal can only come from the token. The
    // byte 0xFF never occurs in UTF-8.
    const Case cases[] = {
        {"white space both sides", "\t secret \r\n", "secret"},
        {"empty", "", std::nullopt},
        {"only white space", " \n\t ", std::nullopt},
        {"not UTF-8", "se\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        kavrel::testing::write_text(dir / "daemon.token", c.token);
        auto read = read_daemon_discovery(home.home());
        EXPECT_EQ(read ? std::optional<std::string>(read->token) : std::nullopt, c.expected)
            << c.why;
    }
    // The good token goes back first, leaving the absent daemon.json as the only reason to fail.
    kavrel::testing::write_text(dir / "daemon.token", "secret");
    std::filesystem::remove(dir / "daemon.json");
    EXPECT_FALSE(read_daemon_discovery(home.home())) << "no daemon.json";
}

TEST(ClientDaemonFiles, TheLockProbeSeesOnlyAHeldLockAndNeverCreatesOrKeepsOne) {
    DaemonHome home;
    const std::filesystem::path lock_path = home.home() / "daemon" / "daemon.lock";
    EXPECT_FALSE(probe_daemon_running(home.home()));
    EXPECT_FALSE(std::filesystem::exists(lock_path)) << "the probe created daemon.lock";

    std::filesystem::create_directories(lock_path.parent_path());
    kavrel::testing::write_text(lock_path, "");
    EXPECT_FALSE(probe_daemon_running(home.home())) << "a lock file nobody holds";
    // And the probe let go of it again.
    auto mine = platform::FileLock::open(lock_path);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(mine->try_lock());
    // Test and probe share one process, so this holds only if the lock belongs to the open handle;
    // a lock owned by the process would be granted to the probe as well.
    EXPECT_TRUE(probe_daemon_running(home.home())) << "held by another handle";
    mine->unlock();
    // The file still exists here, so the answer follows the lock and not the file.
    EXPECT_FALSE(probe_daemon_running(home.home()));
}

TEST(ClientDaemonFiles, TheExitWaitEndsAsSoonAsTheLockIsFreeAndNotBeforeItsDeadline) {
    DaemonHome home;
    const std::filesystem::path lock_path = home.home() / "daemon" / "daemon.lock";
    std::filesystem::create_directories(lock_path.parent_path());
    auto held = platform::FileLock::open(lock_path);
    ASSERT_TRUE(held && held->try_lock());

    TestRuntime rt;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.run(wait_for_daemon_exit(home.home(), 200ms)));
    // Only the lower bound is checked, as a loaded machine may wake the wait late.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // The unlock needs its own thread, because this one is busy inside rt.run.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        held->unlock();
    });
    EXPECT_TRUE(rt.run(wait_for_daemon_exit(home.home(), 20s)));
    // The join has to come before `held` leaves scope, since the thread uses it by reference, and
    // destroying a joinable thread would end the program.
    release.join();
    // With no time to wait, true requires looking at the lock before giving up on the deadline.
    EXPECT_TRUE(rt.run(wait_for_daemon_exit(home.home(), 0ms))) << "free: seen at once";
}

}  // namespace
}  // namespace kavrel::client
