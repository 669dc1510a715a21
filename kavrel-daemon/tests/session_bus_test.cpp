// The session bus against real channels: numbering, the replay log, attach with gap
// detection, approvals, the meta setters and history pages.

#include "session_bus/session_bus.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bus_events.h"
#include "json/writer.h"
#include "support/coroutines.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
namespace ev = wire::event;

// The tests pass this back to attach() to ask for a replay; it is compared exactly, so the case of
// its letters matters.
constexpr const char* kEpoch = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

template <class T>
T run(asio::awaitable<T> body) {
    // Lets a plain test body call the bus's coroutines as if they were ordinary functions. An
    // awaitable can only be moved, hence the move.
    return kavrel::testing::run_to_end(std::move(body));
}

// The two limits are those of the replay log, by default 2048 events and 8 MiB. The model set here
// is what the first row of the setter test counts as "no change".
std::shared_ptr<SessionBus> new_bus(std::uint64_t max_events = 2048,
                                    std::uint64_t max_bytes = 8 << 20) {
    wire::SessionMeta meta;
    meta.session_id = "s-1";
    meta.model = "m-1";
    return SessionBus::create(kEpoch, meta, max_events, max_bytes);
}

// Awaits each publish before the next, so the returned events are in seq order when nobody else
// publishes. The parameters are taken by value because a coroutine keeps copies of those in its
// frame, whereas a reference could outlive what it refers to.
asio::awaitable<std::vector<SharedEvent>> publish_deltas(std::shared_ptr<SessionBus> bus, int count,
                                                         std::string delta = "d") {
    std::vector<SharedEvent> made;
    for (int i = 0; i < count; ++i) {
        wire::SessionEventKind event = ev::TextDelta{delta};
        made.push_back(co_await bus->publish(std::move(event)));
    }
    co_return made;
}

// The events an attach replays, read back from their texts.
std::vector<wire::EventEnvelope> replay_of(const BusAttachment& a) {
    std::vector<wire::EventEnvelope> out;
    for (const SharedEvent& e : a.replayed) out.push_back(testing::envelope_of(e));
    return out;
}

std::vector<std::uint64_t> seqs_of(const std::vector<wire::EventEnvelope>& events) {
    std::vector<std::uint64_t> seqs;
    for (const wire::EventEnvelope& e : events) seqs.push_back(e.seq);
    return seqs;
}

// Both ends are included, so range(2, 2049) has 2048 members; a first above last gives an empty
// list.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> seqs;
    for (std::uint64_t s = first; s <= last; ++s) seqs.push_back(s);
    return seqs;
}

// Everything a receiver holds right now.
std::vector<SharedEvent> take_all(EventReceiver& events) {
    std::vector<SharedEvent> out;
    for (;;) {
        auto next = events.try_recv();
        // Stops at the first failure of any kind, be it nothing waiting, a lag or a closed
        // channel. A test that expects a lag must therefore take the first result itself, as the
        // lag test below does.
        if (!next) return out;
        out.push_back(*next);
    }
}

TEST(SessionBus, NumbersFromOneWithoutHolesWhileNobodyListens) {
    auto bus = new_bus();
    EXPECT_EQ(bus->receiver_count(), 0u);  // the broadcast's first receiver is dropped
    // Numbering and logging must go on without a receiver, because a later attach relies on the
    // log for what it missed.
    std::vector<SharedEvent> made = run(publish_deltas(bus, 5));
    for (std::size_t i = 0; i < made.size(); ++i) {
        // The text carries the bus's session id and epoch, which the event itself does not.
        auto read = json::from_text<wire::EventEnvelope>(made[i]->text());
        ASSERT_TRUE(read) << read.error().text();
        const wire::EventEnvelope& e = *read;
        EXPECT_EQ(e.seq, i + 1);
        EXPECT_EQ(made[i]->seq, i + 1);
        EXPECT_EQ(e.session_id, "s-1");
        EXPECT_EQ(e.daemon_epoch, kEpoch);
        // Checks the unit: a count of seconds since 1970 would be about a thousand times smaller.
        EXPECT_GT(e.timestamp_ms, 1'600'000'000'000u);
        std::string line;
        // The line is built again from the envelope read back, so the stored notification has to
        // equal a fresh encoding byte for byte.
        wire::append_event_notification(line, e);
        EXPECT_EQ(made[i]->notification, line);
    }
    // Passing 0 as after_seq asks for everything, since the first event has seq 1.
    BusAttachment a = run(bus->attach(std::string(kEpoch), 0));
    EXPECT_FALSE(a.response.gap);
    EXPECT_EQ(seqs_of(replay_of(a)), range(1, 5));
    for (const wire::EventEnvelope& replayed : replay_of(a)) {
        EXPECT_EQ(replayed.session_id, "s-1");
        EXPECT_EQ(replayed.daemon_epoch, kEpoch);
    }
    // The attachment keeps its receiver for as long as `a` lives.
    EXPECT_EQ(bus->receiver_count(), 1u);

    // The log and the broadcast share the bytes made once.
    SharedEvent next = run(bus->publish(ev::TextDelta{"x"}));
    std::vector<SharedEvent> received = take_all(a.events);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], next);
    // The guard lives to the end of the test, so it is taken after the last publish and the last
    // attach.
    auto state = run(bus->lock_state());
    // Compares addresses: an equal copy in the log would not do.
    EXPECT_EQ(state->event_log.entries().back().event, next.get());
    std::uint64_t bytes = 0;
    for (const LoggedEvent& logged : state->event_log.entries()) {
        EXPECT_EQ(logged.seq, logged.event->seq);
        EXPECT_EQ(logged.bytes, logged.event->text().size());
        bytes += logged.event->text().size();
    }
    // The log's byte count is the sum of the event texts, not of the longer notification lines.
    // The byte limit in the attach test is reckoned in the same way.
    EXPECT_EQ(state->event_log.bytes(), bytes);
}

