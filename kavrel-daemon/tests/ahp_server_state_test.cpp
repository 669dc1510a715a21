// The AHP server's parts on their own: numbering, the replay log's bounds, root actions and
// resynchronisation, with connections that are only outgoing queues.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ahp/follow.h"
#include "ahp/server.h"
#include "ahp/subscriptions.h"
#include "json/reader.h"
#include "json/record.h"
#include "protocol/actions.h"
#include "session_bus/live_state.h"
#include "wire/session_events.h"

namespace kavrel::daemon {
namespace {

// Drives the server's numbering, replay log, connection table and session projections directly,
// with in-memory queues in place of sockets. Actions are broadcast under the sessions hold, where
// they get a number, enter the log and are queued for initialised subscribers of their channel;
// the tests then drain those queues and compare them with the log, a snapshot or a replay. The
// later tests feed session events instead, which the server turns into chat actions. The last one
// runs forwarding, subscribing and reconnecting on four threads and checks the queues once they
// have joined.
const std::string kSession = "s1";

// Owns the server and the receiving end of the queues it fills. It starts with session s1
// followed, and keeps that session's chat channel because the URI is derived by the projection.
struct Fixture {
    Fixture() {
        server = AhpServer::create(std::make_shared<DaemonState>(), {});
        chat = follow(kSession);
    }

    // The session followed from an empty snapshot; its chat channel.
    std::string follow(const std::string& session_id) {
        return server->with_sessions([&](SessionsHold& s) {
            wire::SessionStateSnapshot snapshot;
            snapshot.session_meta.session_id = session_id;
            auto projection = ahp::SessionProjection::from_snapshot(snapshot, std::nullopt, 1000);
            // The chat and session URIs both lead to the same session id, so either channel finds
            // the one projection.
            s.sessions.channel_index[projection.chat_uri] = session_id;
            s.sessions.channel_index[projection.session_uri] = session_id;
            // Copied out before the projection is moved into the map on the next line; reading it
            // afterwards would read a moved-from string.
            std::string channel = projection.chat_uri;
            s.sessions.projections.insert_or_assign(session_id, std::move(projection));
            return channel;
        });
    }

    // A connection subscribed to `channels`; its queue's receiver is kept here. Any thread.
    std::uint64_t connect(std::set<std::string, std::less<>> channels, bool initialised = true) {
        auto [tx, rx] = AhpOutgoing::make();
        std::uint64_t id = 0;
        {
            // Clients connect from two threads at once in the last test, so the id and its map
            // entry are made under one lock. The receiver is stored before the server learns of
            // the connection, so nothing can be queued for an id that taken() cannot find.
            std::lock_guard guard(queues_mutex);
            id = ++last_id;
            queues.emplace(id, std::move(rx));
        }
        AhpConnection c;
        c.id = id;
        // The two halves belong together: the server pushes through the outgoing side, and the
        // hold decides whether those pushes wait behind a reply that is still to be queued.
        std::tie(c.outgoing, c.hold) = tx.gated();
        c.subscriptions = std::move(channels);
        c.initialised = initialised;
        server->connections.add(std::move(c));
        return id;
    }

    // The frame's reply queued through the connection's gate, as the connection's handler
    // queues it, then what the gate held back.
    void reply(std::uint64_t id, std::string text) {
        // A failed assertion returns from the lambda alone, so the backlog check after it still
        // runs.
        server->connections.with_connection(id, [&](AhpConnection* c) {
            ASSERT_NE(c, nullptr);
            (void)c->hold.release_after(std::move(text));
        });
        server->connections.check_backlog(id);
    }

    // The texts queued for the connection; a close as "<close CODE REASON>".
    std::vector<std::string> taken(std::uint64_t id) {
        std::lock_guard guard(queues_mutex);
        std::vector<std::string> out;
        bool closed = false;
        // Takes what is there without waiting and removes it, so a second call returns only what
        // arrived in between. Tests that need the full history call it once and keep the vector.
        while (auto item = queues.at(id).try_recv(closed)) {
            if (item->kind() == runtime::OutgoingItem::Kind::close) {
                out.push_back("<close " + std::to_string(item->close_code()) + " " +
                              std::string(item->close_reason()) + ">");
            } else {
                out.emplace_back(item->text());
            }
        }
        return out;
    }

