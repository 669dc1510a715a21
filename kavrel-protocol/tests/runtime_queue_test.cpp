#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "runtime/unbounded_queue.h"
#include "support/coroutines.h"

namespace kavrel::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
using Queue = UnboundedQueue<std::string>;

TEST(UnboundedQueue, ItemsLeaveInOrderAndAllAtOnce) {
    TestRuntime rt(4);
    auto [tx, rx] = Queue::make();
    for (const char* line : {"a", "b", "c"}) ASSERT_TRUE(tx.push(line));
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto one = co_await rx.recv();
        out.push_back(one.value_or("none"));
        co_await rx.recv_all(out);  // everything still queued, in one call
        EXPECT_TRUE(tx.push("d"));
        co_await rx.recv_all(out);
        co_return out;
    };
    EXPECT_EQ(rt.run(body()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A batch keeps its order among single pushes, and the caller's list comes back empty (with
// its room) whether or not the receiver is still there.
TEST(UnboundedQueue, ABatchPushKeepsOrderAndLeavesTheListEmpty) {
    TestRuntime rt(4);
    auto [tx, rx] = Queue::make();
    std::vector<std::string> batch{"a", "b"};
    ASSERT_TRUE(tx.push_all(batch));
    EXPECT_TRUE(batch.empty());
    ASSERT_TRUE(tx.push("c"));
    batch = {"d"};
    ASSERT_TRUE(tx.push_all(batch));
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        co_await rx.recv_all(out);
        co_return out;
    };
    EXPECT_EQ(rt.run(body()), (std::vector<std::string>{"a", "b", "c", "d"}));
    rx.close();
    batch = {"late"};
    EXPECT_FALSE(tx.push_all(batch));
    EXPECT_TRUE(batch.empty());
}

TEST(UnboundedQueue, TakingWithoutWaitingMovesEverythingOrReportsNothing) {
    TestRuntime rt(2);
    auto [tx, rx] = Queue::make();
    std::vector<std::string> out{"kept"};
    EXPECT_FALSE(rx.try_recv_all(out));
    for (const char* line : {"a", "b"}) ASSERT_TRUE(tx.push(line));
    EXPECT_TRUE(rx.try_recv_all(out));
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
    EXPECT_FALSE(rx.try_recv_all(out));
    // Taking makes room for a sender that waits for it.
    ASSERT_TRUE(tx.push("c"));
    auto body = [&]() -> asio::awaitable<bool> {
        TaskHandle<bool> waiting =
            spawn_task(co_await asio::this_coro::executor, tx.wait_for_room(1));
        co_await yield();
        EXPECT_TRUE(rx.try_recv_all(out));
        auto room = co_await waiting.join();
        co_return room.ok() && *room;
    };
    EXPECT_TRUE(rt.run(body()));
}

// A writer's work can be done in its stead only while it waits with nothing in hand; what is
// left of that work goes ahead of whatever other senders pushed meanwhile.
TEST(UnboundedQueue, AReceiverWaitingWithNothingQueuedCanBeStoodInFor) {
    TestRuntime rt(1);  // the receiver parks before the body goes on
    auto [tx, rx] = Queue::make();
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto ex = co_await asio::this_coro::executor;
        EXPECT_FALSE(tx.receiver_waiting()) << "the receiver has not asked yet";
        auto receive = [&]() -> asio::awaitable<void> {
            std::vector<std::string> batch;
            while (co_await rx.recv_all(batch)) {
                for (std::string& item : batch) seen.push_back(std::move(item));
                batch.clear();
            }
        };
        TaskHandle<void> receiver = spawn_task(ex, receive());
        co_await yield();
        EXPECT_TRUE(tx.receiver_waiting());
        EXPECT_TRUE(tx.push("a"));
        EXPECT_FALSE(tx.receiver_waiting()) << "an item is queued";
        co_await yield();
        EXPECT_TRUE(tx.receiver_waiting()) << "it took the item and waits again";
        // Pushed meanwhile by others, then the rest of the work done in its stead.
        EXPECT_TRUE(tx.push("c"));
        EXPECT_TRUE(tx.push_front("b"));
        co_await yield();
        // A parked receiver is woken by a push to the front alone.
        EXPECT_TRUE(tx.push_front("d"));
        { auto gone = std::move(tx); }
        (void)co_await receiver.join();
        co_return seen;
    };
    EXPECT_EQ(rt.run(body()), (std::vector<std::string>{"a", "b", "c", "d"}));

    auto [late_tx, late_rx] = Queue::make();
    late_rx.close();
    EXPECT_FALSE(late_tx.receiver_waiting()) << "the receiver is gone";
    EXPECT_FALSE(late_tx.push_front("late"));
}

