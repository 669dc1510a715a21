/*
 * Checks the observable contract of Broadcast: which values each receiver gets and in what order,
 * what lag notice replaces overwritten ones, when a payload is released and when the channel
 * closes. The table-driven tests fill a channel on one thread before the slow receiver reads, so
 * the expected loss is plain arithmetic on the capacity. They turn what was read into strings,
 * where a lag shows as "lag N" and the end of the channel as "closed", and compare whole
 * sequences. The last tests run coroutines and threads together, and there the channel has to
 * close, by the last sender going, before the reading loops end.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <map>
#include <string>

#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "support/coroutines.h"

namespace kavrel::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
using Kind = RecvError::Kind;

// What a receiver read with try_recv until the channel was empty: values and lag notices.
std::vector<std::string> drain(Broadcast<int>::Receiver& rx) {
    std::vector<std::string> seen;
    for (;;) {
        auto r = rx.try_recv();
        if (r.ok()) {
            // The first star opens the result, the second the shared pointer to the payload.
            seen.push_back(std::to_string(**r));
        } else if (r.error().kind == Kind::Lagged) {
            seen.push_back("lag " + std::to_string(r.error().skipped));
        } else {
            // Empty and closed both end the loop, but only closed leaves an entry. An empty result
            // therefore means that a sender still exists and nothing was waiting.
            if (r.error().kind == Kind::Closed) seen.push_back("closed");
            return seen;
        }
    }
}

// The range is half open, so numbers(2, 6) gives 2, 3, 4, 5 and equal ends give an empty list.
std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
}

// What a receiver parked in recv() sees while another thread sends, then drops the sender.
std::vector<std::string> seen_while_parked(
    const std::function<void(Broadcast<int>::Sender&)>& send) {
    // The callbacks passed in send at most three values into a channel of eight, so no lag can
    // occur and the first failed recv is the close.
    TestRuntime rt(4);
    auto [tx, rx] = Broadcast<int>::make(8);
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        std::thread sender([&] {
            send(tx);
            // Moving the sender into a local destroys it when the thread's function returns.
            // Without this, tx would live on in the enclosing function, the channel would stay
            // open and the loop below would wait for ever.
            Broadcast<int>::Sender gone = std::move(tx);
        });
        for (;;) {
            auto r = co_await rx.recv();
            if (!r) break;
            seen.push_back(std::to_string(**r));
        }
        // The join must come before the thread object goes out of scope, since destroying a
        // joinable std::thread terminates the process. It also keeps tx and the callback valid for
        // as long as the thread uses them.
        sender.join();
        co_return seen;
    };
    return rt.run(body());
}

// The first list is taken by value, so it can be extended and returned without touching the
// caller's.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct LagCase {
    const char* name;
    std::size_t capacity;
    int sent;  // 0, 1, ... sent before the receiver reads anything
    // Expected output of drain for the slow receiver: at most one lag entry, then the values still
    // held.
    std::vector<std::string> seen;
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ASlowReceiverLearnsHowManyItLostThenReadsTheRestInOrder) {
    const LagCase& c = GetParam();
    auto [tx, slow] = Broadcast<int>::make(c.capacity);
    auto fast = tx.subscribe();
    std::vector<std::string> fast_seen;
    for (int i = 0; i < c.sent; ++i) {
        // The return value is the number of receivers, and it counts the slow one even while its
        // unread values are being overwritten.
        EXPECT_EQ(tx.send(i), 2u);
        // The fast receiver keeps up and never lags.
        auto r = fast.try_recv();
        // A failed ASSERT leaves the test at once, so the dereference below is reached only with a
        // value.
        ASSERT_TRUE(r.ok());
        fast_seen.push_back(std::to_string(**r));
    }
    EXPECT_EQ(drain(slow), c.seen);
    EXPECT_EQ(fast_seen, numbers(0, c.sent));
    // Later values follow without another notice.
    tx.send(100);
    // Compared as a whole list, this also proves that the lag was reported once: a repeated notice
    // would add an entry before "100".
    EXPECT_EQ(drain(slow), std::vector<std::string>{"100"});
}

// Loss is sent minus capacity, when positive. In far_behind, 10 values go into 4 places, so 0 to 5
// are lost, the notice says 6, and 6 to 9 remain. With capacity_one only the last of three
// survives, after "lag 2".
INSTANTIATE_TEST_SUITE_P(
    Capacities, BroadcastLag,
    ::testing::Values(
        LagCase{"within_capacity", 4, 3, numbers(0, 3)},
        LagCase{"exactly_full", 4, 4, numbers(0, 4)},
        LagCase{"one_over", 4, 5, concat({"lag 1"}, numbers(1, 5))},
        LagCase{"far_behind", 4, 10, concat({"lag 6"}, numbers(6, 10))},
        LagCase{"capacity_one", 1, 3, {"lag 2", "2"}},
        LagCase{"capacity_not_a_power_of_two", 100, 250, concat({"lag 150"}, numbers(150, 250))},
        LagCase{"session_events", 4096, 5000, concat({"lag 904"}, numbers(904, 5000))}),
    [](const auto& info) { return std::string(info.param.name); });

struct ByteBoundCase {
    const char* name;
    std::vector<std::string> sent;  // before the slow receiver reads anything
    std::vector<std::string> seen;
};

class BroadcastByteBound : public ::testing::TestWithParam<ByteBoundCase> {};

// Bounded at 10 bytes: the oldest values go while those held weigh more, the newest stays
// whatever it weighs, and what a receiver has read no longer counts.
TEST_P(BroadcastByteBound, ASlowReceiverLagsOnceTheHeldValuesWeighTooMuch) {
    const ByteBoundCase& c = GetParam();
    // The count limit of 100 is far above what the cases send, so any lag here comes from the
    // weight limit of 10.
    auto [tx, slow] = Broadcast<std::string>::make(
        100, 10, [](const std::string& value) { return value.size(); });
    auto fast = tx.subscribe();
    for (const std::string& value : c.sent) {
        tx.send(value);
        // Reading at once keeps the fast receiver from holding anything back, which leaves the
        // slow one as the only reason values stay in the channel.
        ASSERT_TRUE(fast.try_recv().ok());
    }
    std::vector<std::string> seen;
    for (;;) {
        auto r = slow.try_recv();
        if (r.ok()) {
            seen.push_back(**r);
        } else if (r.error().kind == Kind::Lagged) {
            seen.push_back("lag " + std::to_string(r.error().skipped));
        } else {
            break;
        }
    }
    EXPECT_EQ(seen, c.seen);
    // Both have read everything: nothing is held, so ten more bytes fit again.
    tx.send(std::string(5, 'x'));
    tx.send(std::string(5, 'y'));
    EXPECT_EQ(**slow.try_recv(), "xxxxx");
    EXPECT_EQ(**slow.try_recv(), "yyyyy");
}

// In one_byte_over the weights 4 + 4 + 2 reach exactly 10 and stay; the extra byte makes 11, so
// "aaaa" goes and 7 remain. With the 20-byte value the total is 24, then 22, then 20 as the two
// older ones go, and there the dropping stops because only the newest is left.
INSTANTIATE_TEST_SUITE_P(
    Table, BroadcastByteBound,
    ::testing::Values(
        ByteBoundCase{"exactly_the_bound", {"aaaa", "bbbb", "cc"}, {"aaaa", "bbbb", "cc"}},
        ByteBoundCase{"one_byte_over", {"aaaa", "bbbb", "cc", "d"}, {"lag 1", "bbbb", "cc", "d"}},
        ByteBoundCase{"a_value_above_the_bound_alone_is_held",
                      {"aa", "bb", std::string(20, 'z')},
                      {"lag 2", std::string(20, 'z')}},
        ByteBoundCase{"weightless_values_count_only_by_number", {"", "", ""}, {"", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ManyCase {
    const char* name;
    std::size_t capacity;
    int sent;
    // Upper limit on values taken in the one batch call. The lag does not use it up:
    // lagged_and_limited has a limit of 1 and still gets one value after a loss of 3.
    std::size_t max;
    // Expected return value of try_recv_many, which is how a batch take reports lag instead of
    // through an error.
    std::uint64_t lost;
    std::vector<std::string> taken;
};

class BroadcastMany : public ::testing::TestWithParam<ManyCase> {};

// A batch take reads what try_recv would read, in order, passing over a lag it counts.
TEST_P(BroadcastMany, TakesUpToTheLimitInOrderAndCountsWhatWasLost) {
    const ManyCase& c = GetParam();
    auto [tx, rx] = Broadcast<int>::make(c.capacity);
    auto other = tx.subscribe();  // keeps every slot shared
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    std::vector<std::shared_ptr<const int>> out;
    EXPECT_EQ(rx.try_recv_many(out, c.max), c.lost);
    std::vector<std::string> taken;
    for (const auto& v : out) taken.push_back(std::to_string(*v));
    // Values count up from 0, so the first one not yet read equals those lost plus those taken. In
    // lagged_and_limited that is 3 + 1 = 4, and the drain must give 4, 5, 6.
    EXPECT_EQ(taken, c.taken);
    // What is left comes next, without another lag notice.
    const int next = static_cast<int>(c.lost + c.taken.size());
    EXPECT_EQ(drain(rx), numbers(next, c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastMany,
    ::testing::Values(ManyCase{"empty", 4, 0, 8, 0, {}}, ManyCase{"all", 8, 3, 8, 0, numbers(0, 3)},
                      ManyCase{"limited", 8, 5, 2, 0, numbers(0, 2)},
                      ManyCase{"lagged", 4, 7, 8, 3, numbers(3, 7)},
                      ManyCase{"lagged_and_limited", 4, 7, 1, 3, numbers(3, 4)}),
    [](const auto& info) { return std::string(info.param.name); });

struct BatchCase {
    const char* name;
    std::size_t capacity;
    std::vector<int> batches;  // sizes, sent one after another; values count up from 0
    std::vector<std::string> seen;
};

class BroadcastBatch : public ::testing::TestWithParam<BatchCase> {};

// A batch is the same as its values sent one by one: a receiver that read nothing meanwhile
// sees the same values and the same lag, whether the overflow falls inside a batch or across.
TEST_P(BroadcastBatch, ABatchSendIsTheSameAsOneSendEach) {
    const BatchCase& c = GetParam();
    // Two independent channels of equal capacity get the same values, one by batch and one singly,
    // so that their receivers can be compared directly.
    auto [batched_tx, batched] = Broadcast<int>::make(c.capacity);
    auto [single_tx, single] = Broadcast<int>::make(c.capacity);
    int next = 0;
    for (int size : c.batches) {
        std::vector<std::shared_ptr<const int>> batch;
        for (int i = 0; i < size; ++i) {
            batch.push_back(std::make_shared<const int>(next));
            EXPECT_EQ(single_tx.send(next), 1u);
            ++next;
        }
        // The result is the number of receivers, not of values: it is 1 for the empty batch as
        // well.
        EXPECT_EQ(batched_tx.send_all(batch), 1u);
    }
    // The single sends are checked against the table first and then serve as the reference for the
    // batch, so a failure shows which of the two ways went wrong.
    const std::vector<std::string> one_each = drain(single);
    EXPECT_EQ(one_each, c.seen);
    EXPECT_EQ(drain(batched), one_each);
}

// What counts is the total across batches. For {1, 7} with capacity 2, eight values are sent, six
// are lost, and 6 and 7 remain, although the second batch alone would overrun the channel more
// than three times.
INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastBatch,
    ::testing::Values(
        BatchCase{"empty_batch", 4, {0}, {}},
        BatchCase{"within_capacity", 8, {2, 3}, numbers(0, 5)},
        BatchCase{"exactly_full", 4, {4}, numbers(0, 4)},
        BatchCase{"overflow_inside_one_batch", 4, {6}, concat({"lag 2"}, numbers(2, 6))},
        BatchCase{"overflow_across_batches", 4, {3, 3}, concat({"lag 2"}, numbers(2, 6))},
        BatchCase{
            "batch_larger_than_twice_the_capacity", 2, {1, 7}, concat({"lag 6"}, numbers(6, 8))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Broadcast, ABatchWithoutReceiversIsDroppedAndAParkedReceiverReadsItWhole) {
    auto first = std::make_shared<const int>(1);
    std::weak_ptr<const int> held = first;
    // Taking only the sender from the pair destroys the receiver at the end of this statement, so
    // the channel has none when the batch is sent.
    Broadcast<int>::Sender alone = Broadcast<int>::make(8).first;
    std::vector<std::shared_ptr<const int>> dropped{std::move(first)};
    EXPECT_EQ(alone.send_all(dropped), 0u);
    // The vector is still in scope here, so this holds only if send_all has also taken the
    // pointers out of it.
    EXPECT_TRUE(held.expired());

    EXPECT_EQ(seen_while_parked([](Broadcast<int>::Sender& tx) {
                  std::vector<std::shared_ptr<const int>> batch;
                  for (int i = 0; i < 3; ++i) batch.push_back(std::make_shared<const int>(i));
                  tx.send_all(batch);
              }),
              numbers(0, 3));
}

TEST(Broadcast, ABatchTakeReleasesWhatEveryReceiverHasRead) {
    auto [tx, a] = Broadcast<int>::make(8);
    auto b = tx.subscribe();
    auto payload = std::make_shared<const int>(7);
    std::weak_ptr<const int> held = payload;
    // The payload is moved in, not copied, so no local pointer keeps it alive and the weak pointer
    // shows exactly when the channel and the receivers let go.
    tx.send(std::move(payload));
    std::vector<std::shared_ptr<const int>> from_a;
    std::vector<std::shared_ptr<const int>> from_b;
    a.try_recv_many(from_a, 8);
    b.try_recv_many(from_b, 8);
    ASSERT_EQ(from_a.size(), 1u);
    EXPECT_EQ(from_a[0].get(), from_b.at(0).get());  // one shared payload
    from_a.clear();
    // Both receivers have read the value by now; what keeps it alive is the pointer in from_b.
    EXPECT_FALSE(held.expired());
    from_b.clear();
    EXPECT_TRUE(held.expired());  // the channel kept no reference of its own
}

TEST(Broadcast, EveryReceiverSharesOnePayload) {
    auto [tx, a] = Broadcast<std::string>::make(8);
    auto b = tx.subscribe();
    auto payload = std::make_shared<const std::string>("envelope");
    // Passing a copy keeps a local pointer, whose address is compared below to show that the
    // string itself was not copied for either receiver.
    EXPECT_EQ(tx.send(payload), 2u);
    auto ra = a.try_recv();
    auto rb = b.try_recv();
    ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(ra->get(), payload.get());
    EXPECT_EQ(rb->get(), payload.get());
}

TEST(Broadcast, ASubscriberSeesOnlyLaterValues) {
    auto [tx, early] = Broadcast<int>::make(8);
    tx.send(1);
    auto late = tx.subscribe();
    tx.send(2);
    // One subscribed from a receiver, whatever that receiver has read, starts at the same point.
    auto again = early.resubscribe();
    tx.send(3);
    // The early receiver had read nothing when it was resubscribed, yet its waiting 1 and 2 stay
    // its own and do not pass to the new one.
    EXPECT_EQ(drain(early), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(drain(again), std::vector<std::string>{"3"});
    // It keeps no sender: the channel closes with the last one.
    { auto gone = std::move(tx); }
    EXPECT_EQ(drain(again), std::vector<std::string>{"closed"});
}

// What a sender that paces itself reads: whether the slowest receiver has more than half of
// what the channel holds still to read, by count or by weight, and how many receivers went
// with values unread (one that read everything is no such case).
TEST(Broadcast, TheBacklogShowsTheSlowestPastHalfAndTheReceiversThatLeftUnread) {
    auto [tx, rx] = Broadcast<std::string>::make(
        8, 100, +[](const std::string& value) { return value.size(); });
    for (int i = 0; i < 4; ++i) tx.send(std::string("v"));
    EXPECT_FALSE(tx.backlog().past_half) << "four of eight: half, not past it";
    tx.send(std::string("v"));
    EXPECT_TRUE(tx.backlog().past_half) << "five of eight";
    // These pointers are kept to the end of the test, so the backlog falling after a take shows
    // that it measures unread values, not payloads still alive.
    std::vector<std::shared_ptr<const std::string>> taken;
    (void)rx.try_recv_many(taken, 8);
    EXPECT_FALSE(tx.backlog().past_half) << "all read";
    // A single value is far below half by count, so only its weight can push the backlog past
    // half.
    tx.send(std::string(51, 'w'));
    EXPECT_TRUE(tx.backlog().past_half) << "51 of 100 bytes";
    (void)rx.try_recv_many(taken, 8);
    EXPECT_FALSE(tx.backlog().past_half);

    EXPECT_EQ(tx.backlog().left_unread, 0u);
    { auto caught_up = tx.subscribe(); }
    // This receiver leaves six of eight unread further down, while rx reads all of them; the
    // backlog must follow the slower one.
    auto behind = tx.subscribe();
    for (int i = 0; i < 6; ++i) tx.send(std::string("v"));
    (void)rx.try_recv_many(taken, 8);
    EXPECT_TRUE(tx.backlog().past_half) << "`behind` has read none";
    { auto gone = std::move(behind); }
    EXPECT_FALSE(tx.backlog().past_half) << "it went";
    // The receiver that left earlier had nothing unread and is not counted, so the number is 1 and
    // not 2.
    EXPECT_EQ(tx.backlog().left_unread, 1u);
}

TEST(Broadcast, WithoutReceiversASendIsDropped) {
    auto payload = std::make_shared<const int>(1);
    std::weak_ptr<const int> held = payload;
    Broadcast<int>::Sender tx = Broadcast<int>::make(8).first;
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(std::move(payload)), 0u);
    EXPECT_TRUE(held.expired());
    auto rx = tx.subscribe();
    // A value sent while nobody listened is not kept for a later subscriber, and the channel is
    // still open, so there is not even a "closed".
    EXPECT_TRUE(drain(rx).empty());
}

TEST(Broadcast, PayloadsAreReleasedOnceEveryReceiverIsDone) {
    auto [tx, reader] = Broadcast<int>::make(8);
    auto idle = tx.subscribe();
    auto payload = std::make_shared<const int>(5);
    std::weak_ptr<const int> held = payload;
    tx.send(std::move(payload));
    EXPECT_EQ(drain(reader), std::vector<std::string>{"5"});
    EXPECT_FALSE(held.expired());  // `idle` has not read it yet
    { Broadcast<int>::Receiver gone = std::move(idle); }
    // A receiver that goes away gives up its claim on what it had not read; otherwise one
    // abandoned reader would pin payloads in the channel.
    EXPECT_TRUE(held.expired());
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterWhatIsHeld) {
    auto [tx, rx] = Broadcast<int>::make(8);
    {
        // The copy counts as a sender of its own. Its end at the closing brace must not close the
        // channel while tx remains, which the drain below confirms by showing no "closed".
        Broadcast<int>::Sender copy = tx;
        copy.send(1);
    }
    tx.send(2);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2"}));
    { Broadcast<int>::Sender gone = std::move(tx); }
    EXPECT_EQ(drain(rx), std::vector<std::string>{"closed"});
}

TEST(Broadcast, AParkedReceiverWakesOnValueAndOnClose) {
    EXPECT_EQ(seen_while_parked([](Broadcast<int>::Sender& tx) { tx.send(1); }),
              std::vector<std::string>{"1"});
}

TEST(Broadcast, ACancelledReceiveLosesNothing) {
    TestRuntime rt(4);
    auto [tx, rx] = Broadcast<int>::make(8);
    auto body = [&]() -> asio::awaitable<int> {
        // The operator waits for whichever finishes first and cancels the other. Nothing has been
        // sent, so the sleep wins and the result holds index 1.
        auto first = co_await (rx.recv() || sleep_for(20ms));
        EXPECT_EQ(first.index(), 1u);
        tx.send(9);
        // The same receiver is used again after its cancelled wait; a registration left behind by
        // that wait could swallow the wakeup or the value.
        auto r = co_await rx.recv();
        co_return r ? **r : -1;
    };
    EXPECT_EQ(rt.run(body()), 9);
}

struct Item {
    int producer;
    int seq;
};

TEST(Broadcast, ManyProducersManyReceiversLoseAndRepeatNothing) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 4000;
    constexpr int kReceivers = 4;
    TestRuntime rt(8);
    // The channel has room for all 32000 values, so a receiver cannot lag however slowly it is
    // scheduled, and an error other than Closed is a failure.
    auto [tx, first] = Broadcast<Item>::make(kProducers * kPerProducer);
    std::vector<Broadcast<Item>::Receiver> receivers;
    receivers.push_back(std::move(first));
    // All receivers subscribe before the first send, because a later one would miss values and its
    // count would fall short.
    for (int i = 1; i < kReceivers; ++i) receivers.push_back(tx.subscribe());

    // The receiver is taken by value so that the coroutine frame owns it for as long as the task
    // runs.
    auto receive = [](Broadcast<Item>::Receiver rx) -> asio::awaitable<std::string> {
        // Order holds only within one producer, and the producers' values may interleave freely,
        // so the next expected number is tracked for each of them. A lost value and a repeated one
        // both break the match.
        std::vector<int> next(kProducers, 0);
        int count = 0;
        for (;;) {
            auto r = co_await rx.recv();
            if (!r) {
                if (r.error().kind != Kind::Closed) co_return "unexpected " + r.error().message();
                break;
            }
            const Item& item = **r;
            if (item.seq != next[item.producer]) {
                co_return "producer " + std::to_string(item.producer) + " out of order";
            }
            ++next[item.producer];
            ++count;
        }
        co_return "got " + std::to_string(count);
    };
    // Each producer owns its own copy of the sender and drops it when the coroutine ends, which is
    // what lets the channel close.
    auto produce = [](Broadcast<Item>::Sender out, int producer) -> asio::awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) {
            out.send(Item{producer, i});
            if (i % 64 == 0) co_await yield();
        }
    };
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<std::string>> readers;
        for (auto& rx : receivers) readers.push_back(spawn_task(ex, receive(std::move(rx))));
        std::vector<TaskHandle<void>> writers;
        for (int p = 0; p < kProducers; ++p) writers.push_back(spawn_task(ex, produce(tx, p)));
        { Broadcast<Item>::Sender gone = std::move(tx); }
        // The original sender is already gone here, so the channel closes with the last writer.
        // Had it been kept, the readers joined below would not finish.
        for (auto& w : writers) EXPECT_TRUE((co_await w.join()).ok());
        std::vector<std::string> results;
        for (auto& r : readers) {
            auto got = co_await r.join();
            results.push_back(got ? *got : got.error().message);
        }
        co_return results;
    };
    std::vector<std::string> expected(kReceivers,
                                      "got " + std::to_string(kProducers * kPerProducer));
    EXPECT_EQ(rt.run(body()), expected);
}

TEST(Broadcast, ALaggingReceiverUnderLoadAccountsForEveryValue) {
    // Far more than the 64 places in the channel, so the reader is likely to be overrun, but the
    // checks hold whether or not that happens.
    constexpr int kSent = 20000;
    TestRuntime rt(8);
    auto [tx, rx] = Broadcast<int>::make(64);
    auto slow = [](Broadcast<int>::Receiver rx) -> asio::awaitable<std::string> {
        std::uint64_t received = 0, skipped = 0;
        // Starting at -1 makes 0 the first expected value.
        int last = -1;
        // Skips since the last value read, reset with each value, while skipped keeps the total
        // for the final sum.
        std::uint64_t pending_skip = 0;
        for (;;) {
            auto r = co_await rx.recv();
            if (!r) {
                if (r.error().kind == Kind::Closed) break;
                // The producer may overrun it again before it reads: notices add up.
                skipped += r.error().skipped;
                pending_skip += r.error().skipped;
                continue;
            }
            int v = **r;
            // Each value follows the previous one, or the gap a lag notice announced.
            if (v != last + 1 + static_cast<int>(pending_skip))
                co_return "gap at " + std::to_string(v);
            pending_skip = 0;
            last = v;
            ++received;
            if (received % 8 == 0) co_await yield();
        }
        // Each value is either received or reported as lost, so the sum must equal the number
        // sent, however the two sides were scheduled.
        co_return std::to_string(received + skipped);
    };
    auto body = [&]() -> asio::awaitable<std::string> {
        auto reader = spawn_task(co_await asio::this_coro::executor, slow(std::move(rx)));
        // The sender moves into the thread's closure and goes with it, which closes the channel
        // after the last value and lets the reader finish.
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < kSent; ++i) tx.send(i);
        });
        auto r = co_await reader.join();
        producer.join();
        co_return r ? *r : r.error().message;
    };
    EXPECT_EQ(rt.run(body()), std::to_string(kSent));
}

}  // namespace
}  // namespace kavrel::runtime