    // The 0 stands for "not numbered yet": broadcast_actions puts the next server number in its
    // place. An envelope that already took one from next_seq() is passed with that number.
    ahp::ActionEnvelope title(std::string text) const {
        return ahp::ActionEnvelope{
            "ahp-session:/s1", ahp::action::TitleChanged{std::move(text)}, 0, {}, {}};
    }

    std::shared_ptr<AhpServer> server;
    std::string chat;
    // Guards both the queue map and last_id; the server itself is reached without it.
    std::mutex queues_mutex;
    std::map<std::uint64_t, AhpOutgoing::Receiver> queues;
    std::uint64_t last_id = 0;
};

// One turn of a session's events, as its bus hands them on at once.
std::vector<SharedEvent> turn_events(const std::string& session_id, int turn, std::uint64_t& seq) {
    // One turn is 22 events: the prompt, 20 deltas and the finish. The caller's seq runs on across
    // turns, so the second turn of a session starts at 23.
    std::vector<SharedEvent> out;
    const auto add = [&](wire::SessionEventKind event) {
        // Braced initialisers are evaluated left to right, so the time already sees the raised
        // seq: the first event has number 1 and time 1001.
        out.push_back(make_shared_event(
            wire::EventEnvelope{session_id, "epoch", ++seq, 1000 + seq, std::move(event)}));
    };
    wire::CommittedMessage user;
    user.id = session_id + "-u" + std::to_string(turn);
    user.role = "user";
    user.text = "turn";
    add(wire::event::MessageCommitted{std::move(user)});
    for (int i = 0; i < 20; ++i) add(wire::event::TextDelta{"x"});
    add(wire::event::TurnFinished{"end_turn"});
    return out;
}

// An "action" notification's channel and number; nothing for any other text.
std::optional<std::pair<std::string, std::uint64_t>> numbered(std::string_view text) {
    // Replies such as "reply" and the "<close ...>" texts are not JSON objects, so they yield
    // nothing here and callers can pass a whole queue without sorting it first.
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* params = value->as_object().find("params");
    const json::Value* seq = params ? params->find("serverSeq") : nullptr;
    const json::Value* channel = params ? params->find("channel") : nullptr;
    if (seq == nullptr || channel == nullptr || !channel->is_string()) return std::nullopt;
    return std::pair(channel->as_string(), seq->as_u64());
}

using Numbers = std::vector<std::uint64_t>;

// The numbers a connection received after `after` on those channels, in the order it got them.
Numbers numbers_after(const std::vector<std::string>& texts, std::uint64_t after,
                      const std::set<std::string, std::less<>>& channels) {
    Numbers out;
    for (const std::string& text : texts) {
        auto n = numbered(text);
        // Strictly greater, because a snapshot's fromSeq or a client's last seen number is already
        // covered: after 500, the first number wanted is 501.
        if (n && n->second > after && channels.contains(n->first)) out.push_back(n->second);
    }
    return out;
}

TEST(AhpServerState, NumbersStartAtTheClockTimesAThousand) {
    EXPECT_EQ(initial_server_seq(0), 0u);
    EXPECT_EQ(initial_server_seq(1'700'000'000'000), 1'700'000'000'000'000u);
    // The largest value divided by 999 is about 1.8465e16, and a thousand times that exceeds the
    // 64-bit limit of about 1.8447e19. Wrapping round would give a small number, below ones
    // already handed out.
    EXPECT_EQ(initial_server_seq(~0ull / 999), ~0ull);  // saturates
}

// One action more than the log can hold is sent, so exactly one is evicted, while the subscriber's
// own queue is not cut to the log's length.
TEST(AhpServerState, OnlyInitialisedSubscribersReceiveAndTheLogKeepsTheLast4096) {
    Fixture f;
    const std::uint64_t watching = f.connect({"ahp-session:/s1"});
    const std::uint64_t early = f.connect({"ahp-session:/s1"}, false);
    const std::uint64_t elsewhere = f.connect({f.chat});
    std::uint64_t first = 0;
    f.server->with_sessions([&](SessionsHold& s) {
        // Read inside the hold that also broadcasts, so no other action can take this number
        // before "t0" does.
        first = s.log.last_seq() + 1;
        for (int i = 0; i < 4097; ++i) {
            ahp::Envelopes one;
            one.push_back(f.title("t" + std::to_string(i)));
            s.broadcast_actions(std::move(one));
        }
    });
    // The floor is the highest number no longer in the log. If the first action were 1001, the
    // floor would be 1001, the oldest entry 1002 and the newest 5097.
    EXPECT_EQ(f.server->action_log.floor(), first);  // the oldest one went
    f.server->action_log.inspect([&](const EventLog& log) {
        EXPECT_EQ(log.size(), kReplayEntries);
        EXPECT_EQ(log.entries().front().seq, first + 1);
        std::uint64_t bytes = 0;
        for (const LoggedEvent& e : log.entries()) {
            EXPECT_EQ(e.prefix(), "ahp-session:/s1");
            bytes += e.event->notification.size();
        }
        // The running byte count is compared with a fresh sum, which shows that the evicted
        // entry's size was subtracted as well.
        EXPECT_EQ(log.bytes(), bytes);
    });
    const auto got = f.taken(watching);
    ASSERT_EQ(got.size(), 4097u);
    EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","method":"action","params":{"channel":"ahp-session:/s1",)"
                      R"("action":{"type":"session/titleChanged","title":"t0"},"serverSeq":)" +
                          std::to_string(first) + "}}");
    // One of these is subscribed to the right channel but not initialised, the other is
    // initialised but on the chat channel; either condition failing is enough to receive nothing.
    EXPECT_TRUE(f.taken(early).empty());
    EXPECT_TRUE(f.taken(elsewhere).empty());
}

TEST(AhpServerState, AReconnectReplaysTheEnvelopesAsTheSubscribersReceivedThem) {
    Fixture f;
    const std::uint64_t watching = f.connect({"ahp-session:/s1", f.chat});
    const std::uint64_t late = f.connect({});
    std::uint64_t last_seen = 0;
    f.server->with_sessions([&](SessionsHold& s) {
        // Taken before anything is sent, so the reconnect below has to replay whatever this block
        // broadcasts on its channel.
        last_seen = s.log.last_seq();
        ahp::Envelopes one;
        // A quote needs escaping in JSON and the accented letter is more than one byte in UTF-8,
        // so a replay that re-encoded the text differently would show up.
        one.push_back(f.title("quote \" and \u00e9"));
        s.broadcast_actions(std::move(one));
        // A client's own action carries its origin, which only the value holds.
        const std::uint64_t seq = s.next_seq();
        // This value already contains its serverSeq, which is why the number is drawn first and
        // then passed along with it. The origin, the negative clientSeq and the rejection reason
        // must all survive into the replay.
        auto own = json::parse(
            R"({"channel":"ahp-session:/s1","action":{"type":"session/titleChanged","title":"x"},)"
            R"("serverSeq":)" +
            std::to_string(seq) +
            R"(,"origin":{"clientId":"c","clientSeq":-3},"rejectionReason":"no"})");
        ASSERT_TRUE(own);
        s.broadcast_action_value("ahp-session:/s1", *own, seq);
        ahp::Envelopes other;
        // Takes a number and a place in the log although nobody here subscribes to its channel, so
        // the replay has to filter by channel and not just by number.
        other.push_back(ahp::ActionEnvelope{
            "ahp-session:/elsewhere", ahp::action::TitleChanged{"y"}, s.next_seq(), {}, {}});
        s.broadcast_actions(std::move(other));
    });
    const std::vector<std::string> live = f.taken(watching);
    ASSERT_EQ(live.size(), 2u);

    json::Object params;
    params.insert("clientId", std::string("again"));
    params.insert("lastSeenServerSeq", last_seen);
    json::Array channels;
    channels.push_back(std::string("ahp-session:/s1"));
    params.insert("subscriptions", std::move(channels));
    auto result = ahp_reconnect(*f.server, late, json::Value(std::move(params)));
    ASSERT_TRUE(result);
    const json::Array& replayed = result->as_object().find("actions")->as_array();
    ASSERT_EQ(replayed.size(), live.size());  // the other channel's action is left out
    for (std::size_t i = 0; i < live.size(); ++i) {
        // The replay carries bare params, so the notification frame is put round them again and
        // the result compared character by character with the live text.
        EXPECT_EQ(
            R"({"jsonrpc":"2.0","method":"action","params":)" + json::to_text(replayed[i]) + "}",
            live[i]);
    }
}

TEST(AhpServerState, AnEntryAboveTheByteBoundEmptiesTheLog) {
    Fixture f;
    f.server->with_sessions([&](SessionsHold& s) {
        ahp::Envelopes small;
        small.push_back(f.title("small"));
        s.broadcast_actions(std::move(small));
        ahp::Envelopes huge;
        // The title alone is as long as the byte bound, so the notification around it is certainly
        // larger. Making room drops the small entry, and the huge one does not fit even then.
        huge.push_back(f.title(std::string(kReplayBytes, 'x')));
        s.broadcast_actions(std::move(huge));
    });
    f.server->action_log.inspect([&](const EventLog& log) {
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(log.bytes(), 0u);
    });
    // With the log empty, the floor rises to the last number given out: a client that has seen
    // less cannot be served by replay, and one that is up to date misses nothing.
    EXPECT_EQ(f.server->action_log.floor(), f.server->action_log.last_seq());
}

// A number spent on a refused action would leave a gap that no notification explains. The first
// action belongs to a session and the second has an unknown type; only the third changes the root
// state.
TEST(AhpServerState, ARefusedRootActionTakesNoNumber) {
    Fixture f;
    const std::uint64_t root = f.connect({"ahp-root://"});
    f.server->with_sessions([&](SessionsHold& s) {
        const std::uint64_t before = s.log.last_seq();
        s.apply_root_action(*json::parse(R"({"type":"session/titleChanged","title":"x"})"));
        s.apply_root_action(*json::parse(R"({"type":"no/such"})"));
        EXPECT_EQ(s.log.last_seq(), before);
        s.apply_root_action(
            *json::parse(R"({"type":"root/activeSessionsChanged","activeSessions":3})"));
        EXPECT_EQ(s.log.last_seq(), before + 1);
        EXPECT_EQ(s.sessions.root_channel_state.activeSessions, 3u);
    });
    EXPECT_EQ(f.taken(root).size(), 1u);
}

TEST(AhpServerState, ResyncClosesOnlyTheSessionsWatchersAndRaisesTheFloor) {
    Fixture f;
    const std::uint64_t chat = f.connect({f.chat, "ahp-root://"});
    const std::uint64_t root = f.connect({"ahp-root://"});
    // This URI contains the session's id too, yet a terminal channel does not count as watching
    // the session, so the connection stays untouched.
    const std::uint64_t terminal = f.connect({"ahp-terminal:/s1/t"});
    // Puts a message behind the gate, so the test can tell that the close drops held messages
    // instead of letting them out first.
    f.server->connections.with_connection(chat, [](AhpConnection* c) {
        c->hold.hold();
        (void)c->outgoing.push(std::string("held"));
    });
    wire::SessionStateSnapshot snapshot;
    snapshot.session_meta.session_id = kSession;
    resync_session(*f.server, kSession, snapshot);
    // The close alone, nothing held.
    EXPECT_EQ(f.taken(chat), std::vector<std::string>{"<close 1012 state resynchronised>"});
    // The root watcher may hear of the new summary, but is not closed.
    for (const std::string& text : f.taken(root)) EXPECT_NE(text.rfind("<close", 0), 0u) << text;
    EXPECT_TRUE(f.taken(terminal).empty());
    f.server->connections.with_all([&](const std::map<std::uint64_t, AhpConnection>& all) {
        const AhpConnection& c = all.at(chat);
        // Without the initialised mark and its subscriptions, the closed connection is passed over
        // by later broadcasts, so nothing follows the close in its queue.
        EXPECT_FALSE(c.initialised);
        EXPECT_TRUE(c.subscriptions.empty());
        EXPECT_FALSE(c.hold.holding());
        EXPECT_TRUE(all.at(root).initialised);
    });
    // Actions from before the resync no longer describe the state, so raising the floor forces a
    // client with an older number onto a snapshot.
    EXPECT_EQ(f.server->action_log.floor(), f.server->action_log.last_seq());
}

// A long session does not grow the daemon turn after turn: the chat keeps as many turns as a
// chat rebuilt from the session's snapshot holds, the newest, and the numbering goes on.
TEST(AhpServerState, AChatKeepsTheTurnsASnapshotCanHold) {
    Fixture f;
    const std::uint64_t watching = f.connect({f.chat});
    // Kept outside the lambda because one reader serves the session's whole run of events, across
    // separate calls.
    wire::EventNotificationReader reader;
    std::uint64_t seq = 0;
    auto forward = [&](wire::SessionEventKind event) {
        wire::EventEnvelope envelope{kSession, "epoch", ++seq, 1000 + seq, std::move(event)};
        // The span passed on the next line points at this local, which lives until the call has
        // returned.
        const SharedEvent shared = make_shared_event(envelope);
        forward_session_events(*f.server, kSession, std::span(&shared, 1), reader);
    };
    constexpr int kTurns = 150;
    for (int turn = 0; turn < kTurns; ++turn) {
        wire::CommittedMessage user;
        user.id = "u" + std::to_string(turn);
        user.role = "user";
        user.text = "turn " + std::to_string(turn);
        forward(wire::event::MessageCommitted{std::move(user)});
        forward(wire::event::TextDelta{std::string(1000, 'x')});
        forward(wire::event::TurnFinished{"end_turn"});
    }
    f.server->with_sessions([&](SessionsHold& s) {
        const auto& turns = s.sessions.projections.at(kSession).chat.turns;
        // Half the message limit, since a turn here is a prompt and an answer. A wrong size stops
        // the lambda before the ends of the list are looked at.
        ASSERT_EQ(turns.size(), SessionLiveState::kSnapshotMessages / 2);
        // Turns are dropped from the front: if 100 were kept of the 150, the list would run from
        // u50 to u149.
        EXPECT_EQ(turns.front().id, "u" + std::to_string(kTurns - turns.size()));
        EXPECT_EQ(turns.back().id, "u" + std::to_string(kTurns - 1));
    });
    // Every turn still reached the subscriber.
    std::size_t completed = 0;
    // Trimming applies to the stored state alone, so the live queue must still hold 150
    // completions.
    for (const std::string& text : f.taken(watching)) {
        if (text.find(R"("type":"chat/turnComplete")") != std::string::npos) ++completed;
    }
    EXPECT_EQ(completed, static_cast<std::size_t>(kTurns));
}

// Two sessions forward their events on threads of their own while clients subscribe and
// reconnect on others. Every connection's queue is in serverSeq order; a subscriber gets its
// reply first, then exactly the chat's actions after its snapshot's fromSeq; a reconnect's
// replay and the live actions after it are exactly those after its lastSeenServerSeq, none
// twice.
TEST(AhpServerState, ActionsKeepTheirOrderAndMatchTheSnapshotsTakenMeanwhile) {
    Fixture f;
    const std::string other_chat = f.follow("s2");
    const std::set<std::string, std::less<>> both{f.chat, other_chat};
    // Connected before the threads start, so its queue is the complete record that the other
    // clients are measured against.
    const std::uint64_t watching = f.connect(both);

    constexpr int kTurns = 60;
    // Counts the forwarders still running; the client loops read it to stop soon after the events
    // end.
    std::atomic<int> forwarding{2};
    const auto forwarder = [&](std::string session_id) {
        wire::EventNotificationReader reader;
        std::uint64_t seq = 0;
        for (int turn = 0; turn < kTurns; ++turn) {
            const std::vector<SharedEvent> events = turn_events(session_id, turn, seq);
            // In batches of one to four events, as the bus hands on what has piled up.
            const std::size_t batch = static_cast<std::size_t>(turn % 4) + 1;
            // With 22 events and batches of three, seven are full and the last has one event; the
            // minimum below keeps that last span within the vector.
            for (std::size_t at = 0; at < events.size(); at += batch) {
                const std::span<const SharedEvent> some(events);
                forward_session_events(*f.server, session_id,
                                       some.subspan(at, std::min(batch, events.size() - at)),
                                       reader);
            }
        }
        --forwarding;
    };

    struct Subscribed {
        std::uint64_t id = 0;
        std::string channel;
        std::uint64_t from_seq = 0;
    };
    // Written by the subscriber thread alone and read after it has joined, so it needs no lock.
    // The list of reconnected clients works the same way.
    std::vector<Subscribed> subscribed;
    // A bounded number of clients, spread over the forwarding.
    constexpr int kClients = 30;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    const auto subscriber = [&] {
        // At most 30 clients, but at least two even if forwarding has already ended, so that both
        // chat channels are subscribed to.
        for (int i = 0; i < kClients && (forwarding > 0 || i < 2); ++i, pause()) {
            const std::string& channel = i % 2 == 0 ? f.chat : other_chat;
            const std::uint64_t id = f.connect({});
            json::Object params;
            params.insert("channel", channel);
            auto result = ahp_subscribe(*f.server, id, json::Value(std::move(params)));
            ASSERT_TRUE(result);
            const std::uint64_t from = result->find("snapshot")->find("fromSeq")->as_u64();
            // Actions that arrive between the subscription and this call wait behind the gate.
            // Queued without it, they could reach the client before the reply that carries its
            // snapshot.
            f.reply(id, "reply");
            subscribed.push_back({id, channel, from});
        }
    };

    struct Reconnected {
        std::uint64_t id = 0;
        std::uint64_t last_seen = 0;
        Numbers replayed;
    };
    std::vector<Reconnected> reconnected;
    const auto reconnecter = [&] {
        for (int i = 0; i < kClients && (forwarding > 0 || i < 2); ++i, pause()) {
            // Read before connecting, so actions numbered from here until the reconnect have to
            // come from the replay. The connection starts uninitialised and receives no broadcasts
            // until then.
            const std::uint64_t last_seen = f.server->action_log.last_seq();
            const std::uint64_t id = f.connect({}, false);
            json::Object params;
            params.insert("clientId", "c" + std::to_string(i));
            params.insert("lastSeenServerSeq", last_seen);
            json::Array channels;
            channels.push_back(f.chat);
            channels.push_back(other_chat);
            params.insert("subscriptions", std::move(channels));
            auto result = ahp_reconnect(*f.server, id, json::Value(std::move(params)));
            ASSERT_TRUE(result);
            // A snapshot answer would have no actions to compare, so the log must still reach back
            // to last_seen.
            ASSERT_EQ(result->find("type")->as_string(), "replay");
            Reconnected r{id, last_seen, {}};
            for (const json::Value& action : result->find("actions")->as_array()) {
                r.replayed.push_back(action.find("serverSeq")->as_u64());
            }
            f.reply(id, "reply");
            reconnected.push_back(std::move(r));
        }
    };

    {
        // The threads join when this block ends; after it no queue or list changes any more and
        // the checks need no further ordering.
        std::vector<std::jthread> threads;
        threads.emplace_back(forwarder, kSession);
        threads.emplace_back(forwarder, std::string("s2"));
        threads.emplace_back(subscriber);
        threads.emplace_back(reconnecter);
    }

    const std::vector<std::string> all = f.taken(watching);
    const Numbers seen = numbers_after(all, 0, both);
    // Every chat action numbered reached the watcher, in order: the log holds them all.
    Numbers logged;
    f.server->action_log.inspect([&](const EventLog& log) {
        for (const LoggedEvent& e : log.entries()) {
            if (both.contains(e.prefix())) logged.push_back(e.seq);
        }
    });
    // Two sessions of 60 turns with 22 events make 2640 actions at the least, which fits the 4096
    // entries of the log. Had some been evicted, the comparison with the watcher would fail.
    ASSERT_GE(logged.size(), 2u * kTurns * 22);  // at least one for each event
    EXPECT_EQ(seen, logged);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Sorted order still allows equal neighbours; ruling those out as well makes the numbers
    // strictly increasing.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    const auto expected = [&](std::uint64_t after, const std::set<std::string, std::less<>>& on) {
        return numbers_after(all, after, on);
    };

