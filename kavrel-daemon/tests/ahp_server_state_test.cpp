// The AHP server's parts on their own: numbering, the replay log's bounds, root actions and
// resynchronisation, with connections that are only outgoing queues.

#include <gtest/gtest.h>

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

const std::string kSession = "s1";

struct Fixture {
    Fixture() {
        server = AhpServer::create(std::make_shared<DaemonState>(), {});
        server->with_sessions([&](SessionsHold& s) {
            wire::SessionStateSnapshot snapshot;
            snapshot.session_meta.session_id = kSession;
            auto projection = ahp::SessionProjection::from_snapshot(snapshot, std::nullopt, 1000);
            s.sessions.channel_index[projection.chat_uri] = kSession;
            s.sessions.channel_index[projection.session_uri] = kSession;
            chat = projection.chat_uri;
            s.sessions.projections.insert_or_assign(kSession, std::move(projection));
        });
    }

    // A connection subscribed to `channels`; its queue's receiver is kept here.
    std::uint64_t connect(std::set<std::string, std::less<>> channels, bool initialised = true) {
        auto [tx, rx] = AhpOutgoing::make();
        const std::uint64_t id = ++last_id;
        AhpConnection c;
        c.id = id;
        c.outgoing = std::move(tx);
        c.subscriptions = std::move(channels);
        c.initialised = initialised;
        server->connections.add(std::move(c));
        queues.emplace(id, std::move(rx));
        return id;
    }

    std::vector<std::string> taken(std::uint64_t id) {
        std::vector<std::string> out;
        bool closed = false;
        while (auto text = queues.at(id).try_recv(closed)) out.emplace_back(text->view());
        return out;
    }

    ahp::ActionEnvelope title(std::string text) const {
        return ahp::ActionEnvelope{
            "ahp-session:/s1", ahp::action::TitleChanged{std::move(text)}, 0, {}, {}};
    }

    std::shared_ptr<AhpServer> server;
    std::string chat;
    std::map<std::uint64_t, AhpOutgoing::Receiver> queues;
    std::uint64_t last_id = 0;
};

TEST(AhpServerState, NumbersStartAtTheClockTimesAThousand) {
    EXPECT_EQ(initial_server_seq(0), 0u);
    EXPECT_EQ(initial_server_seq(1'700'000'000'000), 1'700'000'000'000'000u);
    EXPECT_EQ(initial_server_seq(~0ull / 999), ~0ull);  // saturates
}

TEST(AhpServerState, OnlyInitialisedSubscribersReceiveAndTheLogKeepsTheLast4096) {
    Fixture f;
    const std::uint64_t watching = f.connect({"ahp-session:/s1"});
    const std::uint64_t early = f.connect({"ahp-session:/s1"}, false);
    const std::uint64_t elsewhere = f.connect({f.chat});
    std::uint64_t first = 0;
    f.server->with_sessions([&](SessionsHold& s) {
        first = s.log.last_seq() + 1;
        for (int i = 0; i < 4097; ++i) {
            ahp::Envelopes one;
            one.push_back(f.title("t" + std::to_string(i)));
            s.broadcast_actions(std::move(one));
        }
    });
    EXPECT_EQ(f.server->action_log.floor(), first);  // the oldest one went
    f.server->action_log.inspect([&](const EventLog& log) {
        EXPECT_EQ(log.size(), kReplayEntries);
        EXPECT_EQ(log.entries().front().seq, first + 1);
        std::uint64_t bytes = 0;
        for (const LoggedEvent& e : log.entries()) {
            EXPECT_EQ(e.prefix(), "ahp-session:/s1");
            bytes += e.event->notification.size();
        }
        EXPECT_EQ(log.bytes(), bytes);
    });
    const auto got = f.taken(watching);
    ASSERT_EQ(got.size(), 4097u);
    EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","method":"action","params":{"channel":"ahp-session:/s1",)"
                      R"("action":{"type":"session/titleChanged","title":"t0"},"serverSeq":)" +
                          std::to_string(first) + "}}");
    EXPECT_TRUE(f.taken(early).empty());
    EXPECT_TRUE(f.taken(elsewhere).empty());
}

