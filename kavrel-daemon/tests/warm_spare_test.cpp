// The warm spare: when its configuration stamp still holds, who takes it, and how it is
// replaced. The workers are real fake-worker processes.

#include "engine/acp/warm_spare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/acp/acp_worker.h"
#include "engine/acp/config_stamp.h"
#include "home/home.h"
#include "runtime/task.h"
#include "state/daemon_state.h"
#include "support/environment.h"
#include "support/processes.h"
#include "worker_harness.h"

namespace kavrel::daemon::testing {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::gone_and_reaped;

// Opening the stream truncates the file, so a second call on the same path replaces the text. The
// temporary stream closes at the end of the statement, which puts the new bytes in place before
// the next stamp is captured.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// One row of the stamp table: `before` prepares the home folder ahead of the first capture,
// `change` runs between the two captures, and `still_equal` is how the two stamps must compare.
struct StampCase {
    const char* name;
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> change;
    bool still_equal;
};

// The rows ask for a comparison by content. Writing "a = 1" over "a = 1" must leave the stamps
// equal, while deleting or emptying the file must not.
TEST(ConfigStamp, ReuseCheckFollowsTheConfigurationFiles) {
    const auto nothing = [](const fs::path&) {};
    const auto with_agent = [](const fs::path& h) { write(h / "agent.toml", "a = 1\n"); };
    const std::vector<StampCase> cases = {
        {"nothing changed", with_agent, nothing, true},
        {"agent.toml edited", with_agent,
         [](const fs::path& h) { write(h / "agent.toml", "a = 2\n"); }, false},
        {"agent.toml rewritten with the same bytes", with_agent,
         [](const fs::path& h) { write(h / "agent.toml", "a = 1\n"); }, true},
        {"agent.toml deleted", with_agent, [](const fs::path& h) { fs::remove(h / "agent.toml"); },
         false},
        {"agent.toml emptied", with_agent, [](const fs::path& h) { write(h / "agent.toml", ""); },
         false},
        {"config.toml edited while agent.toml exists",
         [](const fs::path& h) {
             // This row and the next belong together. The same edit of config.toml, from 1 to 2,
             // leaves the stamp equal while agent.toml exists and breaks it when agent.toml is
             // missing, so config.toml counts just as the fallback.
             write(h / "agent.toml", "a\n");
             write(h / "config.toml", "1\n");
         },
         [](const fs::path& h) { write(h / "config.toml", "2\n"); }, true},
        {"config.toml edited without agent.toml",
         [](const fs::path& h) { write(h / "config.toml", "1\n"); },
         [](const fs::path& h) { write(h / "config.toml", "2\n"); }, false},
        {"local.env created", nothing, [](const fs::path& h) { write(h / "local.env", "A=1\n"); },
         false},
        {"mcp.json created", nothing,
         [](const fs::path& h) { write(home::mcp_config_path(h), "{}"); }, false},
        {"agent.toml replaced by a folder", with_agent,
         [](const fs::path& h) {
             // The file has to go first, because a folder cannot be created under a name that is
             // taken. The path still exists afterwards, so a check for mere existence would miss
             // this change.
             fs::remove(h / "agent.toml");
             fs::create_directory(h / "agent.toml");
         },
         false},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps the files of one case out of the next one's stamps.
        kavrel::testing::TempDir dir;
        c.before(dir.path());
        const ConfigStamp at_start = ConfigStamp::capture(dir.path());
        c.change(dir.path());
        EXPECT_EQ(ConfigStamp::capture(dir.path()) == at_start, c.still_equal);
    }
}

class WarmSpareTest : public ::testing::Test {
  protected:
    WarmSpareTest() {
        env_.set("KAVREL_DISABLE_KEYCHAIN", "1");
        // `log_env` comes first so that the two variables are the first two lines of the worker's
        // log, in this order. `describe` reads them by position.
        const std::vector<std::string> steps = {"log_env KAVREL_WARM_STANDBY ENGINE",
                                                "expect initialize", "reply {}"};
        state_->home = f_.home();
        state_->python_worker = f_.command(steps);
        // Added after the assignment, since `command` returns a whole new command whose `env`
        // already holds the log folder. Both kinds play the same script and differ just in this
        // variable.
        state_->python_worker.env.push_back({"ENGINE", "python"});
        state_->rust_worker = f_.command(steps);
        state_->rust_worker.env.push_back({"ENGINE", "rust"});
    }