    // Guards against a loop over nothing: a client thread that stopped at a failed assertion may
    // have left too few entries.
    ASSERT_GE(subscribed.size(), 2u);
    for (const Subscribed& s : subscribed) {
        SCOPED_TRACE("subscribed at " + std::to_string(s.from_seq));
        const std::vector<std::string> got = f.taken(s.id);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "reply");
        // The received side is filtered by both chats but the expected side by one, so an action
        // from the channel not subscribed to fails the comparison as well.
        EXPECT_EQ(numbers_after(got, 0, both), expected(s.from_seq, {s.channel}));
    }
    ASSERT_GE(reconnected.size(), 2u);
    for (const Reconnected& r : reconnected) {
        SCOPED_TRACE("reconnected after " + std::to_string(r.last_seen));
        const std::vector<std::string> got = f.taken(r.id);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "reply");
        Numbers received = r.replayed;
        const Numbers live = numbers_after(got, 0, both);
        received.insert(received.end(), live.begin(), live.end());
        // Replay and live numbers are joined in the order received. With a last seen number of 700
        // and a replay up to 705, the live part has to begin at the next chat action after 705; a
        // repeat or a gap at the seam breaks the equality.
        EXPECT_EQ(received, expected(r.last_seen, both));
    }
}

}  // namespace
}  // namespace kavrel::daemon
