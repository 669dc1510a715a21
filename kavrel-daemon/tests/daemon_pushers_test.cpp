// The event and session-list pushers against real channels and a real outgoing queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/rpc.h"
#include "runtime/task.h"
#include "support/coroutines.h"
#include "transport/pushers.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;

// `padding` bytes more of text make a large event.
wire::EventEnvelope envelope(std::uint64_t seq, std::size_t padding = 0) {
    wire::EventEnvelope out;
    out.session_id = "s-1";
    out.daemon_epoch = "epoch-1";
    out.seq = seq;
    out.timestamp_ms = 1000 + seq;
    out.event = wire::event::TextDelta{"d\"" + std::to_string(seq) + std::string(padding, 'x')};
    return out;
}

// The notification as a value tree would write it.
std::string expected_event_text(std::uint64_t seq, std::size_t padding = 0) {
    rpc::RpcNotification notification;
    notification.method = "kavrel/daemon/event";
    notification.params = wire::serialize_value(envelope(seq, padding));
    std::string out;
    notification.serialize_text(out);
    return out;
}

std::vector<std::string> drain(OutgoingQueue::Receiver& queue) {
    std::vector<std::string> texts;
    bool closed = false;
    while (auto text = queue.try_recv(closed)) texts.emplace_back(text->text());
    return texts;
}

struct PusherRun {
    std::size_t capacity;
    std::vector<std::uint64_t> sent;
    std::uint64_t threshold;
    std::vector<std::uint64_t> delivered;
};

// The session's bus is gone before the pusher starts: what its attach's receiver holds is all
// there is. Either the pusher's subscription starts the fan-out, whose run finds the bus gone,
// or the fan-out had already closed with the bus, under another connection's pusher, and
// refuses it; the pusher sends the same either way.
TEST(EventPusher, SkipsAtOrBelowTheThresholdAndGoesOnSilentlyAfterLag) {
    const PusherRun runs[] = {
        {16, {15, 16, 17, 18, 19}, 17, {18, 19}},
        {16, {1, 2, 3}, 0, {1, 2, 3}},
        // Four held of ten sent: the receiver lost 1..6 and continues with 7.
        {4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, {7, 8, 9, 10}},
    };
    for (const bool fanout_closed : {false, true})
        for (const PusherRun& run : runs) {
            asio::io_context io;
            auto [events, subscription] = runtime::Broadcast<PublishedEvent>::make(run.capacity);
            for (std::uint64_t seq : run.sent) events.send(make_shared_event(envelope(seq)));
            auto fanout = std::make_shared<EventFanout>(16, 1 << 20);
            std::optional<EventBatches> other_connection;
            if (fanout_closed)
                other_connection = fanout->subscribe(io.get_executor(), subscription);
            { auto gone = std::move(events); }  // the bus is gone: the pusher ends after the rest
            if (fanout_closed) {
                io.run();
                io.restart();
                ASSERT_FALSE(fanout->subscribe(io.get_executor(), subscription).has_value());
            }
            auto [sender, queue] = OutgoingQueue::make();
            asio::co_spawn(io,
                           run_event_pusher(std::move(subscription), run.threshold, sender, fanout),
                           asio::detached);
            io.run();
            std::vector<std::string> expected;
            for (std::uint64_t seq : run.delivered) expected.push_back(expected_event_text(seq));
            EXPECT_EQ(drain(queue), expected)
                << "threshold " << run.threshold << ", fan-out closed " << fanout_closed;
        }
}

TEST(EventPusher, EndsWhenTheQueueHasClosed) {
    asio::io_context io;
    auto [events, subscription] = runtime::Broadcast<PublishedEvent>::make(16);
    auto fanout = std::make_shared<EventFanout>(16, 1 << 20);
    auto [sender, queue] = OutgoingQueue::make();
    queue.close();
    bool ended = false;
    asio::co_spawn(io, run_event_pusher(std::move(subscription), 0, sender, fanout),
                   [&](std::exception_ptr) { ended = true; });
    io.poll();
    events.send(make_shared_event(envelope(1)));
    io.run();  // returns only once the pusher has ended, though the bus is still there
    EXPECT_TRUE(ended);
    // Nor has the fan-out, with nobody to serve, kept a receiver.
    EXPECT_EQ(events.receiver_count(), 0u);
}

