// The fixtures' promises that other tests lean on: nothing a test changed outlives it, and a
// run returns only once the work it started has ended.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/coroutines.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::testing {
namespace {

// Null becomes nullopt, which keeps an unset variable apart from an empty one; the copy stays
// valid when the environment changes later.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempDir, IsRemovedWithEverythingInIt) {
    // A copy of the path, as it is checked after `dir` is destroyed.
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        write_text(dir / "a" / "b" / "file", "x");
        EXPECT_EQ(read_text(dir / "a" / "b" / "file"), "x");
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ScopedEnv, PutsBackWhatWasThereBeforeTheFirstChange) {
    struct Case {
        const char* why;
        std::optional<std::string> before;
        std::optional<std::string> first;
        std::optional<std::string> second;
    };
    // `before` is set up by the outer scope, `first` and `second` are applied by the inner one,
    // and nullopt means unset. In the first case the variable goes from "old" to "new" to unset,
    // and must end as "old", not "new".
    const Case cases[] = {
        {"set over a value", "old", "new", std::nullopt},
        {"unset a value, then set it", "old", std::nullopt, "again"},
        {"set what was unset, twice", std::nullopt, "one", "two"},
        {"an empty value is a value", "", std::nullopt, std::nullopt},
    };
    const char* name = "KAVREL_SUPPORT_TEST_VAR";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScopedEnv outer(name, c.before);
        {
            ScopedEnv inner;
            // Two changes through one ScopedEnv: the second must not replace the value remembered
            // at the first.
            inner.set(name, c.first);
            EXPECT_EQ(env(name), c.first);
            inner.set(name, c.second);
            EXPECT_EQ(env(name), c.second);
        }
        EXPECT_EQ(env(name), c.before);
    }
    // Holds only if the variable was unset before the test, hence a name no one else uses.
    EXPECT_EQ(env(name), std::nullopt);
}

TEST(RunToEnd, WaitsForWorkTheBodyLeftBehindOnEveryThread) {
    for (int threads : {1, 3}) {
        std::atomic<bool> late_work_done{false};
        const int value = run_to_end(
            [](std::atomic<bool>& flag) -> asio::awaitable<int> {
                auto executor = co_await asio::this_coro::executor;
                // Detached work has no one awaiting it, so the flag is true afterwards only if
                // run_to_end waits beyond the body's return. The flag is passed as a parameter
                // because the temporary lambda is gone by the time its coroutine resumes, and a
                // capture would dangle.
                asio::co_spawn(
                    executor,
                    [](std::atomic<bool>& f) -> asio::awaitable<void> {
                        co_await sleep_for(20ms);
                        f = true;
                    }(flag),
                    asio::detached);
                co_return 7;
            }(late_work_done),
            threads);
        EXPECT_EQ(value, 7);
        EXPECT_TRUE(late_work_done) << threads << " threads";
    }
}

TEST(RunToEnd, RethrowsWhatTheBodyThrew) {
    auto body = []() -> asio::awaitable<void> {
        // Awaiting first puts the throw after a suspension point, inside the running coroutine.
        co_await yield();
        throw std::runtime_error("from the body");
    };
    EXPECT_THROW(run_to_end(body()), std::runtime_error);
}

TEST(TestRuntime, GivesTheBodysValueAndRethrowsItsError) {
    // One runtime serves both runs, so the failing body also runs on a runtime that has already
    // completed another.
    TestRuntime rt(2);
    auto answer = []() -> asio::awaitable<std::string> {
        co_await sleep_for(1ms);
        co_return "done";
    };
    EXPECT_EQ(rt.run(answer()), "done");
    auto failing = []() -> asio::awaitable<void> {
        co_await yield();
        throw std::logic_error("broken");
    };
    EXPECT_THROW(rt.run(failing()), std::logic_error);
}

}  // namespace
}  // namespace kavrel::testing