// A log whose limits are counted in events of one size, so the cases can speak in events.
struct AttachCase {
    const char* why;
    std::uint64_t max_events;
    // Multiplied by the measured length of one small event to give the byte limit; empty stands
    // for 8 MiB.
    std::optional<std::uint64_t> max_bytes_in_events;  // of the small delta events
    int published;
    bool huge_last;  // one more event larger than the whole byte limit
    std::optional<std::string> epoch;
    std::optional<std::uint64_t> after_seq;
    bool below_last;  // after_seq counts down from last_seq
    bool gap;
    // Compared only when no gap is expected; with a gap the reply carries a snapshot instead.
    std::vector<std::uint64_t> replayed;
};

// A replay needs the exact epoch, an after_seq no higher than the last seq, and a log that still
// holds everything after it. If one of these fails, the reply says there is a gap and carries the
// whole state. Being up to date counts as a replay of nothing.
TEST(SessionBus, AttachReplaysWhatTheLogHoldsAndElseSendsASnapshot) {
    const std::string other = "0190a1b2-c3d4-7e5f-8a9b-000000000000";
    const std::string upper = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
    // One kind, seq width and timestamp width: seqs 1 to 9 are all this long.
    const std::uint64_t small = run(publish_deltas(new_bus(), 1)).at(0)->text().size();
    // The eviction rows come in pairs around the edge. With 2049 events and room for 2048, seq 1
    // is gone: after_seq 0 needs it and gets a gap, while after_seq 1 needs only 2 onwards and
    // gets a replay. With room for the bytes of three out of five events, 3 to 5 are left, so
    // after_seq 2 works and 1 does not.
    const std::vector<AttachCase> cases = {
        {"new bus, up to date", 2048, {}, 0, false, kEpoch, 0, false, false, {}},
        {"new bus, no epoch", 2048, {}, 0, false, {}, 0, false, true, {}},
        {"all held", 2048, {}, 5, false, kEpoch, 0, false, false, range(1, 5)},
        {"from the middle", 2048, {}, 5, false, kEpoch, 3, false, false, {4, 5}},
        {"up to date", 2048, {}, 5, false, kEpoch, 0, true, false, {}},
        {"after_seq beyond last_seq", 2048, {}, 5, false, kEpoch, 6, false, true, {}},
        {"other epoch", 2048, {}, 5, false, other, 0, false, true, {}},
        {"epoch compared byte for byte", 2048, {}, 5, false, upper, 0, false, true, {}},
        {"no after_seq", 2048, {}, 5, false, kEpoch, {}, false, true, {}},
        {"count eviction: 1 is gone", 2048, {}, 2049, false, kEpoch, 0, false, true, {}},
        {"count eviction: 2 onwards held",
         2048,
         {},
         2049,
         false,
         kEpoch,
         1,
         false,
         false,
         range(2, 2049)},
        {"byte eviction: three fit", 2048, 3, 5, false, kEpoch, 2, false, false, {3, 4, 5}},
        {"byte eviction: 2 is gone", 2048, 3, 5, false, kEpoch, 1, false, true, {}},
        {"an envelope larger than the limit empties the log",
         2048,
         3,
         5,
         true,
         kEpoch,
         0,
         true,
         false,
         {}},
        {"and the one before it is lost", 2048, 3, 5, true, kEpoch, 1, true, true, {}},
    };
    for (const AttachCase& c : cases) {
        const std::uint64_t max_bytes =
            c.max_bytes_in_events ? *c.max_bytes_in_events * small : std::uint64_t{8} << 20;
        auto bus = new_bus(c.max_events, max_bytes);
        (void)run(publish_deltas(bus, c.published));
        // The delta alone is as long as the byte limit, so with the envelope around it the event
        // cannot fit. It still takes a seq, 6 in these rows: after_seq 6 is up to date although
        // the log is empty, and after_seq 5 is a gap.
        if (c.huge_last) (void)run(publish_deltas(bus, 1, std::string(max_bytes, 'h')));
        const std::uint64_t last = c.published + (c.huge_last ? 1 : 0);
        std::optional<std::uint64_t> after = c.after_seq;
        // With below_last set, 0 means the newest seq and 1 the one before it, so the rows need
        // not know how many events were published.
        if (after && c.below_last) after = last - *after;

        BusAttachment a = run(bus->attach(c.epoch, after));
        EXPECT_EQ(a.response.gap, c.gap) << c.why;
        EXPECT_EQ(a.response.current_epoch, kEpoch) << c.why;
        if (c.gap) {
            // The snapshot stands for every event up to this seq, so the receiver goes on from the
            // one after it.
            EXPECT_EQ(a.response.snapshot_seq, last) << c.why;
            EXPECT_FALSE(a.response.events.has_value()) << c.why;
            ASSERT_TRUE(a.response.snapshot.has_value()) << c.why;
            // Nothing is published between the attach and this call, so the two snapshots have to
            // be equal.
            EXPECT_EQ(*a.response.snapshot, run(bus->snapshot())) << c.why;
            EXPECT_EQ(a.response.snapshot->snapshot_seq, last) << c.why;
        } else {
            EXPECT_EQ(a.response.snapshot_seq, std::nullopt) << c.why;
            EXPECT_EQ(a.response.snapshot, std::nullopt) << c.why;
            // Either events or a snapshot is present, never both. An empty replay still has its
            // events field, which is how it differs from a gap.
            ASSERT_TRUE(a.response.events.has_value()) << c.why;
            EXPECT_EQ(seqs_of(replay_of(a)), c.replayed) << c.why;
        }
        auto state = run(bus->lock_state());
        // Both limits must hold after each row, including the rows whose last event was too large
        // to keep.
        EXPECT_LE(state->event_log.size(), c.max_events) << c.why;
        EXPECT_LE(state->event_log.bytes(), max_bytes) << c.why;
    }
}