// The messages of everything queued, each event's notification on its own, whether it was
// pushed alone or inside a batch (read by the batch's own line ends, as a WebSocket sends it).
std::vector<std::string> drain_lines(OutgoingQueue::Receiver& queue) {
    std::vector<std::string> lines;
    bool closed = false;
    while (auto item = queue.try_recv(closed)) {
        if (item->kind() != runtime::OutgoingItem::Kind::lines) {
            lines.emplace_back(item->text());
            continue;
        }
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < item->line_count(); ++i) {
            lines.emplace_back(item->line(i));
            bytes += item->line(i).size() + 1;
        }
        EXPECT_EQ(bytes, item->size()) << "every byte of the batch in a line";
    }
    return lines;
}

std::vector<std::string> expected_range(std::uint64_t first, std::uint64_t last,
                                        std::size_t padding = 0) {
    std::vector<std::string> out;
    for (std::uint64_t seq = first; seq <= last; ++seq) {
        out.push_back(expected_event_text(seq, padding));
    }
    return out;
}

struct FanoutRun {
    const char* name;
    std::vector<std::uint64_t> attached_after;  // per client: events sent before it subscribed
    std::uint64_t before_start;  // events sent before the pushers start (held for them)
    std::uint64_t after_start;   // events sent once they run, in rounds of 7
    std::uint64_t threshold;
    std::size_t padding = 0;  // bytes more in each event
};

// Through the fan-out every client gets each event after its attach point and above its
// threshold exactly once and in order: those sent before the fan-out took over from its own
// receiver, the rest in batches, whatever client started the fan-out and when.
TEST(EventPusher, EveryClientGetsEachEventOnceInOrderThroughTheFanout) {
    const FanoutRun runs[] = {
        {"one client, nothing before", {0}, 0, 20, 0},
        {"one client, events held before it runs", {0}, 5, 20, 0},
        {"threshold inside the held events", {0}, 5, 20, 3},
        {"threshold inside the batches", {0}, 2, 20, 9},
        {"three clients attached apart", {0, 4, 9}, 12, 30, 0},
        {"more than a batch at once", {0, 0}, 0, 700, 0},
        {"only held events, then the bus goes", {0, 2}, 6, 0, 0},
        // Seven 100 KiB events arrive at once: they go in several batches.
        {"large events", {0, 3}, 0, 21, 0, 100 * 1024},
    };
    for (const FanoutRun& run : runs) {
        asio::io_context io;
        auto [events, first] = runtime::Broadcast<PublishedEvent>::make(4096);
        auto fanout = std::make_shared<EventFanout>(4096, 8 << 20);
        std::uint64_t sent = 0;
        auto send_up_to = [&, &events = events](std::uint64_t last) {
            while (sent < last) events.send(make_shared_event(envelope(++sent, run.padding)));
        };
        std::vector<EventReceiver> subscriptions;
        for (std::uint64_t at : run.attached_after) {
            send_up_to(at);
            subscriptions.push_back(events.subscribe());
        }
        send_up_to(std::max(sent, run.before_start));
        std::vector<OutgoingQueue::Receiver> queues;
        for (EventReceiver& subscription : subscriptions) {
            auto [sender, queue] = OutgoingQueue::make();
            asio::co_spawn(io,
                           run_event_pusher(std::move(subscription), run.threshold, sender, fanout),
                           asio::detached);
            queues.push_back(std::move(queue));
        }
        io.poll();
        const std::uint64_t total = sent + run.after_start;
        while (sent < total) {
            send_up_to(std::min(total, sent + 7));
            io.poll();
        }
        { auto gone = std::move(events); }
        io.run();
        for (std::size_t i = 0; i < queues.size(); ++i) {
            const std::uint64_t from = std::max(run.attached_after[i], run.threshold) + 1;
            EXPECT_EQ(drain_lines(queues[i]), expected_range(from, total, run.padding))
                << run.name << ", client " << i;
        }
    }
}

// Events published between the attach and the pusher's start, with nothing after them, reach
// the client while the session goes on: no later batch is needed to send them.
TEST(EventPusher, EventsHeldBeforeTheFanoutGoWithoutALaterBatch) {
    asio::io_context io;
    auto [events, first] = runtime::Broadcast<PublishedEvent>::make(4096);
    auto fanout = std::make_shared<EventFanout>(4096, 8 << 20);
    auto [sender, queue] = OutgoingQueue::make();
    EventReceiver subscription = events.subscribe();
    for (std::uint64_t seq = 1; seq <= 3; ++seq) events.send(make_shared_event(envelope(seq)));
    asio::co_spawn(io, run_event_pusher(std::move(subscription), 0, sender, fanout),
                   asio::detached);
    io.poll();
    EXPECT_EQ(drain_lines(queue), expected_range(1, 3));
    // What comes next arrives through the fan-out's batches, once.
    for (std::uint64_t seq = 4; seq <= 6; ++seq) events.send(make_shared_event(envelope(seq)));
    io.poll();
    EXPECT_EQ(drain_lines(queue), expected_range(4, 6));
    { auto gone = std::move(events); }
    io.run();
    EXPECT_EQ(drain_lines(queue), std::vector<std::string>{});
}

