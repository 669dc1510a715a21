/*
 * Exercises a channel that carries one value from a Sender to a Receiver, and the ways either end
 * can go first. A parameterised test crosses sending or dropping with doing so before or during
 * the wait; the others cover a vanished receiver, a second send, ownership of an unread value, a
 * cancelled wait and many channels at once. Waiting receives run on a TestRuntime, while senders
 * are used directly or from plain threads, since send() needs no coroutine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <variant>

#include "runtime/oneshot.h"
#include "support/coroutines.h"

namespace kavrel::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
using Kind = RecvError::Kind;

// One row of the delivery table. `value` decides which outcome is checked; when it is set, `error`
// is not looked at.
struct OneShotCase {
    const char* name;
    bool send;              // the sender sends "allow" (else it is dropped unsent)
    bool before_receiving;  // it does so before the receiver starts waiting
    std::optional<std::string> value;
    Kind error;
};

class OneShotDelivery : public ::testing::TestWithParam<OneShotCase> {};

TEST_P(OneShotDelivery, ReceiverSeesTheValueOrTheDrop) {
    const OneShotCase& c = GetParam();
    TestRuntime rt(4);
    auto [tx, rx] = OneShot<std::string>::make();
    // Dropping is done by moving the sender into a local that dies at the end of its block, so the
    // channel sees its sender go while `tx` itself stays in scope.
    auto finish = [&c](OneShot<std::string>::Sender& s) {
        if (c.send) {
            EXPECT_TRUE(s.send("allow"));
        } else {
            OneShot<std::string>::Sender gone = std::move(s);
        }
    };
    if (c.before_receiving) finish(tx);
    auto receive = [&]() -> asio::awaitable<Result<std::string, RecvError>> {
        if (!c.before_receiving) {
            // Finish from another thread while the receiver is parked (or about to be).
            std::thread other([&] { finish(tx); });
            auto r = co_await rx.recv();
            // The thread uses `tx` by reference and must be joined before its object is destroyed,
            // or the program would terminate. It makes a single send or drop, so the join is
            // short.
            other.join();
            co_return r;
        }
        co_return co_await rx.recv();
    };
    Result<std::string, RecvError> r = rt.run(receive());
    if (c.value) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, *c.value);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.error);
    }
    // Whatever happened, a second receive finds the channel spent.
    EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OneShotDelivery,
    ::testing::Values(OneShotCase{"sent_first", true, true, "allow", Kind::Closed},
                      OneShotCase{"sent_while_waiting", true, false, "allow", Kind::Closed},
                      OneShotCase{"dropped_first", false, true, std::nullopt, Kind::Closed},
                      OneShotCase{"dropped_while_waiting", false, false, std::nullopt,
                                  Kind::Closed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OneShot, SendAfterTheReceiverIsGoneReportsIt) {
    auto [tx, rx] = OneShot<std::string>::make();
    EXPECT_FALSE(tx.is_closed());
    { OneShot<std::string>::Receiver gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("late"));
}

TEST(OneShot, ASenderSendsOnlyOnce) {
    auto [tx, rx] = OneShot<int>::make();
    // Empty means that nothing has arrived but the sender is still there, as opposed to Closed,
    // after which nothing can come.
    EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);
    EXPECT_TRUE(tx.send(1));
    // Refused although the first value is still unread; the check below shows that it was not
    // overwritten either.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(OneShot, AnUnreadValueDiesWithTheReceiver) {
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> watch = payload;
    auto [tx, rx] = OneShot<std::shared_ptr<int>>::make();
    // Moving the pointer in leaves the channel with the only owner, so `watch` expires exactly
    // when the channel lets go of the value. The sender is still alive at that point and must not
    // keep it.
    ASSERT_TRUE(tx.send(std::move(payload)));
    { OneShot<std::shared_ptr<int>>::Receiver gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
}

TEST(OneShot, ACancelledWaitLosesNothing) {
    TestRuntime rt(4);
    auto [tx, rx] = OneShot<int>::make();
    auto body = [&]() -> asio::awaitable<int> {
        // The timer wins: the receive is cancelled while parked.
        auto first = co_await (rx.recv() || sleep_for(20ms));
        EXPECT_EQ(first.index(), 1u);
        // A true result shows that cancelling the receive did not close the receiving end.
        EXPECT_TRUE(tx.send(42));
        auto r = co_await rx.recv();
        co_return r.ok() ? *r : -1;
    };
    EXPECT_EQ(rt.run(body()), 42);
}

TEST(OneShot, ManyRepliesAcrossThreadsAllArrive) {
    TestRuntime rt(8);
    constexpr int kPairs = 2000;
    std::vector<OneShot<int>::Sender> senders;
    std::vector<OneShot<int>::Receiver> receivers;
    for (int i = 0; i < kPairs; ++i) {
        auto [tx, rx] = OneShot<int>::make();
        senders.push_back(std::move(tx));
        receivers.push_back(std::move(rx));
    }
    std::atomic<int> sum{0};
    auto receive_all = [&]() -> asio::awaitable<void> {
        // Runs alongside the receive loop and may be ahead of it or behind, so receives meet both
        // channels already finished and channels still open.
        std::thread feeder([&] {
            for (int i = 0; i < kPairs; ++i) {
                // Every third sender is dropped unsent, and the receive loop uses the same test on
                // i to know which channels must end in an error.
                if (i % 3 == 0) {
                    OneShot<int>::Sender gone = std::move(senders[i]);
                } else {
                    EXPECT_TRUE(senders[i].send(i));
                }
            }
        });
        for (int i = 0; i < kPairs; ++i) {
            auto r = co_await receivers[i].recv();
            if (i % 3 == 0) {
                EXPECT_FALSE(r.ok());
            } else if (r.ok()) {
                // A missing value is not reported here but lowers the sum, which should reach
                // 1999000 - 666333 = 1332667: the numbers below 2000 without the multiples of
                // three.
                sum += *r;
            }
        }
        feeder.join();
    };
    rt.run(receive_all());
    int expected = 0;
    for (int i = 0; i < kPairs; ++i) expected += i % 3 == 0 ? 0 : i;
    EXPECT_EQ(sum.load(), expected);
}

TEST(OneShot, MonostateServesAsASignal) {
    TestRuntime rt(2);
    auto [tx, rx] = OneShot<std::monostate>::make();
    // The value carries no information; that the receive succeeds is the whole signal, and a
    // dropped sender would make ok() false instead.
    ASSERT_TRUE(tx.send({}));
    auto wait = [&]() -> asio::awaitable<bool> { co_return (co_await rx.recv()).ok(); };
    EXPECT_TRUE(rt.run(wait()));
}

}  // namespace
}  // namespace kavrel::runtime
