// The event and session-list pushers against real channels and a real outgoing queue.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "rpc/rpc.h"
#include "runtime/task.h"
#include "transport/pushers.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;

wire::EventEnvelope envelope(std::uint64_t seq) {
    wire::EventEnvelope out;
    out.session_id = "s-1";
    out.daemon_epoch = "epoch-1";
    out.seq = seq;
    out.timestamp_ms = 1000 + seq;
    out.event = wire::event::TextDelta{"d\"" + std::to_string(seq)};
    return out;
}

// The notification as a value tree would write it.
std::string expected_event_text(std::uint64_t seq) {
    rpc::RpcNotification notification;
    notification.method = "kavrel/daemon/event";
    notification.params = wire::serialize_value(envelope(seq));
    std::string out;
    notification.serialize_text(out);
    return out;
}

std::vector<std::string> drain(OutgoingQueue::Receiver& queue) {
    std::vector<std::string> texts;
    bool closed = false;
    while (auto text = queue.try_recv(closed)) texts.emplace_back(text->view());
    return texts;
}

struct PusherRun {
    std::size_t capacity;
    std::vector<std::uint64_t> sent;
    std::uint64_t threshold;
    std::vector<std::uint64_t> delivered;
};

TEST(EventPusher, SkipsAtOrBelowTheThresholdAndGoesOnSilentlyAfterLag) {
    const PusherRun runs[] = {
        {16, {15, 16, 17, 18, 19}, 17, {18, 19}},
        {16, {1, 2, 3}, 0, {1, 2, 3}},
        // Four held of ten sent: the receiver lost 1..6 and continues with 7.
        {4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, {7, 8, 9, 10}},
    };
    for (const PusherRun& run : runs) {
        asio::io_context io;
        auto [events, subscription] = runtime::Broadcast<PublishedEvent>::make(run.capacity);
        for (std::uint64_t seq : run.sent) events.send(make_shared_event(envelope(seq)));
        { auto gone = std::move(events); }  // the bus is gone: the pusher ends after the rest
        auto [sender, queue] = OutgoingQueue::make();
        asio::co_spawn(io, run_event_pusher(std::move(subscription), run.threshold, sender),
                       asio::detached);
        io.run();
        std::vector<std::string> expected;
        for (std::uint64_t seq : run.delivered) expected.push_back(expected_event_text(seq));
        EXPECT_EQ(drain(queue), expected) << "threshold " << run.threshold;
    }
}

TEST(EventPusher, EndsWhenTheQueueHasClosed) {
    asio::io_context io;
    auto [events, subscription] = runtime::Broadcast<PublishedEvent>::make(16);
    auto [sender, queue] = OutgoingQueue::make();
    queue.close();
    bool ended = false;
    asio::co_spawn(io, run_event_pusher(std::move(subscription), 0, sender),
                   [&](std::exception_ptr) { ended = true; });
    events.send(make_shared_event(envelope(1)));
    io.run();  // returns only once the pusher has ended, though the bus is still there
    EXPECT_TRUE(ended);
    EXPECT_EQ(events.receiver_count(), 0u);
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
        auto [sender, queue] = OutgoingQueue::make();
        EventPusherHandle pusher;
        pusher.stopped = std::make_shared<std::atomic<bool>>(false);
        pusher.task = runtime::spawn_task(
            io.get_executor(),
            run_event_pusher(std::move(subscription), 0, sender, pusher.stopped));
        if (c.meet == Meet::before_its_first_step) {
            events.send(make_shared_event(envelope(1)));
        } else {
            io.poll();  // parked, waiting for the bus
            ASSERT_FALSE(pusher.task.is_finished()) << c.why;
        }
        pusher.stop();
        if (c.meet == Meet::while_parked) io.poll();
        if (c.meet != Meet::before_its_first_step) events.send(make_shared_event(envelope(1)));
        io.run();  // returns once the pusher has ended; the bus is still there
        EXPECT_TRUE(pusher.task.is_finished()) << c.why;
        EXPECT_EQ(drain(queue), std::vector<std::string>{}) << c.why;
    }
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