// Records share blocks of memory unless they are big: every size, across the blocks' ends,
// keeps its own text.
TEST(SessionBus, RecordsOfEverySizeKeepTheirOwnText) {
    auto bus = new_bus();
    // Attaching without an epoch always gives a gap, so nothing is replayed. Several tests do this
    // just to get a receiver that sees all that is published afterwards.
    BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
    // Seven sizes against 26 letters: the two cycles share no factor, so a pair of size and letter
    // comes back only after 182 deltas, and text taken from a neighbouring record would differ
    // from what is expected.
    const std::vector<std::size_t> sizes = {1, 100, 3000, 4100, 20000, 0, 700};
    std::vector<std::string> deltas;
    for (int i = 0; i < 300; ++i) {
        const std::size_t size = sizes[static_cast<std::size_t>(i) % sizes.size()];
        deltas.push_back(std::string(size, static_cast<char>('a' + i % 26)));
        (void)run(bus->publish(ev::TextDelta{deltas.back()}));
    }
    std::vector<SharedEvent> received = take_all(a.events);
    ASSERT_EQ(received.size(), deltas.size());
    // The 300 deltas come to about 1.2 million characters, well inside the log's default limits,
    // so a replay from 0 still finds them all.
    BusAttachment replay = run(bus->attach(std::string(kEpoch), 0));
    ASSERT_EQ(replay.replayed.size(), deltas.size());
    for (std::size_t i = 0; i < deltas.size(); ++i) {
        EXPECT_EQ(received[i]->seq, i + 1);
        // Checks the live event against the text that went in, then the replayed one against the
        // live one, so both paths are tied to the original.
        EXPECT_EQ(std::get<ev::TextDelta>(testing::event_of(received[i])).delta, deltas[i]) << i;
        EXPECT_EQ(replay.replayed[i]->text(), received[i]->text()) << i;
    }
}

TEST(SessionBus, AReplayReplyCarriesTheEventsAsTheyWerePublished) {
    auto bus = new_bus();
    // A null input is written as null, which a record read back would leave out; the committed
    // message went to the live state when it was made.
    ev::ToolStart start;
    start.tool_call_id = "t1";
    start.name = "Run ls";
    // A default value is JSON null, which is not the same as a field that was never set.
    start.raw_input = json::Value();
    wire::CommittedMessage message;
    message.id = "a-1";
    message.role = "assistant";
    message.text = "done";
    std::vector<SharedEvent> made;
    made.push_back(run(bus->publish(std::move(start))));
    made.push_back(run(bus->publish(ev::MessageCommitted{message})));
    made.push_back(run(bus->publish(ev::TextDelta{"x"})));
    // The message is looked for in the live state here and in the replayed text further down;
    // publishing has to serve both.
    EXPECT_EQ(run(bus->snapshot()).committed_messages,
              std::vector<wire::CommittedMessage>{message});

    BusAttachment a = run(bus->attach(std::string(kEpoch), 0));
    // reply_value() is called on an rvalue, so the attachment is given up and not used again.
    auto reply = std::move(a).reply_value();
    ASSERT_TRUE(reply) << reply.error().text();
    std::string expected =
        R"({"gap":false,"current_epoch":")" + std::string(kEpoch) + R"(","events":[)";
    // The expected reply is pasted together from the texts made at publishing, so encoding an
    // event a second time with any difference would show.
    for (const SharedEvent& e : made) expected.append(e->text()).push_back(',');
    // Overwrites the comma after the last event. That works only because the list is not empty;
    // the empty reply is checked separately below.
    expected.back() = ']';
    expected.push_back('}');
    EXPECT_EQ(json::to_compact(*reply), expected);
    // Makes sure that the comparison above really covered an explicit null.
    EXPECT_NE(expected.find(R"("raw_input":null)"), std::string::npos);

    // Up to date: an empty replay is still written as [].
    auto none = run(bus->attach(std::string(kEpoch), 3)).reply_value();
    ASSERT_TRUE(none);
    EXPECT_EQ(json::to_compact(*none),
              R"({"gap":false,"current_epoch":")" + std::string(kEpoch) + R"(","events":[]})");
}

// Publishes `count` deltas, attaching after the first `attach_after` of them.
asio::awaitable<std::optional<BusAttachment>> publish_and_attach(std::shared_ptr<SessionBus> bus,
                                                                 int count, int attach_after,
                                                                 std::optional<std::string> epoch) {
    std::optional<BusAttachment> attached;
    for (int i = 0; i < count; ++i) {
        // Runs before event i is published, so exactly attach_after of this coroutine's own events
        // come first. A negative value never equals i, and the result then stays empty.
        if (i == attach_after) attached = co_await bus->attach(epoch, 0);
        wire::SessionEventKind event = ev::TextDelta{"d"};
        (void)co_await bus->publish(std::move(event));
    }
    co_return attached;
}