TEST(AhpServerState, AReconnectReplaysTheEnvelopesAsTheSubscribersReceivedThem) {
    Fixture f;
    const std::uint64_t watching = f.connect({"ahp-session:/s1", f.chat});
    const std::uint64_t late = f.connect({});
    std::uint64_t last_seen = 0;
    f.server->with_sessions([&](SessionsHold& s) {
        last_seen = s.log.last_seq();
        ahp::Envelopes one;
        one.push_back(f.title("quote \" and \u00e9"));
        s.broadcast_actions(std::move(one));
        // A client's own action carries its origin, which only the value holds.
        const std::uint64_t seq = s.log.next_seq();
        auto own = json::parse(
            R"({"channel":"ahp-session:/s1","action":{"type":"session/titleChanged","title":"x"},)"
            R"("serverSeq":)" +
            std::to_string(seq) +
            R"(,"origin":{"clientId":"c","clientSeq":-3},"rejectionReason":"no"})");
        ASSERT_TRUE(own);
        s.broadcast_action_value("ahp-session:/s1", *own, seq);
        ahp::Envelopes other;
        other.push_back(ahp::ActionEnvelope{
            "ahp-session:/elsewhere", ahp::action::TitleChanged{"y"}, s.log.next_seq(), {}, {}});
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
        huge.push_back(f.title(std::string(kReplayBytes, 'x')));
        s.broadcast_actions(std::move(huge));
    });
    f.server->action_log.inspect([&](const EventLog& log) {
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(log.bytes(), 0u);
    });
    EXPECT_EQ(f.server->action_log.floor(), f.server->action_log.last_seq());
}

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
    const std::uint64_t terminal = f.connect({"ahp-terminal:/s1/t"});
    f.server->connections.with_connection(chat, [](AhpConnection* c) {
        c->held_texts.emplace();
        c->held_texts->push_back(std::string("held"));
    });
    wire::SessionStateSnapshot snapshot;
    snapshot.session_meta.session_id = kSession;
    resync_session(*f.server, kSession, snapshot);
    EXPECT_EQ(f.taken(chat), std::vector<std::string>{""});  // the marker alone, nothing held
    // The root watcher may hear of the new summary, but is not closed.
    for (const std::string& text : f.taken(root)) EXPECT_NE(text, "");
    EXPECT_TRUE(f.taken(terminal).empty());
    f.server->connections.with_all([&](const std::map<std::uint64_t, AhpConnection>& all) {
        const AhpConnection& c = all.at(chat);
        EXPECT_FALSE(c.initialised);
        EXPECT_TRUE(c.subscriptions.empty());
        EXPECT_FALSE(c.held_texts);
        EXPECT_TRUE(all.at(root).initialised);
    });
    EXPECT_EQ(f.server->action_log.floor(), f.server->action_log.last_seq());
}

// A long session does not grow the daemon turn after turn: the chat keeps as many turns as a
// chat rebuilt from the session's snapshot holds, the newest, and the numbering goes on.
TEST(AhpServerState, AChatKeepsTheTurnsASnapshotCanHold) {
    Fixture f;
    const std::uint64_t watching = f.connect({f.chat});
    wire::EventNotificationReader reader;
    std::uint64_t seq = 0;
    auto forward = [&](wire::SessionEventKind event) {
        wire::EventEnvelope envelope{kSession, "epoch", ++seq, 1000 + seq, std::move(event)};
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
        ASSERT_EQ(turns.size(), SessionLiveState::kSnapshotMessages / 2);
        EXPECT_EQ(turns.front().id, "u" + std::to_string(kTurns - turns.size()));
        EXPECT_EQ(turns.back().id, "u" + std::to_string(kTurns - 1));
    });
    // Every turn still reached the subscriber.
    std::size_t completed = 0;
    for (const std::string& text : f.taken(watching)) {
        if (text.find(R"("type":"chat/turnComplete")") != std::string::npos) ++completed;
    }
    EXPECT_EQ(completed, static_cast<std::size_t>(kTurns));
}

}  // namespace
}  // namespace kavrel::daemon
