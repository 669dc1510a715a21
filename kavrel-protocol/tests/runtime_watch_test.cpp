/*
 * Checks a channel that keeps just its latest value and lets receivers wait for a change, for a
 * wanted value or for the loss of the sender. Plain threads send while coroutines wait on the
 * runtime, and the tests accept either order of the two, since a value sent early must still be
 * noticed. Threads are joined inside the body because they use the test's locals by reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/task.h"
#include "runtime/watch.h"
#include "support/coroutines.h"

namespace kavrel::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
using Kind = RecvError::Kind;

bool is_set(bool v) {
    return v;
}

TEST(Watch, ReceiversSeeTheLatestValueAndEverySendIsAChange) {
    auto [tx, rx] = Watch<int>::make(1);
    EXPECT_EQ(rx.get(), 1);
    EXPECT_FALSE(rx.has_changed());
    tx.send(2);
    // Two sends without a read in between leave one pending change and the last value, so the 2 is
    // never seen.
    tx.send(3);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get_and_mark_seen(), 3);
    EXPECT_FALSE(rx.has_changed());
    tx.send(3);  // the same value again still counts
    EXPECT_TRUE(rx.has_changed());
    // A new subscriber starts with the current value counted as seen, so it reports no change
    // until the next send.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(tx.receiver_count(), 2u);
}

struct WaitCase {
    const char* name;
    bool set_before;   // the flag is already true when the wait starts
    bool drop_sender;  // instead of setting it, every sender goes
    bool expect_value;
};

class ShutdownWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ShutdownWait, WaitForCompletesOnTheValueOrReportsTheClose) {
    const WaitCase& c = GetParam();
    TestRuntime rt(4);
    auto [tx, rx] = Watch<bool>::make(false);
    auto finish = [&c](Watch<bool>::Sender& s) {
        if (c.drop_sender) {
            // Moving the sender into a local destroys it at the end of this block, which closes
            // the channel while the receiver still exists.
            Watch<bool>::Sender gone = std::move(s);
        } else {
            s.send(true);
        }
    };
    if (c.set_before) finish(tx);
    auto body = [&]() -> asio::awaitable<Result<bool, RecvError>> {
        std::thread other;
        // The thread may finish before wait_for begins or during it, and the outcome must be the
        // same. It has to be joined before the body ends, as destroying a joinable std::thread
        // terminates the program.
        if (!c.set_before) other = std::thread([&] { finish(tx); });
        auto r = co_await rx.wait_for(is_set);
        if (other.joinable()) other.join();
        co_return r;
    };
    auto r = rt.run(body());
    EXPECT_EQ(r.ok(), c.expect_value);
    if (r.ok()) {
        EXPECT_TRUE(*r);
    } else {
        EXPECT_EQ(r.error().kind, Kind::Closed);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ShutdownWait,
                         ::testing::Values(WaitCase{"already_set", true, false, true},
                                           WaitCase{"set_while_waiting", false, false, true},
                                           WaitCase{"closed_before", true, true, false},
                                           WaitCase{"closed_while_waiting", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Watch, ChangedWaitsForAnUnseenSendAndThenForTheClose) {
    TestRuntime rt(4);
    auto [tx, rx] = Watch<int>::make(0);
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        std::thread other([&] { tx.send(5); });
        auto first = co_await rx.changed();
        seen.push_back(first ? std::to_string(rx.get()) : first.error().message());
        other.join();
        { Watch<int>::Sender gone = std::move(tx); }
        // The first changed() has consumed the 5, so nothing is left to report but the close.
        auto second = co_await rx.changed();
        seen.push_back(second ? "changed" : second.error().message());
        co_return seen;
    };
    EXPECT_EQ(rt.run(body()), (std::vector<std::string>{"5", "channel closed"}));
}

TEST(Watch, ACancelledWaitLeavesTheChangePending) {
    TestRuntime rt(4);
    auto [tx, rx] = Watch<int>::make(0);
    auto body = [&]() -> asio::awaitable<bool> {
        // Nothing was sent, so the sleep wins with index 1 and cancels the wait. The receiver must
        // remain usable and notice the send that follows.
        auto first = co_await (rx.changed() || sleep_for(20ms));
        EXPECT_EQ(first.index(), 1u);
        tx.send(1);
        co_return (co_await rx.changed()).ok() && rx.get() == 1;
    };
    EXPECT_TRUE(rt.run(body()));
}

TEST(Watch, OneSignalWakesEveryWaiterOnEveryThread) {
    constexpr int kWaiters = 200;
    TestRuntime rt(8);
    auto [tx, rx] = Watch<bool>::make(false);
    std::atomic<int> parked{0};
    auto wait = [&parked](Watch<bool>::Receiver r) -> asio::awaitable<void> {
        // Counted before the wait begins, so the signal can overtake some waiters. They still
        // finish, because wait_for also accepts a value that is already true.
        ++parked;
        auto got = co_await r.wait_for(is_set);
        EXPECT_TRUE(got.ok());
    };
    auto body = [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<void>> waiters;
        // Passing rx by value gives each of the 200 tasks its own receiver.
        for (int i = 0; i < kWaiters; ++i) waiters.push_back(spawn_task(ex, wait(rx)));
        while (parked.load() < kWaiters) co_await yield();
        std::thread setter([&] { tx.send(true); });
        int ended = 0;
        for (auto& w : waiters) ended += (co_await w.join()).ok() ? 1 : 0;
        setter.join();
        co_return ended;
    };
    EXPECT_EQ(rt.run(body()), kWaiters);
}

}  // namespace
}  // namespace kavrel::runtime