    // "spare python", "fresh rust", ... for the worker's process.
    asio::awaitable<std::string> describe(const std::shared_ptr<SpawnedWorker>& worker) {
        // The log is found by process id, so the answer is about this very worker. Fewer than two
        // lines means that its variables were not logged.
        std::vector<std::string> log = f_.log_of(co_await pid_of(*worker));
        if (log.size() < 2) co_return "no log";
        // Only the exact text with value 1 counts as a spare; an unset or different value reads as
        // fresh. From "env ENGINE=rust" the first 11 characters are cut, which gives "fresh rust".
        const char* how = log[0] == "env KAVREL_WARM_STANDBY=1" ? "spare " : "fresh ";
        co_return how + log[1].substr(std::string("env ENGINE=").size());
    }

    // A failed start comes back as text too, so that a mismatch in the test's comparison prints
    // the worker's error.
    asio::awaitable<std::string> session_worker(EngineKind kind) {
        auto worker = co_await start_session_worker(*state_, kind);
        if (!worker) co_return "failed: " + worker.error().display();
        co_return co_await describe(*worker);
    }

    asio::awaitable<bool> slot_filled() {
        auto slot = co_await state_->warm_standby.lock();
        co_return slot->has_value();
    }

    // Members are destroyed in reverse order: the state goes first, then the worker folder, and
    // the environment is put back last.
    kavrel::testing::ScopedEnv env_;
    WorkerFixture f_;
    std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>();
};

TEST_F(WarmSpareTest, NoSpareWithTheMockEngine) {
    state_->mock_engine = true;
    f_.run([&]() -> asio::awaitable<void> {
        co_await ensure_warm_standby(*state_);
        EXPECT_FALSE(co_await slot_filled());
    });
}

TEST_F(WarmSpareTest, NoSpareOnceShutdownIsRequested) {
    f_.run([&]() -> asio::awaitable<void> {
        request_shutdown(*state_);
        co_await ensure_warm_standby(*state_);
        EXPECT_FALSE(co_await slot_filled());
    });
}

TEST_F(WarmSpareTest, TheSpareIsTakenOnceAndThenReplaced) {
    f_.run([&]() -> asio::awaitable<void> {
        co_await ensure_warm_standby(*state_);
        EXPECT_TRUE(co_await slot_filled());
        // The slot looks the same whether or not this call starts a second worker. The count of
        // logs at the end of the test is what would show it.
        co_await ensure_warm_standby(*state_);  // one spare at most

        // Taken while it may still be starting: waited for, not doubled.
        EXPECT_EQ(co_await session_worker(EngineKind::python), "spare python");
        // Taking the spare does not refill the slot. That is why the next session gets a fresh
        // worker until `ensure_warm_standby` is called again.
        EXPECT_FALSE(co_await slot_filled());
        EXPECT_EQ(co_await session_worker(EngineKind::python), "fresh python");

        co_await ensure_warm_standby(*state_);
        // The other kind never takes it.
        EXPECT_EQ(co_await session_worker(EngineKind::rust), "fresh rust");
        EXPECT_TRUE(co_await slot_filled());
        EXPECT_EQ(co_await session_worker(EngineKind::python), "spare python");
        co_await discard_warm_standby(*state_);
    });
    // Exactly two spares were ever started.
    std::size_t spares = 0;
    // Counted after `run` has returned, when the workers have ended and their logs are complete.
    // Four workers ran here, two python spares, one fresh python and one fresh rust, so two logs
    // must open with the marker.
    for (const auto& entry : fs::directory_iterator(f_.logs())) {
        std::ifstream in(entry.path());
        std::string first;
        std::getline(in, first);
        spares += first == "env KAVREL_WARM_STANDBY=1";
    }
    EXPECT_EQ(spares, 2u);
}

TEST_F(WarmSpareTest, AnOutdatedSpareIsShutDownAndReplacedByAFreshWorker) {
    f_.run([&]() -> asio::awaitable<void> {
        // Configuration changed on disk after the spare started.
        co_await ensure_warm_standby(*state_);
        std::shared_ptr<SpawnedWorker> peek;
        {
            // The guard lives in this inner block so that the slot is released before
            // `session_worker` asks for the spare.
            auto slot = co_await state_->warm_standby.lock();
            auto spare = co_await (*slot)->join();
            // Two levels can fail: the task itself, and the start of the worker that the task
            // reports.
            CO_ASSERT_TRUE(spare.ok() && spare->ok());
            peek = **spare;
            // Put back as finished: a new task that yields the same spare at once.
            auto again = [](std::shared_ptr<SpawnedWorker> w) -> asio::awaitable<WarmSpare> {
                co_return w;
            };
            *slot = runtime::spawn_task(co_await asio::this_coro::executor, again(peek));
        }
        // The process id is read while the test still has the worker. Its own reference is then
        // dropped, so that the test does not keep the outdated spare alive.
        const int spare_pid = co_await pid_of(*peek);
        peek.reset();
        write(f_.home() / "local.env", "NEW=1\n");
        EXPECT_EQ(co_await session_worker(EngineKind::python), "fresh python");
        EXPECT_TRUE(gone_and_reaped(spare_pid));
    });
}

TEST_F(WarmSpareTest, ASpareWhoseProcessExitedIsNotReused) {
    state_->python_worker = f_.command(
        {"log_env KAVREL_WARM_STANDBY ENGINE", "expect initialize", "reply {}", "exit 0"});
    // The new command replaced the one from the constructor together with its environment, so the
    // kind has to be added again for `describe`.
    state_->python_worker.env.push_back({"ENGINE", "python"});
    f_.run([&]() -> asio::awaitable<void> {
        co_await ensure_warm_standby(*state_);
        {
            // Wait for the spare to have exited: its output reader marks it closed.
            auto slot = co_await state_->warm_standby.lock();
            auto spare = co_await (*slot)->join();
            CO_ASSERT_TRUE(spare.ok() && spare->ok());
            std::shared_ptr<SpawnedWorker> w = **spare;
            (void)co_await w->call("probe", json::Value());  // Closed once it exited
            EXPECT_TRUE(w->closed->load());
            // The worker is passed as a parameter and not captured: the coroutine's frame owns its
            // parameters, while captures would go with the lambda at the end of this block.
            auto again = [](std::shared_ptr<SpawnedWorker> w) -> asio::awaitable<WarmSpare> {
                co_return w;
            };
            *slot = runtime::spawn_task(co_await asio::this_coro::executor, again(std::move(w)));
        }
        // No configuration file changed in this test, so the stamp gives no reason to refuse the
        // spare. The ended process has to be noticed by itself.
        EXPECT_EQ(co_await session_worker(EngineKind::python), "fresh python");
    });
}

TEST_F(WarmSpareTest, ConfigurationChangeDiscardsTheSpareAndStartsANewOne) {
    f_.run([&]() -> asio::awaitable<void> {
        co_await ensure_warm_standby(*state_);
        co_await apply_config(*state_);
        // Filled again by `apply_config` alone, with no further call of `ensure_warm_standby` from
        // the test.
        EXPECT_TRUE(co_await slot_filled());
        EXPECT_EQ(co_await session_worker(EngineKind::python), "spare python");
    });
}

TEST_F(WarmSpareTest, TwoSessionsAtOnceNeverShareTheSpare) {
    f_.run(
        [&]() -> asio::awaitable<void> {
            co_await ensure_warm_standby(*state_);
            auto executor = co_await asio::this_coro::executor;
            // Both tasks are started before either is joined, and the 2 given to `run` provides
            // two threads, so the two sessions can really reach the slot together.
            auto a = runtime::spawn_task(executor, session_worker(EngineKind::python));
            auto b = runtime::spawn_task(executor, session_worker(EngineKind::python));
            auto ra = co_await a.join();
            auto rb = co_await b.join();
            CO_ASSERT_TRUE(ra.ok() && rb.ok());
            std::vector<std::string> got = {*ra, *rb};
            // Either task may win the spare. Sorting makes the result independent of the winner,
            // as "fresh python" comes before "spare python".
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<std::string>{"fresh python", "spare python"}));
        },
        2);
}

}  // namespace
}  // namespace kavrel::daemon::testing