// The matching epoch takes the replay path and "other" the snapshot path. On both, picking the
// starting point and subscribing must be one step with respect to publishing, or an event could be
// missed or be delivered twice.
TEST(SessionBus, AnAttachDuringConcurrentPublishingSeesEveryEventOnce) {
    // 4 x 1000 events stay below the broadcast's capacity, so nothing can be lost by lag.
    const std::optional<std::string> epochs[] = {std::string(kEpoch), std::string("other")};
    for (const std::optional<std::string>& epoch : epochs) {
        // Room for more events than the 4000 published, so that eviction cannot turn the replay
        // into a gap.
        auto bus = new_bus(8192);
        asio::thread_pool pool(4);
        std::vector<std::future<std::optional<BusAttachment>>> publishers;
        for (int p = 0; p < 4; ++p) {
            // Each publisher has its own strand on a pool of four threads, so they can run in
            // parallel and meet only inside the bus.
            publishers.push_back(asio::co_spawn(
                asio::make_strand(pool), publish_and_attach(bus, 1000, p == 0 ? 500 : -1, epoch),
                asio::use_future));
        }
        std::optional<BusAttachment> attached;
        for (auto& done : publishers) {
            // get() waits for the publisher and rethrows what it threw. Only the first publisher
            // attaches, so the other three give back an empty optional.
            std::optional<BusAttachment> got = done.get();
            if (got) attached = std::move(got);
        }
        pool.join();
        ASSERT_TRUE(attached.has_value());

        std::vector<std::uint64_t> seen;
        if (attached->response.gap) {
            // A snapshot does not list events, so its seq stands for all of them from 1 up to that
            // number.
            seen = range(1, *attached->response.snapshot_seq);
        } else {
            seen = seqs_of(replay_of(*attached));
        }
        const std::size_t from_reply = seen.size();
        for (const SharedEvent& e : take_all(attached->events)) seen.push_back(e->seq);
        // Comparing the sequence in order catches a hole, a duplicate and a swap at the seam
        // between the reply and the live events.
        EXPECT_EQ(seen, range(1, 4000)) << "epoch " << *epoch;
        // The first publisher had awaited 500 publishes of its own before attaching, so the reply
        // covers at least those, plus whatever the others had managed by then.
        EXPECT_GE(from_reply, 500u);
    }
}

struct BatchCase {
    const char* why;
    std::uint64_t max_events;
    std::vector<int> batches;  // sizes of publish_all calls; 0 stands for one plain publish
    // The seqs still in the log at the end. The last one is also the number of events published,
    // which the test uses as `last`.
    std::vector<std::uint64_t> logged;
};

// Each delta carries its own seq as text, so the order can be read off the live state.
asio::awaitable<void> publish_batches(std::shared_ptr<SessionBus> bus, std::vector<int> batches) {
    std::uint64_t next = 1;
    for (int size : batches) {
        if (size == 0) {
            wire::SessionEventKind event = ev::TextDelta{std::to_string(next++) + ","};
            (void)co_await bus->publish(std::move(event));
            continue;
        }
        std::vector<wire::SessionEventKind> events;
        for (int i = 0; i < size; ++i)
            events.push_back(ev::TextDelta{std::to_string(next++) + ","});
        // The vector stays in this coroutine's frame until the batch has been published.
        co_await bus->publish_all(events);
    }
}

// Splitting the same events into batches must make no difference to a receiver, the live state or
// the log. With a log of 3 and a batch of 5, the receiver still gets 1 to 5 while the log holds
// only 3 to 5.
TEST(SessionBus, ABatchIsNumberedAppliedLoggedAndBroadcastAsItsEventsOneByOne) {
    const std::vector<BatchCase> cases = {
        {"one batch", 2048, {4}, range(1, 4)},
        {"batches between single publishes", 2048, {0, 3, 0, 2}, range(1, 7)},
        {"an empty batch publishes nothing", 2048, {0, 0, 0}, range(1, 3)},
        {"a batch larger than the log keeps its newest", 3, {5}, range(3, 5)},
        {"the log's cap holds across batches", 4, {3, 0, 3}, range(4, 7)},
    };
    for (const BatchCase& c : cases) {
        auto bus = new_bus(c.max_events);
        BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
        run(publish_batches(bus, c.batches));
        const std::uint64_t last = c.logged.empty() ? 0 : c.logged.back();

        std::vector<std::uint64_t> received;
        std::string text;
        for (const SharedEvent& e : take_all(a.events)) {
            received.push_back(e->seq);
            text += std::get<ev::TextDelta>(testing::event_of(e)).delta;
        }
        EXPECT_EQ(received, range(1, last)) << c.why;
        std::string expected;
        for (std::uint64_t seq : range(1, last)) expected += std::to_string(seq) + ",";
        EXPECT_EQ(text, expected) << c.why;

        wire::SessionStateSnapshot snapshot = run(bus->snapshot());
        EXPECT_EQ(snapshot.snapshot_seq, last) << c.why;
        ASSERT_TRUE(snapshot.in_flight_assistant) << c.why;
        // The live state joins the deltas of the message in progress, so text such as "1,2,3,4,"
        // shows that each event was applied once and in order.
        EXPECT_EQ(snapshot.in_flight_assistant->text, expected) << c.why;

        // One below the oldest seq held is the earliest point from which a replay is possible; the
        // attach below goes one lower and has to report a gap.
        BusAttachment replay = run(bus->attach(std::string(kEpoch), c.logged.front() - 1));
        EXPECT_FALSE(replay.response.gap) << c.why;
        EXPECT_EQ(seqs_of(replay_of(replay)), c.logged) << c.why;
        // If the log still starts at 1 there is no lower seq to ask for, and 1 - 2 would wrap
        // round in an unsigned number.
        if (c.logged.front() > 1) {
            BusAttachment gap = run(bus->attach(std::string(kEpoch), c.logged.front() - 2));
            EXPECT_TRUE(gap.response.gap) << c.why;
        }
    }
}