// A client whose queue stays full while the session goes on loses the oldest batches the
// fan-out could not hold for it, then gets the rest in order: the gap shows in the seqs.
TEST(EventPusher, AClientBehindTheFanoutsBatchesSkipsTheOldestAndGoesOn) {
    asio::io_context io;
    auto [events, first] = runtime::Broadcast<PublishedEvent>::make(4096);
    auto fanout = std::make_shared<EventFanout>(2, 8 << 20);  // two batches held
    auto [sender, queue] = OutgoingQueue::make();
    asio::co_spawn(io, run_event_pusher(events.subscribe(), 0, sender, fanout), asio::detached);
    io.poll();
    std::uint64_t sent = 0;
    auto round = [&, &events = events] {  // three events, taken as one batch
        for (int i = 0; i < 3; ++i) events.send(make_shared_event(envelope(++sent)));
        io.poll();
    };
    round();  // 1..3 arrive as they should
    EXPECT_EQ(drain_lines(queue), expected_range(1, 3));
    // The client stops reading: its queue is full, and five batches come meanwhile.
    OutgoingSender filler = sender;
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(filler.push(std::string("{}")));
    for (int i = 0; i < 5; ++i) round();
    // The pusher was waiting for the first of them, and queued it before it saw the queue
    // full; nothing more went in while it was.
    std::vector<std::string> lines = drain_lines(queue);
    ASSERT_EQ(lines.size(), 1027u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1024, lines.end()), expected_range(4, 6));
    { auto gone = std::move(events); }
    io.run();
    // The last two batches (13..18) were still held; 7..12 are lost.
    EXPECT_EQ(drain_lines(queue), expected_range(13, 18));
}

// A client whose queue is full from the start holds up only its own batches: its pusher keeps
// no receiver of the bus, which the session's stream would count among the slow ones.
TEST(EventPusher, APusherThatCannotPushHoldsNoReceiverOfTheBus) {
    asio::io_context io;
    auto [events, first] = runtime::Broadcast<PublishedEvent>::make(4096);
    EventReceiver subscription = events.subscribe();
    { auto gone = std::move(first); }
    auto fanout = std::make_shared<EventFanout>(4096, 8 << 20);
    auto [sender, queue] = OutgoingQueue::make();
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(sender.push(std::string("{}")));
    events.send(make_shared_event(envelope(1)));  // between the attach and the pusher's start
    asio::co_spawn(io, run_event_pusher(std::move(subscription), 0, sender, fanout),
                   asio::detached);
    io.poll();
    for (std::uint64_t seq = 2; seq <= 100; ++seq) events.send(make_shared_event(envelope(seq)));
    io.poll();
    EXPECT_EQ(events.receiver_count(), 1u) << "the fan-out's own";
    EXPECT_EQ(events.unread(), 0u);
    // Once the client reads again, it gets everything, in order.
    std::vector<std::string> lines = drain_lines(queue);
    io.poll();
    { auto gone = std::move(events); }
    io.run();
    for (const std::string& line : drain_lines(queue)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1124u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1024, lines.end()), expected_range(1, 100));
}

