/*
 * Stresses the two mutexes and the guarded value built on the async one, with real threads and
 * with coroutines. Tests that need real contention run tasks on a TestRuntime pool and record
 * overlaps in a shared Section; tests about ordering drive a bare io_context from the test's own
 * thread, so the sequence of arrivals is fixed. In the pool tests a lost wake-up or hand-over
 * shows up as a hang, which TestRuntime::run turns into an exception after its limit. The
 * AsyncMutex tests finish with a try_lock that must succeed, proving that no guard or departed
 * waiter still holds the mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/spinning_mutex.h"
#include "runtime/task.h"
#include "support/coroutines.h"

namespace kavrel::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// Counts how many holders are inside at once; more than one means the mutex failed.
struct Section {
    // Atomic, unlike the counter, so that an overlap is still measured correctly when the mutex
    // under test lets two holders in.
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    int counter = 0;  // deliberately unsynchronised: only the mutex protects it

    // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the loop
    // ends either when this count is stored or when another thread has stored one at least as
    // high: with now = 2 and worst = 1 it stores 2, with worst already 3 it stops.
    void enter() {
        int now = ++inside;
        int seen = worst.load();
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

// Short holds are taken while spinning; every 64th holder stays long enough for the others to
// give up spinning and block, so both ways of waiting are crossed.
TEST(SpinningMutex, HoldersNeverOverlapWhetherTheWaitersSpinOrBlock) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    SpinningMutex mutex;
    Section section;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                section.enter();
                ++section.counter;
                // The sleep comes between enter and leave, with the lock held. Each thread does it
                // for i = 0, 64, ..., 3968, which is 63 of its 4000 rounds.
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                section.leave();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(section.worst.load(), 1);
    EXPECT_EQ(section.counter, kThreads * kRounds);
    ASSERT_TRUE(mutex.try_lock());  // left free
    mutex.unlock();
}

TEST(AsyncMutex, HoldersNeverOverlapAcrossThreads) {
    constexpr int kTasks = 64;
    constexpr int kRounds = 300;
    TestRuntime rt(8);
    AsyncMutex mutex;
    Section section;
    // Kept as a named local because the coroutine reaches its captures through the closure object,
    // which has to outlive the tasks made from it.
    auto work = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
            AsyncMutex::Guard guard = co_await mutex.lock();
            section.enter();
            // The increment is split into a read and a write with a possible suspension between
            // them. A second holder let in during the yield would read the same value, and one of
            // the two increments would be lost from the expected 64 * 300 = 19200.
            int before = section.counter;
            // After the yield the coroutine may resume on a different pool thread, so the mutex
            // has to belong to the guard and not to the thread that took it.
            if (i % 4 == 0) co_await yield();  // held across a suspension
            section.counter = before + 1;
            section.leave();
        }
    };
    auto body = [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<void>> tasks;
        for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn_task(ex, work()));
        for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).ok());
        co_return section.counter;
    };
    EXPECT_EQ(rt.run(body()), kTasks * kRounds);
    EXPECT_EQ(section.worst.load(), 1);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, WaitersGetItInArrivalOrderAndTryLockDoesNotJumpTheQueue) {
    // One thread polled by hand, so that each waiter is parked before the next arrives.
    asio::io_context context;
    AsyncMutex mutex;
    std::vector<int> order;
    std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    // Yielding with the guard alive puts the release into a later handler, so each hand-over takes
    // place while the remaining waiters are still parked.
    auto waiter = [&](int id) -> asio::awaitable<void> {
        AsyncMutex::Guard guard = co_await mutex.lock();
        order.push_back(id);
        co_await yield();
    };
    for (int id = 0; id < 5; ++id) {
        asio::co_spawn(context, waiter(id), asio::detached);
        // Runs the new coroutine until it parks in lock(), then returns because nothing else is
        // ready. This is what makes the ids equal to the order of arrival.
        context.poll();
    }
    EXPECT_FALSE(mutex.try_lock());
    holder.reset();
    // No handler has run since the reset, so the first waiter has not resumed yet; the mutex must
    // already count as taken on its behalf.
    EXPECT_FALSE(mutex.try_lock());  // handed to the first waiter, not free
    context.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, LockUnqueuedTakesAFreeMutexAndWaitsBehindTheQueue) {
    asio::io_context context;
    AsyncMutex mutex;
    std::vector<std::string> order;
    auto queued = [&]() -> asio::awaitable<void> {
        AsyncMutex::Guard guard = co_await mutex.lock();
        order.push_back("queued");
    };
    auto unqueued = [&]() -> asio::awaitable<void> {
        // The patience is the full hang limit, far longer than the test takes, so the order seen
        // here does not come from patience running out.
        AsyncMutex::Guard guard = co_await mutex.lock_unqueued_for(kHangLimit);
        order.push_back("unqueued");
    };
    asio::co_spawn(context, unqueued(), asio::detached);
    context.run();
    // run() leaves the context stopped once it is out of work; without a restart the later poll()
    // and run() calls would return without running anything.
    context.restart();
    EXPECT_EQ(order, (std::vector<std::string>{"unqueued"}));  // free: taken at once
    ASSERT_TRUE(mutex.try_lock().has_value());                 // and let go

    order.clear();
    std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
    asio::co_spawn(context, queued(), asio::detached);
    // Polling between the two spawns parks the queued waiter before the other one starts to look.
    context.poll();
    asio::co_spawn(context, unqueued(), asio::detached);
    context.poll();
    holder.reset();
    context.run();
    // Looked for while a waiter queued: it comes after that waiter.
    EXPECT_EQ(order, (std::vector<std::string>{"queued", "unqueued"}));
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// Holders that never let the queue empty: each holds the mutex across a yield and queues again
// at once. One that looks for the mutex without queueing gets it all the same while they go on,
// in its turn once its patience is over.
TEST(AsyncMutex, LockUnqueuedTakesItsTurnOnceItsPatienceIsOver) {
    // Also ends the loop when the looker is starved, so that such a failure is reported by the
    // checks below instead of running forever.
    constexpr int kRoundsCap = 10'000'000;  // far longer than the patience
    asio::io_context context;
    AsyncMutex mutex;
    // Plain variables are enough here, since a single thread runs the context and the coroutines
    // never execute at the same time.
    bool looker_got_it = false;
    int rounds = 0;
    auto holder = [&]() -> asio::awaitable<void> {
        while (!looker_got_it && rounds < kRoundsCap) {
            AsyncMutex::Guard guard = co_await mutex.lock();
            ++rounds;
            co_await yield();
        }
    };
    auto looker = [&]() -> asio::awaitable<void> {
        AsyncMutex::Guard guard = co_await mutex.lock_unqueued_for(1ms);
        looker_got_it = true;
    };
    // In this order: the first holder has it and the second waits before the looker looks.
    asio::co_spawn(context, holder(), asio::detached);
    asio::co_spawn(context, holder(), asio::detached);
    asio::co_spawn(context, looker(), asio::detached);
    context.run();
    EXPECT_TRUE(looker_got_it);
    // Needed besides the flag: once the holders stop at the cap, the looker would get a free mutex
    // and set the flag anyway, but rounds would then have reached the cap.
    EXPECT_LT(rounds, kRoundsCap) << "it got the mutex only once the holders had stopped";
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueWithoutTheMutex) {
    TestRuntime rt(4);
    AsyncMutex mutex;
    auto take = [&]() -> asio::awaitable<int> {
        AsyncMutex::Guard guard = co_await mutex.lock();
        co_return 7;
    };
    auto body = [&]() -> asio::awaitable<int> {
        AsyncMutex::Guard held = co_await mutex.lock();
        // The operator returns a variant whose index names the winner: 0 for the lock, 1 for the
        // timer. As `held` stays locked throughout, only the timer can win, and that cancels the
        // parked lock().
        auto gave_up = co_await (mutex.lock() || sleep_for(20ms));
        EXPECT_EQ(gave_up.index(), 1u);
        auto next = spawn_task(co_await asio::this_coro::executor, take());
        // If the cancelled waiter were still in the queue, this unlock would hand the mutex to it,
        // and the join below would never finish.
        held.unlock();
        auto r = co_await next.join();
        co_return r ? *r : -1;
    };
    EXPECT_EQ(rt.run(body()), 7);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AbortingAParkedWaiterKeepsTheMutexUsable) {
    TestRuntime rt(4);
    AsyncMutex mutex;
    auto wait_forever = [&]() -> asio::awaitable<void> {
        AsyncMutex::Guard guard = co_await mutex.lock();
        ADD_FAILURE() << "got a mutex that was never released";
    };
    auto body = [&]() -> asio::awaitable<bool> {
        AsyncMutex::Guard held = co_await mutex.lock();
        auto ex = co_await asio::this_coro::executor;
        auto parked = spawn_task(ex, wait_forever());
        // Gives the task time to reach lock() and park, so that the abort hits a waiter already in
        // the queue.
        co_await sleep_for(10ms);
        parked.abort();
        auto r = co_await parked.join();
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind, TaskError::Kind::Aborted);
        }
        held.unlock();
        // The join has confirmed that the task is over, so after the unlock nobody is left to
        // receive the mutex and it must be free.
        co_return mutex.try_lock().has_value();
    };
    EXPECT_TRUE(rt.run(body()));
}

TEST(AsyncMutex, CancellationsRacingHandOversNeverLoseTheMutex) {
    constexpr int kTasks = 48;
    constexpr int kRounds = 200;
    TestRuntime rt(8);
    AsyncMutex mutex;
    Section section;
    std::atomic<int> acquired{0};
    auto work = [&](int seed) -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
            // Spreads the timeouts over 0 to 199 microseconds, differently per task and round, so
            // that some expire close to a hand-over: seed 2 in round 10 gives (62 + 170) % 200 =
            // 32.
            auto patience = std::chrono::microseconds((seed * 31 + i * 17) % 200);
            auto got = co_await (mutex.lock() || sleep_for(patience));
            // The timer won, so this round has no guard to release. If the mutex was being handed
            // over at that moment, the cancelled lock() has to pass it on itself.
            if (got.index() != 0) continue;
            AsyncMutex::Guard guard = std::move(std::get<0>(got));
            section.enter();
            ++section.counter;
            ++acquired;
            co_await yield();
            section.leave();
        }
    };
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<void>> tasks;
        for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn_task(ex, work(i)));
        for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).ok());
    };
    rt.run(body());
    EXPECT_EQ(section.worst.load(), 1);
    // The number of wins varies from run to run, so the plain counter is compared with the atomic
    // one; an increment lost to an overlap would make it smaller.
    EXPECT_EQ(section.counter, acquired.load());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Guarded, TheValueIsReachedOnlyThroughTheLock) {
    TestRuntime rt(4);
    Guarded<std::map<std::string, int>> table;
    auto body = [&]() -> asio::awaitable<int> {
        {
            // The inner block ends this guard's life, which is what lets the try_lock after it
            // succeed.
            auto t = co_await table.lock();
            (*t)["a"] = 1;
            EXPECT_FALSE(table.try_lock().has_value());
        }
        auto t = table.try_lock();
        // The first dereference opens the optional, the second goes through the guard to the map.
        // A failed try_lock gives -1, which differs from the stored 1.
        co_return t ? (**t)["a"] : -1;
    };
    EXPECT_EQ(rt.run(body()), 1);
}

}  // namespace
}  // namespace kavrel::runtime