struct LagCase {
    const char* name;
    std::size_t published;
    std::size_t delta_bytes;
    // Whether the receiver is expected to have lost events before its first read.
    bool lags;

    // GoogleTest finds this function by its name and uses it to print the parameter, so a failure
    // shows the case's name.
    friend void PrintTo(const LagCase& c, std::ostream* out) { *out << c.name; }
};

class SessionBusLag : public ::testing::TestWithParam<LagCase> {};

// What a receiver that does not read holds is bounded by count and by bytes: past either it
// skips the oldest, learns how many, and goes on with consecutive events up to the newest.
TEST_P(SessionBusLag, ALaggingReceiverSkipsTheOldestAndGoesOn) {
    const LagCase& c = GetParam();
    auto bus = new_bus();
    // The receiver is taken before the first publish and not read until the last one is done, so
    // everything piles up in the broadcast.
    BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
    (void)run(publish_deltas(bus, static_cast<int>(c.published), std::string(c.delta_bytes, 'd')));
    std::uint64_t skipped = 0;
    // A lag is reported once, ahead of the events that are left, so the first result is either an
    // event to keep or the count of those skipped.
    auto first = a.events.try_recv();
    std::vector<SharedEvent> rest;
    if (first.ok()) {
        rest.push_back(*first);
    } else {
        ASSERT_EQ(first.error().kind, runtime::RecvError::Kind::Lagged);
        skipped = first.error().skipped;
    }
    for (SharedEvent& e : take_all(a.events)) rest.push_back(std::move(e));
    EXPECT_EQ(skipped != 0, c.lags);
    // Whatever is not delivered must be in the skipped count, so a receiver can tell exactly how
    // much it missed.
    ASSERT_EQ(skipped + rest.size(), c.published);
    ASSERT_FALSE(rest.empty());
    // What is left starts right after the skipped ones: with 10 skipped, the next event has seq
    // 11.
    EXPECT_EQ(rest.front()->seq, skipped + 1);
    EXPECT_EQ(rest.back()->seq, c.published);
    std::size_t held = 0;
    // The broadcast's byte bound is reckoned in notification lines, unlike the log's, which counts
    // the event texts.
    for (const SharedEvent& e : rest) held += e->notification.size();
    EXPECT_LE(rest.size(), SessionBus::kBroadcastCapacity);
    // A single event above the bound is still delivered, so the byte bound is checked only from
    // two events on.
    if (rest.size() > 1) {
        EXPECT_LE(held, SessionBus::kBroadcastBytes);
    }
    // Fewer events left than the count allows means that the byte bound caused the lag. The deltas
    // all have one length, so the oldest event kept can stand for the last one dropped.
    if (c.lags && rest.size() < SessionBus::kBroadcastCapacity) {
        // The bytes were the bound: one event more would have been too much.
        EXPECT_GT(held + rest.front()->notification.size(), SessionBus::kBroadcastBytes);
    }
}

// Each bound gets a case on either side, and the last row is one event larger than the byte bound.
// The names become part of the test names, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionBusLag,
    ::testing::Values(LagCase{"small_events_within_the_count", 4000, 10, false},
                      LagCase{"small_events_past_the_count", SessionBus::kBroadcastCapacity + 10,
                              10, true},
                      LagCase{"large_events_within_the_bytes", 7, 1 << 20, false},
                      LagCase{"large_events_past_the_bytes", 30, 1 << 20, true},
                      LagCase{"one_event_above_the_bytes_still_arrives", 1, 9 << 20, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionBus, ReceiversSeeTheBroadcastCloseWhenTheBusGoes) {
    auto bus = new_bus();
    BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
    (void)run(publish_deltas(bus, 1));
    // Drops the last reference. The attachment holds only a receiver and does not keep the bus
    // alive.
    bus.reset();
    EXPECT_TRUE(a.events.try_recv().ok());  // what was sent is still read
    auto after = a.events.try_recv();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind, runtime::RecvError::Kind::Closed);
}

// Aborting still counts as busy: the turn is over only when the status reaches idle. The answer
// taken under the lock and the copy read without it have to agree after each publish.
TEST(SessionBus, IsBusyUnlessIdle) {
    auto bus = new_bus();
    const std::pair<wire::SessionStatus, bool> cases[] = {
        {wire::SessionStatus::busy, true},
        {wire::SessionStatus::aborting, true},
        {wire::SessionStatus::idle, false},
    };
    EXPECT_FALSE(run(bus->is_busy()));
    EXPECT_FALSE(bus->busy_now());
    for (auto [status, busy] : cases) {
        (void)run(bus->publish(ev::SessionStatusChanged{status}));
        EXPECT_EQ(run(bus->is_busy()), busy);
        EXPECT_EQ(bus->busy_now(), busy);  // the copy read without the lock
    }
    // A batch leaves the copy as its last event does.
    std::vector<wire::SessionEventKind> batch = {
        ev::SessionStatusChanged{wire::SessionStatus::idle},
        ev::SessionStatusChanged{wire::SessionStatus::busy}};
    // The batch goes to idle and then to busy, so a copy taken from its first event would be
    // wrong.
    run(bus->publish_all(batch));
    EXPECT_TRUE(bus->busy_now());
}