// A later attach of the session on the same connection stops the pusher it replaces; what the
// bus publishes after that is the new pusher's to send, however the stop and the event meet.
TEST(EventPusher, AStoppedPusherSendsNothingMore) {
    enum class Meet { while_parked, event_takes_the_wait_first, before_its_first_step };
    struct Case {
        Meet meet;
        const char* why;
    };
    const Case cases[] = {
        {Meet::while_parked, "stopped while parked, the abort delivered before the event"},
        {Meet::event_takes_the_wait_first,
         "the event ends the parked wait before the abort's step"},
        {Meet::before_its_first_step, "stopped before it ran at all, the event already there"},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        auto [events, subscription] = runtime::Broadcast<PublishedEvent>::make(16);
        auto fanout = std::make_shared<EventFanout>(16, 1 << 20);
        auto [sender, queue] = OutgoingQueue::make();
        auto [gated, gate] = sender.gated();
        EventPusherHandle pusher;
        pusher.gate = std::move(gate);
        pusher.task = runtime::spawn_task(
            io.get_executor(), run_event_pusher(std::move(subscription), 0, gated, fanout));
        if (c.meet == Meet::before_its_first_step) {
            events.send(make_shared_event(envelope(1)));
        } else {
            io.poll();  // parked, waiting for the bus
            ASSERT_FALSE(pusher.task.is_finished()) << c.why;
        }
        pusher.stop();
        if (c.meet == Meet::while_parked) io.poll();
        if (c.meet != Meet::before_its_first_step) events.send(make_shared_event(envelope(1)));
        // Returns once the pusher has ended, and the fan-out with it, though the bus goes on.
        io.run();
        EXPECT_TRUE(pusher.task.is_finished()) << c.why;
        EXPECT_EQ(drain(queue), std::vector<std::string>{}) << c.why;
    }
}

// The stop and the pusher's next push run at once on two threads, as a detach (or a later
// attach of the same session) and the session's events do. Once stop() has returned, what the
// connection queues next, the detach's or the new attach's reply, is the last it gets of the
// stopped pusher.
TEST(EventPusher, NothingOfAStoppedPusherFollowsWhatIsQueuedAfterTheStop) {
    constexpr int kCycles = 500;
    kavrel::testing::TestRuntime rt(4);
    auto [events, first] = runtime::Broadcast<PublishedEvent>::make(4096);
    auto fanout = std::make_shared<EventFanout>(4096, 8 << 20);
    std::atomic<bool> done = false;
    std::thread publisher([&, &events = events] {
        for (std::uint64_t seq = 1; !done.load(); ++seq) {
            events.send(make_shared_event(envelope(seq)));
            if (seq % 64 == 0) std::this_thread::yield();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + kavrel::testing::kHangLimit;
    auto wait_until = [&](auto ready) {
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return ready();
    };
    std::size_t after_reply = 0;
    int cycle = 0;
    for (; cycle < kCycles; ++cycle) {
        auto [sender, queue] = OutgoingQueue::make();
        auto [gated, gate] = sender.gated();
        EventPusherHandle pusher;
        pusher.gate = std::move(gate);
        pusher.task = runtime::spawn_task(rt.executor(),
                                          run_event_pusher(events.subscribe(), 0, gated, fanout));
        // Stopped while it pushes: its first texts are in.
        if (!wait_until([&, &sender = sender] { return !sender.has_room(1); })) break;
        pusher.stop();
        if (!sender.push(std::string("reply"))) break;
        if (!wait_until([&] { return pusher.task.is_finished(); })) break;
        const std::vector<std::string> texts = drain(queue);
        const auto reply = std::find(texts.begin(), texts.end(), "reply");
        if (reply == texts.end()) break;
        after_reply += static_cast<std::size_t>(texts.end() - reply - 1);
    }
    done = true;
    publisher.join();
    EXPECT_EQ(cycle, kCycles) << "a cycle went wrong (no push, no end or no reply)";
    EXPECT_EQ(after_reply, 0u) << "texts after the reply";
}

TEST(SessionsChangedPusher, SendsOnlyWhileAuthenticated) {
    asio::io_context io;
    auto [changes, subscription] = runtime::Broadcast<wire::SessionsChangedNotification>::make(8);
    SharedConnection connection = share_connection(new_connection_record(false));
    auto [sender, queue] = OutgoingQueue::make();
    asio::co_spawn(io, run_sessions_changed_pusher(std::move(subscription), connection, sender),
                   asio::detached);
    changes.send(wire::SessionsChangedNotification::added("before"));
    io.poll();
    {
        auto record = connection->try_lock();
        ASSERT_TRUE(record.has_value());
        (*record)->authenticated = true;
    }
    changes.send(wire::SessionsChangedNotification::added("a\"1"));
    changes.send(wire::SessionsChangedNotification::removed("a\"1"));
    { auto gone = std::move(changes); }
    io.run();
    const std::vector<std::string> expected{
        R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":{"session_id":"a\"1","change":"added"}})",
        R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":{"session_id":"a\"1","change":"removed"}})",
    };
    EXPECT_EQ(drain(queue), expected);
}

}  // namespace
}  // namespace kavrel::daemon
