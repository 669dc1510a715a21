/*
 * Runs spawned coroutines to different ends and checks what their handles then report: a value, an
 * exception, an abort or a result already taken. A typical test builds its channels first, then
 * rt.run() drives a body coroutine that spawns tasks, disturbs them and joins them. Bodies and
 * tasks reach many of those locals by reference, so the locals must outlive the work. The
 * destruction of a task is observed from outside, through a weak_ptr to a value held in its frame
 * or through a channel end it owned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <stdexcept>

#include "runtime/async_mutex.h"
#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"
#include "runtime/watch.h"
#include "support/coroutines.h"
#include "support/task_log.h"

namespace kavrel::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

using kavrel::testing::TaskLogCapture;

asio::awaitable<int> answer() {
    co_return 42;
}

asio::awaitable<std::unique_ptr<int>> boxed() {
    co_return std::make_unique<int>(5);
}

// Throws after a co_await, so the exception arises past the coroutine's first step and has to be
// carried to whoever joins.
asio::awaitable<int> broken() {
    co_await yield();
    throw std::runtime_error("boom");
}

TEST(Task, JoinYieldsTheTaskResult) {
    TaskLogCapture log;
    TestRuntime rt(4);
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> seen;
        auto value = spawn_task(ex, answer());
        auto move_only = spawn_task(ex, boxed());
        auto nothing = spawn_task(ex, yield());
        auto failing = spawn_task(ex, broken(), "parser");
        auto v = co_await value.join();
        seen.push_back(v ? std::to_string(*v) : v.error().message);
        // A unique_ptr cannot be copied, so join() has to move the result out; **m unwraps first
        // the result and then the pointer.
        auto m = co_await move_only.join();
        seen.push_back(m ? std::to_string(**m) : m.error().message);
        auto n = co_await nothing.join();
        seen.push_back(n ? "done" : n.error().message);
        auto f = co_await failing.join();
        seen.push_back(f ? "no failure" : f.error().message);
        // A join takes the result away, so a second one on the same handle reports an error
        // instead of giving 42 again.
        auto again = co_await value.join();
        seen.push_back(again ? "joined twice" : again.error().message);
        co_return seen;
    };
    EXPECT_EQ(rt.run(body()),
              (std::vector<std::string>{"42", "5", "done", "boom", "task result already taken"}));
    // Comparing the whole log shows that the successful tasks and the repeated join add no line,
    // and that a failure is logged even when a join also delivers it.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"task parser failed: boom"});
}

// What an aborted task may be suspended in.
struct Parking {
    OneShot<int>::Receiver reply;
    Watch<bool>::Receiver shutdown;
    Broadcast<int>::Receiver events;
    UnboundedQueue<int>::Receiver lines;
    AsyncMutex* mutex;
};

struct AbortCase {
    const char* name;
    // Selects the case in wait_in: 0 timer, 1 one-shot, 2 watch, 3 broadcast, 4 queue, 5 mutex.
    // Another number would match no case, and the task would end with a value.
    int where;
    bool before_start;  // abort right after spawning, before the task ran at all
};

class TaskAbort : public ::testing::TestWithParam<AbortCase> {};

TEST_P(TaskAbort, AbortUnwindsTheTaskWhereverItWaits) {
    const AbortCase& c = GetParam();
    TaskLogCapture log;
    TestRuntime rt(4);
    auto [reply_tx, reply_rx] = OneShot<int>::make();
    auto [shutdown_tx, shutdown_rx] = Watch<bool>::make(false);
    auto [events_tx, events_rx] = Broadcast<int>::make(8);
    auto [lines_tx, lines_rx] = UnboundedQueue<int>::make();
    AsyncMutex mutex;
    // Held until after the run, so the lock() in case 5 has to wait instead of succeeding at once.
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    std::atomic<bool> parked{false};
    auto sentinel = std::make_shared<int>(0);
    // The task's frame holds a copy of sentinel in its parameter keep. Once body resets the
    // original, that copy is the last owner, so this pointer expires when the frame is destroyed.
    std::weak_ptr<int> frame_alive = sentinel;

    // A coroutine lambda keeps its captures in the closure object, not in the frame. The closure
    // must therefore stay a named local that outlives the task.
    auto wait_in = [&](int where, std::shared_ptr<int> keep) -> asio::awaitable<int> {
        parked = true;
        switch (where) {
            case 0: {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await timer.async_wait(asio::use_awaitable);
                break;
            }
            case 1:
                (void)co_await reply_rx.recv();
                break;
            case 2:
                (void)co_await shutdown_rx.changed();
                break;
            case 3:
                (void)co_await events_rx.recv();
                break;
            case 4:
                (void)co_await lines_rx.recv();
                break;
            case 5: {
                AsyncMutex::Guard g = co_await mutex.lock();
                break;
            }
        }
        co_return *keep;
    };
    auto body = [&]() -> asio::awaitable<std::string> {
        auto task = spawn_task(co_await asio::this_coro::executor, wait_in(c.where, sentinel));
        sentinel.reset();
        if (!c.before_start) {
            while (!parked) co_await yield();
            // The flag is set before the co_await that suspends, so seeing it true does not yet
            // mean the task waits. The pause gives it time to get there.
            co_await sleep_for(5ms);
        }
        task.abort();
        auto r = co_await task.join();
        if (r.ok()) co_return "ended with a value";
        // An unexpected error returns its own message, so a failed comparison shows what happened
        // instead of an abort.
        co_return r.error().kind == TaskError::Kind::Aborted ? "aborted" : r.error().message;
    };
    EXPECT_EQ(rt.run(body()), "aborted");
    EXPECT_TRUE(frame_alive.expired());
    // Unlike the exception from broken(), an abort is not logged as a failure.
    EXPECT_TRUE(log.lines().empty());
    // The primitives it waited on still work.
    held.reset();
    // Had the aborted waiter of case 5 kept a place in the queue or received the lock, this
    // attempt would fail.
    EXPECT_TRUE(mutex.try_lock().has_value());
    EXPECT_TRUE(reply_tx.send(1));
    EXPECT_EQ(*reply_rx.try_recv(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Places, TaskAbort,
    ::testing::Values(AbortCase{"timer", 0, false}, AbortCase{"oneshot", 1, false},
                      AbortCase{"watch", 2, false}, AbortCase{"broadcast", 3, false},
                      AbortCase{"queue", 4, false}, AbortCase{"mutex", 5, false},
                      AbortCase{"before_start", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Waiting for is_finished() fixes the order: the abort certainly comes after the end, where it
// must neither discard the 42 nor turn it into an error.
TEST(Task, AbortAfterTheEndKeepsTheResult) {
    TestRuntime rt(4);
    auto body = [&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor, answer());
        while (!task.is_finished()) co_await yield();
        task.abort();
        auto r = co_await task.join();
        co_return r ? *r : -1;
    };
    EXPECT_EQ(rt.run(body()), 42);
}

// Both channel ends are parameters, so the frame owns them. Destroying the frame, or returning
// without a value, drops the sender and wakes the other side with an error. An input of 1 comes
// out as 2.
asio::awaitable<void> relay(OneShot<int>::Receiver in, OneShot<int>::Sender out) {
    auto v = co_await in.recv();
    if (v) out.send(*v + 1);
}

struct DropCase {
    const char* name;
    bool abort_on_drop;
    bool expect_relayed;
};

class TaskDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(TaskDrop, DroppingTheHandleDetachesUnlessAskedToAbort) {
    TestRuntime rt(4);
    auto [in_tx, in_rx] = OneShot<int>::make();
    auto [out_tx, out_rx] = OneShot<int>::make();
    auto body = [&]() -> asio::awaitable<bool> {
        {
            // The handle dies at the end of this inner block, before the input is sent, so the
            // relay is still waiting or has not begun when the drop takes effect.
            auto task = spawn_task(co_await asio::this_coro::executor,
                                   relay(std::move(in_rx), std::move(out_tx)));
            task.set_abort_on_drop(GetParam().abort_on_drop);
        }
        // Only a detached relay gets its input; an aborted one can end only by the abort,
        // which drops its sender, and the receive then reports the drop.
        if (!GetParam().abort_on_drop) (void)in_tx.send(1);
        auto r = co_await out_rx.recv();
        co_return r.ok() && *r == 2;
    };
    EXPECT_EQ(rt.run(body()), GetParam().expect_relayed);
}

INSTANTIATE_TEST_SUITE_P(Modes, TaskDrop,
                         ::testing::Values(DropCase{"detach", false, true},
                                           DropCase{"abort_on_drop", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Task, ACancelledJoinLeavesTheTaskRunning) {
    TestRuntime rt(4);
    auto [in_tx, in_rx] = OneShot<int>::make();
    auto [out_tx, out_rx] = OneShot<int>::make();
    auto body = [&]() -> asio::awaitable<int> {
        auto task = spawn_task(co_await asio::this_coro::executor,
                               relay(std::move(in_rx), std::move(out_tx)));
        // The || operator cancels the side that loses and returns a variant. The relay has no
        // input yet, so the sleep wins and the index is 1; the later 10 coming out as 11 proves
        // that only the join was cancelled.
        auto first = co_await (task.join() || sleep_for(20ms));
        EXPECT_EQ(first.index(), 1u);
        (void)in_tx.send(10);
        auto joined = co_await task.join();
        EXPECT_TRUE(joined.ok());
        auto r = co_await out_rx.recv();
        co_return r ? *r : -1;
    };
    EXPECT_EQ(rt.run(body()), 11);
}

bool is_set(bool v) {
    return v;
}

asio::awaitable<int> wait_and_answer(Watch<bool>::Receiver go, int id) {
    auto r = co_await go.wait_for(is_set);
    co_return r ? id : -1;
}

TEST(Task, AbortsFromAnotherThreadAmidManyTasks) {
    constexpr int kTasks = 400;
    TaskLogCapture log;
    TestRuntime rt(8);
    auto [go_tx, go_rx] = Watch<bool>::make(false);
    // The sender never_tx must stay alive to the end: without it the odd tasks would see a closed
    // channel and return -1 instead of waiting for their abort.
    auto [never_tx, never_rx] = Watch<bool>::make(false);
    auto body = [&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<int>> tasks;
        for (int i = 0; i < kTasks; ++i) {
            tasks.push_back(spawn_task(ex, wait_and_answer(i % 2 == 0 ? go_rx : never_rx, i)));
        }
        // The vector is complete before the thread starts, and the thread is joined before the
        // handles are, so the two sides do not use the handles at once. Tasks may be aborted
        // before they first run, as nothing waits for them to park.
        std::thread aborter([&] {
            for (int i = 1; i < kTasks; i += 2) tasks[i].abort();
            go_tx.send(true);
        });
        std::vector<int> counts(3, 0);  // values, aborts, anything else
        aborter.join();
        for (int i = 0; i < kTasks; ++i) {
            auto r = co_await tasks[i].join();
            // Comparing with i also catches a result delivered to the wrong handle. With 400 tasks
            // the expected counts are 200 values, 200 aborts and 0 others.
            if (r.ok() && *r == i && i % 2 == 0) {
                ++counts[0];
            } else if (!r.ok() && r.error().kind == TaskError::Kind::Aborted && i % 2 == 1) {
                ++counts[1];
            } else {
                ++counts[2];
            }
        }
        co_return counts;
    };
    EXPECT_EQ(rt.run(body()), (std::vector<int>{kTasks / 2, kTasks / 2, 0}));
    EXPECT_TRUE(log.lines().empty());
}

// The channels, the mutex and the lambdas are declared outside the runtime's block because the
// parked frames refer to them, and those frames are destroyed together with the runtime.
TEST(Task, StoppingTheRuntimeDestroysEveryParkedTask) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> alive = sentinel;
    auto [reply_tx, reply_rx] = OneShot<int>::make();
    auto [events_tx, events_rx] = Broadcast<int>::make(8);
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    std::atomic<int> parked{0};
    auto on_reply = [&](std::shared_ptr<int> keep) -> asio::awaitable<void> {
        ++parked;
        (void)co_await reply_rx.recv();
        (void)keep;
    };
    auto on_events = [&](std::shared_ptr<int> keep) -> asio::awaitable<void> {
        ++parked;
        (void)co_await events_rx.recv();
        (void)keep;
    };
    auto on_mutex = [&](std::shared_ptr<int> keep) -> asio::awaitable<void> {
        ++parked;
        AsyncMutex::Guard g = co_await mutex.lock();
        (void)keep;
    };
    {
        TestRuntime rt(4);
        // The returned handles are dropped at once, which leaves the tasks detached and running.
        spawn_task(rt.executor(), on_reply(sentinel));
        spawn_task(rt.executor(), on_events(sentinel));
        spawn_task(rt.executor(), on_mutex(sentinel));
        sentinel.reset();
        auto wait_parked = [&]() -> asio::awaitable<void> {
            while (parked < 3) co_await yield();
            co_await sleep_for(5ms);
        };
        rt.run(wait_parked());
        // The run has ended but the three tasks are still parked, so their copies of the sentinel
        // remain. Without this check the expiry below could come from tasks that ended early.
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
    // The channels outlive the runtime and still work.
    EXPECT_TRUE(reply_tx.send(1));
    // The task received through a reference to events_rx, not through a receiver of its own, so
    // the count is 1.
    EXPECT_EQ(events_tx.receiver_count(), 1u);
}

}  // namespace
}  // namespace kavrel::runtime