// A closed session's turn is counted in while it runs and out when its status goes idle or its
// bus goes, once however often it is handed over; an idle bus is not counted.
TEST(SessionBus, AnEndingTurnCountsUntilTheStatusIsIdleOrTheBusGoes) {
    auto ending = std::make_shared<EndingTurnCount>(0);
    auto idle = new_bus();
    // The return value tells whether a turn is running; for an idle bus the counter is left alone.
    EXPECT_FALSE(run(idle->count_turn_until_it_ends(ending)));
    EXPECT_EQ(ending->load(), 0u);

    auto ends = new_bus();
    auto dropped = new_bus();
    for (const auto& bus : {ends, dropped}) {
        (void)run(bus->publish(ev::SessionStatusChanged{wire::SessionStatus::busy}));
        EXPECT_TRUE(run(bus->count_turn_until_it_ends(ending)));
    }
    // Handing the counter over again still answers true but adds nothing, so the total stays at
    // one for each bus.
    EXPECT_TRUE(run(ends->count_turn_until_it_ends(ending)));
    EXPECT_EQ(ending->load(), 2u);
    (void)run(ends->publish(ev::SessionStatusChanged{wire::SessionStatus::aborting}));
    EXPECT_EQ(ending->load(), 2u);  // still ending
    (void)run(ends->publish(ev::SessionStatusChanged{wire::SessionStatus::idle}));
    EXPECT_EQ(ending->load(), 1u);
    (void)run(ends->publish(ev::SessionStatusChanged{wire::SessionStatus::busy}));
    (void)run(ends->publish(ev::SessionStatusChanged{wire::SessionStatus::idle}));
    EXPECT_EQ(ending->load(), 1u);  // counted out once
    // This bus is still busy when it goes, so its destruction has to do the counting out. Without
    // that the counter would stay at 1 for good.
    dropped.reset();
    EXPECT_EQ(ending->load(), 0u);
}

// The lock-free steer flag follows the live state's pending steers after each publish, single
// or batched.
TEST(SessionBus, TheSteerFlagFollowsThePendingSteers) {
    auto bus = new_bus();
    EXPECT_FALSE(bus->steers_pending());
    (void)run(bus->publish(ev::SteerQueued{"s1", "left"}));
    EXPECT_TRUE(bus->steers_pending());
    (void)run(bus->publish(ev::SteerQueued{"s2", "right"}));
    (void)run(bus->publish(ev::SteerAnnounced{"s1"}));
    // Announcing s1 ends its wait, but s2 is still pending; the flag goes down only when the last
    // one is gone.
    EXPECT_TRUE(bus->steers_pending());
    (void)run(bus->publish(ev::SteerCleared{"s2", "aborted"}));
    EXPECT_FALSE(bus->steers_pending());

    std::vector<wire::SessionEventKind> queued_then_cleared;
    queued_then_cleared.emplace_back(ev::SteerQueued{"s3", "up"});
    queued_then_cleared.emplace_back(ev::SteerCleared{"s3", "aborted"});
    // The steer is queued and cleared within one batch, so the flag must reflect the state after
    // the whole batch.
    run(bus->publish_all(queued_then_cleared));
    EXPECT_FALSE(bus->steers_pending());
    std::vector<wire::SessionEventKind> queued;
    queued.emplace_back(ev::SteerQueued{"s4", "down"});
    run(bus->publish_all(queued));
    EXPECT_TRUE(bus->steers_pending());
    // Only s4 is left, which shows that the earlier steers are gone from the list as well as from
    // the flag.
    EXPECT_EQ(run(bus->pending_steers()).size(), 1u);
}

// Fills in everything except the id and the tool name. The result holds the published request
// event and a channel on which the decision arrives.
asio::awaitable<ApprovalWait> ask(std::shared_ptr<SessionBus> bus, std::string id,
                                  std::string tool = "bash") {
    std::vector<wire::ApprovalOption> options;
    options.push_back(wire::ApprovalOption{"allow", "Allow", "allow_once"});
    co_return co_await bus->request_approval(std::move(id), std::move(tool), "runs ls",
                                             json::Value("payload"), wire::ApprovalKind::tool_call,
                                             std::move(options));
}

std::uint64_t last_seq(const std::shared_ptr<SessionBus>& bus) {
    // The guard is a temporary and is released at the end of this statement, so the caller can go
    // on using the bus at once.
    return run(bus->lock_state())->last_seq;
}