struct CloseCase {
    const char* name;
    bool drop_receiver;  // else every sender goes
};

class QueueClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(QueueClose, EitherSideGoingClosesTheQueue) {
    TestRuntime rt(4);
    auto [tx, rx] = Queue::make();
    ASSERT_TRUE(tx.push("queued"));
    if (GetParam().drop_receiver) {
        { Queue::Receiver gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.push("late"));
        return;
    }
    Queue::Sender copy = tx;
    { Queue::Sender gone = std::move(tx); }
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        std::thread other([&] {
            ASSERT_TRUE(copy.push("last"));
            Queue::Sender gone = std::move(copy);
        });
        // Everything pushed before the close is still delivered, then the end.
        for (;;) {
            auto item = co_await rx.recv();
            if (!item) break;
            seen.push_back(*item);
        }
        other.join();
        std::vector<std::string> more;
        EXPECT_FALSE(co_await rx.recv_all(more));
        co_return seen;
    };
    EXPECT_EQ(rt.run(body()), (std::vector<std::string>{"queued", "last"}));
}

INSTANTIATE_TEST_SUITE_P(Sides, QueueClose,
                         ::testing::Values(CloseCase{"receiver_gone", true},
                                           CloseCase{"senders_gone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnboundedQueue, QueuedItemsDieWithTheReceiver) {
    auto [tx, rx] = UnboundedQueue<std::shared_ptr<int>>::make();
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> held = payload;
    ASSERT_TRUE(tx.push(std::move(payload)));
    rx.close();
    EXPECT_TRUE(held.expired());
    bool closed = false;
    EXPECT_FALSE(rx.try_recv(closed));
    EXPECT_TRUE(closed);
}

TEST(UnboundedQueue, ACancelledReceiveLosesNothing) {
    TestRuntime rt(4);
    auto [tx, rx] = Queue::make();
    auto body = [&]() -> asio::awaitable<std::string> {
        auto first = co_await (rx.recv() || sleep_for(20ms));
        EXPECT_EQ(first.index(), 1u);
        EXPECT_TRUE(tx.push("kept"));
        co_return (co_await rx.recv()).value_or("lost");
    };
    EXPECT_EQ(rt.run(body()), "kept");
}

TEST(UnboundedQueue, WaitingForRoomHoldsOnlyThatSenderUntilTheReceiverTakes) {
    TestRuntime rt(4);
    auto [tx, rx] = Queue::make();
    Queue::Sender other = tx;
    for (const char* line : {"a", "b"}) ASSERT_TRUE(tx.push(line));
    auto body = [&]() -> asio::awaitable<std::string> {
        EXPECT_TRUE(co_await tx.wait_for_room(3));  // two queued, room for a third
        EXPECT_TRUE(tx.has_room(3));
        EXPECT_FALSE(tx.has_room(2));
        auto full = co_await (tx.wait_for_room(2) || sleep_for(20ms));
        EXPECT_EQ(full.index(), 1u) << "two queued: no room below two";
        EXPECT_TRUE(other.push("c"));  // a push never waits
        auto ex = co_await asio::this_coro::executor;
        TaskHandle<bool> waiting = spawn_task(ex, tx.wait_for_room(2));
        co_await yield();
        std::vector<std::string> taken;
        co_await rx.recv_all(taken);
        auto made_room = co_await waiting.join();
        EXPECT_TRUE(made_room.ok() && *made_room) << "taking made room";
        EXPECT_TRUE(tx.push(std::string(10, 'x')));
        EXPECT_FALSE(tx.has_room(5, 10));
        EXPECT_TRUE(tx.has_room(5, 11));
        auto heavy = co_await (tx.wait_for_room(5, 10) || sleep_for(20ms));
        EXPECT_EQ(heavy.index(), 1u) << "ten bytes queued: no room below ten";
        EXPECT_TRUE(co_await tx.wait_for_room(5, 11));
        TaskHandle<bool> closed = spawn_task(ex, tx.wait_for_room(0));
        co_await yield();
        rx.close();
        auto gone = co_await closed.join();
        EXPECT_TRUE(gone.ok() && !*gone) << "the receiver went";
        EXPECT_FALSE(tx.has_room(5, 11)) << "no room once the receiver went";
        co_return std::to_string(taken.size());
    };
    EXPECT_EQ(rt.run(body()), "3");
}

// A gated sender is one producer that another task can silence at a known point: once its
// gate is closed, nothing of it or of its copies is queued, however it pushes, and one that
// waits for room is answered; every other sender goes on as before.
TEST(UnboundedQueue, AClosedGateRefusesItsSenderAndNoOther) {
    TestRuntime rt(4);
    auto [tx, rx] = Queue::make();
    auto [gated, gate] = tx.gated();
    Queue::Sender copy = gated;
    ASSERT_TRUE(gated.push("a"));
    ASSERT_TRUE(tx.push("b"));
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        TaskHandle<bool> waiting = spawn_task(ex, copy.wait_for_room(2));  // two queued
        co_await yield();
        EXPECT_FALSE(gated.is_closed());
        gate.close();
        auto answered = co_await waiting.join();
        EXPECT_TRUE(answered.ok() && !*answered) << "its gate closed while it waited";
        EXPECT_FALSE(gated.push("late"));
        EXPECT_FALSE(copy.push("late copy"));
        EXPECT_FALSE(gated.push_front("late front"));
        std::vector<std::string> batch{"late batch"};
        EXPECT_FALSE(gated.push_all(batch));
        EXPECT_TRUE(batch.empty());
        EXPECT_TRUE(gated.is_closed());
        EXPECT_FALSE(gated.has_room(10));
        EXPECT_FALSE(co_await gated.wait_for_room(10));
        EXPECT_FALSE(tx.is_closed());
        EXPECT_TRUE(tx.push("c"));
        std::vector<std::string> seen;
        co_await rx.recv_all(seen);
        co_return seen;
    };
    EXPECT_EQ(rt.run(body()), (std::vector<std::string>{"a", "b", "c"}));
}

// A held gate keeps its sender's pushes aside, in order, while every other sender's go
// straight; how the hold ends decides what of them is queued, and where.
struct HoldCase {
    const char* name;
    void (*end)(Queue::Gate& gate);
    std::vector<std::string> queued;  // what the receiver finds, in order
};

class QueueHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(QueueHold, AHeldGateKeepsItsSendersPushesUntilTheHoldEnds) {
    auto [tx, rx] = Queue::make();
    auto [gated, gate] = tx.gated();
    gate.hold();
    EXPECT_TRUE(gate.holding());
    ASSERT_TRUE(gated.push("a"));
    std::vector<std::string> batch{"b"};
    ASSERT_TRUE(gated.push_all(batch));
    EXPECT_TRUE(batch.empty());
    ASSERT_TRUE(tx.push("other"));
    // What it holds counts as queued for the held sender alone.
    EXPECT_FALSE(gated.has_room(3));
    EXPECT_TRUE(tx.has_room(3));
    GetParam().end(gate);
    EXPECT_FALSE(gate.holding());
    (void)gated.push("after");
    std::vector<std::string> seen;
    (void)rx.try_recv_all(seen);
    EXPECT_EQ(seen, GetParam().queued);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, QueueHold,
    ::testing::Values(HoldCase{"release_after_a_reply",
                               [](Queue::Gate& g) { EXPECT_TRUE(g.release_after("reply")); },
                               {"other", "reply", "a", "b", "after"}},
                      HoldCase{"release",
                               [](Queue::Gate& g) { EXPECT_TRUE(g.release()); },
                               {"other", "a", "b", "after"}},
                      HoldCase{"discard", [](Queue::Gate& g) { g.discard(); }, {"other", "after"}},
                      // Nothing of a closed gate's sender follows: neither what it held nor what it
                      // pushes later; a reply released after the close still goes.
                      HoldCase{"close", [](Queue::Gate& g) { g.close(); }, {"other"}},
                      HoldCase{"close_then_release_after_a_reply",
                               [](Queue::Gate& g) {
                                   g.close();
                                   EXPECT_TRUE(g.release_after("reply"));
                               },
                               {"other", "reply"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnboundedQueue, AHoldEndsInNothingOnceTheReceiverIsGone) {
    auto [tx, rx] = UnboundedQueue<std::shared_ptr<int>>::make();
    auto [gated, gate] = tx.gated();
    gate.hold();
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> held = payload;
    ASSERT_TRUE(gated.push(std::move(payload)));
    rx.close();
    EXPECT_FALSE(gated.push(std::make_shared<int>(2)));
    EXPECT_FALSE(gate.release_after(std::make_shared<int>(3)));
    EXPECT_TRUE(held.expired()) << "what it held is dropped";
    EXPECT_FALSE(Queue::Gate().release_after("reply")) << "a gate of no queue";
}

// A flush on the receiver's strand while the receiver waits with nothing queued goes to its
// inline writer; what that leaves goes ahead of what others pushed meanwhile. When the
// receiver has work in hand, or names no writer, the flush only queues. The gate holds on.
TEST(UnboundedQueue, AFlushOnTheReceiversStrandIsWrittenInlineWhileItWaits) {
    TestRuntime rt(1);  // the receiver parks before the body goes on
    auto [tx, rx] = Queue::make();
    auto [gated, gate] = tx.gated();
    gate.hold();
    std::vector<std::string> written;  // by the inline writer
    std::vector<std::string> seen;     // by the receiver
    rx.write_inline([&](std::vector<std::string>& items) {
        written.push_back(items.front());
        items.erase(items.begin());
        // Pushed by another sender while the write goes on.
        EXPECT_TRUE(tx.push("other"));
    });
    auto body = [&]() -> asio::awaitable<void> {
        auto receive = [&]() -> asio::awaitable<void> {
            std::vector<std::string> batch;
            while (co_await rx.recv_all(batch)) {
                for (std::string& item : batch) seen.push_back(std::move(item));
                batch.clear();
            }
        };
        TaskHandle<void> receiver = spawn_task(co_await asio::this_coro::executor, receive());
        co_await yield();
        for (const char* line : {"a", "b"}) EXPECT_TRUE(gated.push(line));
        EXPECT_TRUE(gate.flush_on_receivers_strand());
        EXPECT_TRUE(gate.holding());
        EXPECT_EQ(written, std::vector<std::string>{"a"});
        co_await yield();
        // Work in hand: the flush queues.
        EXPECT_TRUE(tx.push("queued"));
        EXPECT_TRUE(gated.push("c"));
        EXPECT_TRUE(gate.flush_on_receivers_strand());
        co_await yield();
        // A plain release never writes inline.
        EXPECT_TRUE(gated.push("d"));
        EXPECT_TRUE(gate.release());
        { auto gone = std::move(tx); }
        { auto gone = std::move(gated); }
        (void)co_await receiver.join();
    };
    rt.run(body());
    EXPECT_EQ(written, std::vector<std::string>{"a"});
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "other", "queued", "c", "d"}));
}

TEST(UnboundedQueue, ManyProducersOneBatchingWriterGetEveryItemOnce) {
    constexpr int kProducers = 16;
    constexpr int kPerProducer = 5000;
    TestRuntime rt(8);
    auto [tx, rx] = UnboundedQueue<std::pair<int, int>>::make();
    auto produce = [](UnboundedQueue<std::pair<int, int>>::Sender out,
                      int producer) -> asio::awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) {
            EXPECT_TRUE(out.push({producer, i}));
            if (i % 100 == 0) co_await yield();
        }
    };
    auto body = [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<void>> producers;
        for (int p = 0; p < kProducers; ++p) producers.push_back(spawn_task(ex, produce(tx, p)));
        { auto gone = std::move(tx); }
        std::vector<int> next(kProducers, 0);
        std::vector<std::pair<int, int>> batch;
        int total = 0;
        int batches = 0;
        while (co_await rx.recv_all(batch)) {
            ++batches;
            for (auto [producer, seq] : batch) {
                if (seq != next[producer]) co_return "out of order or repeated";
                ++next[producer];
                ++total;
            }
            batch.clear();
        }
        for (auto& p : producers) EXPECT_TRUE((co_await p.join()).ok());
        EXPECT_GE(batches, 1);
        co_return "got " + std::to_string(total);
    };
    EXPECT_EQ(rt.run(body()), "got " + std::to_string(kProducers * kPerProducer));
}

}  // namespace
}  // namespace kavrel::runtime