TEST(SessionBusApprovals, ARequestIsStoredNumberedAndAnsweredOnce) {
    auto bus = new_bus();
    BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
    ApprovalWait wait = run(ask(bus, "r-1"));
    // Kept in a variable because `requested` below refers to a part of it.
    const wire::EventEnvelope envelope = testing::envelope_of(wait.requested);
    const auto& requested = std::get<ev::ApprovalRequested>(envelope.event);
    EXPECT_EQ(wait.requested->seq, 1u);
    // The stored approval carries the seq and the time of its own event, so both must be settled
    // before the record is made.
    EXPECT_EQ(requested.approval.seq, 1u);
    EXPECT_EQ(requested.approval.session_id, "s-1");
    EXPECT_EQ(requested.approval.requested_at_ms, envelope.timestamp_ms);
    EXPECT_EQ(run(bus->pending_approval("r-1")), requested.approval);
    EXPECT_EQ(run(bus->snapshot()).pending_approvals,
              std::vector<wire::PendingApproval>{requested.approval});
    EXPECT_EQ(run(bus->pending_approval_count()), 1u);
    EXPECT_EQ(bus->approvals_now(), 1u);

    EXPECT_TRUE(run(bus->resolve_approval("r-1", "allow")));
    EXPECT_EQ(bus->approvals_now(), 0u);
    // The decision was sent before anyone waited for it, so the channel has to keep it until it is
    // read.
    EXPECT_EQ(run(wait.decision.recv()).value(), "allow");
    EXPECT_EQ(run(bus->pending_approval("r-1")), std::nullopt);
    // Already resolved, or never asked: false, and no seq is used.
    EXPECT_FALSE(run(bus->resolve_approval("r-1", "deny")));
    EXPECT_FALSE(run(bus->resolve_approval("never", "deny")));
    // One seq for the request and one for the answer; the two refused calls added none.
    EXPECT_EQ(last_seq(bus), 2u);

    std::vector<SharedEvent> events = take_all(a.events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], wait.requested);
    EXPECT_EQ(testing::event_of(events[1]),
              wire::SessionEventKind(ev::ApprovalResolved{"r-1", "allow"}));
}

TEST(SessionBusApprovals, ASecondRequestUnderOneIdReplacesTheFirst) {
    auto bus = new_bus();
    ApprovalWait first = run(ask(bus, "r-1", "first"));
    ApprovalWait second = run(ask(bus, "r-1", "second"));
    // The waiter of the replaced request must not hang: its channel closes without a decision, and
    // only the second waiter gets the answer.
    EXPECT_EQ(run(first.decision.recv()).error().kind, runtime::RecvError::Kind::Closed);
    EXPECT_EQ(run(bus->pending_approval_count()), 1u);
    EXPECT_EQ(run(bus->pending_approval("r-1"))->tool_name, "second");
    // The record is the new one in full, with the seq of the second request's event.
    EXPECT_EQ(run(bus->pending_approval("r-1"))->seq, 2u);
    EXPECT_TRUE(run(bus->resolve_approval("r-1", "allow")));
    EXPECT_EQ(run(second.decision.recv()).value(), "allow");
    // Both requests are in the log.
    BusAttachment a = run(bus->attach(std::string(kEpoch), 0));
    std::vector<std::string> types;
    for (const wire::EventEnvelope& e : replay_of(a)) {
        types.emplace_back(wire::event_type(e.event));
    }
    // Replacing a request publishes no resolution for the old one, so a reader of the log sees two
    // requests and one answer.
    EXPECT_EQ(types, (std::vector<std::string>{"approval_requested", "approval_requested",
                                               "approval_resolved"}));
}

TEST(SessionBusApprovals, ResolveAllAnswersEveryWaiterInIdOrder) {
    auto bus = new_bus();
    run(bus->resolve_all_approvals("cancelled"));
    EXPECT_EQ(last_seq(bus), 0u);  // nothing pending: nothing published

    std::vector<ApprovalWait> waits;
    // The ids are asked for out of order, so the sorted answers below cannot come from the order
    // of arrival. The four requests take seqs 1 to 4.
    for (const char* id : {"r-b", "r-c", "r-a", "r-orphan"}) waits.push_back(run(ask(bus, id)));
    {
        // A waiter whose record is gone still gets the answer, without an event.
        auto state = run(bus->lock_state());
        // Removes only the record and leaves the waiter's sender in place. The surrounding block
        // ends right after, to release the lock before the next call on the bus.
        state->live.pending_approvals.erase("r-orphan");
    }
    BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
    EXPECT_EQ(bus->approvals_now(), 4u);
    run(bus->resolve_all_approvals("cancelled"));
    EXPECT_EQ(bus->approvals_now(), 0u);
    for (ApprovalWait& w : waits) EXPECT_EQ(run(w.decision.recv()).value(), "cancelled");
    std::vector<std::string> resolved;
    std::vector<std::uint64_t> seqs;
    for (const SharedEvent& e : take_all(a.events)) {
        resolved.push_back(std::get<ev::ApprovalResolved>(testing::event_of(e)).request_id);
        seqs.push_back(e->seq);
    }
    EXPECT_EQ(resolved, (std::vector<std::string>{"r-a", "r-b", "r-c"}));
    // Numbering goes on after the four requests, and the orphan uses no seq, so three answers take
    // 5 to 7.
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{5, 6, 7}));
    auto state = run(bus->lock_state());
    EXPECT_TRUE(state->live.pending_approvals.empty());
    EXPECT_TRUE(state->approval_senders.empty());
}

TEST(SessionBusApprovals, WaitersSeeClosedWhenTheBusGoesUndecided) {
    auto bus = new_bus();
    ApprovalWait wait = run(ask(bus, "r-1"));
    // `wait` does not keep the bus alive, so this destroys the bus together with the sending side
    // of the decision.
    bus.reset();
    EXPECT_EQ(run(wait.decision.recv()).error().kind, runtime::RecvError::Kind::Closed);
}

TEST(SessionBus, SettersPublishOnlyChanges) {
    struct Case {
        const char* why;
        // Each entry starts one setter on the given bus and returns its awaitable for run() to
        // finish.
        std::function<asio::awaitable<void>(SessionBus&)> set;
        bool publishes;
    };
    // All rows run in turn on one bus, so "same" and "other" refer to what the earlier rows left
    // behind. Clearing the model is a change the first time and none the second. The "same level"
    // and "same mode" rows rely on a new session having "off" and "ask".
    const std::vector<Case> cases = {
        {"same model", [](SessionBus& b) { return b.set_model(std::string("m-1")); }, false},
        {"other model", [](SessionBus& b) { return b.set_model(std::string("m-2")); }, true},
        {"model cleared", [](SessionBus& b) { return b.set_model(std::nullopt); }, true},
        {"absent stays absent", [](SessionBus& b) { return b.set_model(std::nullopt); }, false},
        {"model again", [](SessionBus& b) { return b.set_model(std::string("m-1")); }, true},
        {"same level", [](SessionBus& b) { return b.set_thinking_level("off"); }, false},
        {"other level", [](SessionBus& b) { return b.set_thinking_level("high"); }, true},
        {"same mode", [](SessionBus& b) { return b.set_permission_mode("ask"); }, false},
        {"other mode", [](SessionBus& b) { return b.set_permission_mode("auto"); }, true},
    };
    auto bus = new_bus();
    BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
    std::uint64_t seq = 0;
    for (const Case& c : cases) {
        run(c.set(*bus));
        std::vector<SharedEvent> events = take_all(a.events);
        ASSERT_EQ(events.size(), c.publishes ? 1u : 0u) << c.why;
        // Counted by hand, so that a setter that uses up a seq without publishing would be caught
        // on the next line.
        if (c.publishes) ++seq;
        EXPECT_EQ(last_seq(bus), seq) << c.why;
        if (!c.publishes) continue;
        const wire::SessionEventKind event = testing::event_of(events[0]);
        const auto& updated = std::get<ev::SessionMetaUpdated>(event);
        // The event carries the whole meta record, not just the changed field, and has to match
        // the live state.
        EXPECT_EQ(updated.meta, run(bus->snapshot()).session_meta) << c.why;
    }
    const wire::SessionMeta meta = run(bus->snapshot()).session_meta;
    EXPECT_EQ(meta.model, "m-1");
    EXPECT_EQ(meta.thinking_level, "high");
    EXPECT_EQ(meta.permission_mode, "auto");
}

// publish_meta_updated() takes the state that is already locked and is not awaited, so the edit
// and its event happen under one lock and no other publish can come in between.
TEST(SessionBus, PublishMetaUpdatedCarriesTheLockedChange) {
    auto bus = new_bus();
    BusAttachment a = run(bus->attach(std::nullopt, std::nullopt));
    {
        auto state = run(bus->lock_state());
        state->live.session_meta.thinking_levels = {"off", "low"};
        bus->publish_meta_updated(*state);
    }
    std::vector<SharedEvent> events = take_all(a.events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->seq, 1u);
    EXPECT_EQ(std::get<ev::SessionMetaUpdated>(testing::event_of(events[0])).meta.thinking_levels,
              (std::vector<std::string>{"off", "low"}));
}

// before_index is exclusive: a page ends just before it and reaches back by at most the limit.
// There is more as long as the page does not start at 0.
TEST(SessionBus, HistoryPagesGoBackwardsThroughTheHeldMessages) {
    struct Case {
        std::uint64_t before_index, limit;
        std::uint64_t first, count;  // positions returned
        bool has_more;
        const char* why;
    };
    // An index of 1000 is cut to the 250 messages held, so with limit 10 the page is 240 to 249. A
    // limit of 500 is cut to 200 and gives 50 to 249, and a limit of 0 is raised to 1 and gives
    // only 249.
    const std::vector<Case> cases = {
        {50, 100, 0, 50, false, "before the snapshot's window, default limit"},
        {50, 20, 30, 20, true, "a smaller page"},
        {0, 100, 0, 0, false, "before the first message"},
        {1000, 10, 240, 10, true, "beyond the end counts as the end"},
        {250, 0, 249, 1, true, "limit 0 is 1"},
        {250, 500, 50, 200, true, "at most 200"},
        {200, 200, 0, 200, false, "exactly the rest"},
    };
    auto bus = new_bus();
    // The lambda captures nothing and takes the bus as a parameter, because a coroutine's frame
    // copies its parameters but not the captures of the lambda.
    run([](std::shared_ptr<SessionBus> b) -> asio::awaitable<void> {
        for (int i = 0; i < 250; ++i) {
            wire::CommittedMessage m;
            m.id = "m" + std::to_string(i);
            m.role = "user";
            wire::SessionEventKind event = ev::MessageCommitted{std::move(m)};
            (void)co_await b->publish(std::move(event));
        }
    }(bus));
    for (const Case& c : cases) {
        wire::HistoryPageResponse page = run(bus->history_page(c.before_index, c.limit));
        EXPECT_EQ(page.start_index, c.first) << c.why;
        EXPECT_EQ(page.has_more, c.has_more) << c.why;
        // The total counts all messages held, whatever the page, even when the page is empty.
        EXPECT_EQ(page.total_messages, 250u) << c.why;
        ASSERT_EQ(page.messages.size(), c.count) << c.why;
        for (std::size_t i = 0; i < page.messages.size(); ++i) {
            // Paging goes backwards, but within a page the messages run from oldest to newest.
            EXPECT_EQ(page.messages[i].id, "m" + std::to_string(c.first + i)) << c.why;
        }
    }
}

}  // namespace
}  // namespace kavrel::daemon
