// What a client that subscribed holds, folded from the actions it received with the protocol's
// reducers, equals what the projection holds afterwards.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "projection/uris.h"
#include "projection_fixture.h"
#include "protocol/reducers.h"

namespace kavrel::ahp {
namespace {

using testing::action_of;
using testing::Session;

// A client subscribed to the chat, the session and the session changeset from the start, and
// to each terminal and turn changeset once it first hears of it.
struct Client {
    ChatState chat;
    SessionState session;
    // Starts empty, unlike the changesets: an entry appears when receive first meets the
    // terminal's channel.
    std::map<std::string, TerminalState> terminals;
    std::map<std::string, ChangesetState> changesets;
    // Counts every envelope handed over, including those skipped because a fresh snapshot already
    // covers them.
    std::size_t received = 0;

    // Copies the states, so from here on they change only through the reducers and can drift from
    // the projection if an action is missing or wrong.
    explicit Client(const SessionProjection& p) : chat(p.chat), session(p.session) {
        changesets[session_changeset_uri(p.session_id)] =
            *p.changeset_snapshot(session_changeset_uri(p.session_id));
    }

    // Call this straight after the step that produced the batch. Snapshots are taken from p as it
    // is now, so if p had already moved on to a later batch, a new channel's snapshot would
    // contain that batch as well and its actions would then be applied twice.
    void receive(const SessionProjection& p, const Envelopes& batch) {
        // Channels first met in this batch. If a batch holds two actions for a new terminal, the
        // first triggers the snapshot and the second is skipped, since the snapshot shows the
        // effect of both.
        std::set<std::string> fresh;
        for (const auto& e : batch) {
            ++received;
            if (fresh.count(e.channel)) continue;
            Reduced r = Reduced{};
            if (e.channel == p.chat_uri) {
                // The client's clock reads as the host's did.
                r = reduce_chat(chat, e.action, p.chat.modifiedAt);
            } else if (e.channel == p.session_uri) {
                r = reduce_session(session, e.action);
            } else if (parse_terminal_channel(e.channel)) {
                if (!terminals.count(e.channel)) {
                    // Subscribing now: the snapshot already holds the rest of this batch.
                    terminals[e.channel] = *p.terminal_snapshot(e.channel);
                    fresh.insert(e.channel);
                    continue;
                }
                r = reduce_terminal(terminals[e.channel], e.action);
            } else if (parse_changeset_channel(e.channel)) {
                if (!changesets.count(e.channel)) {
                    changesets[e.channel] = *p.changeset_snapshot(e.channel);
                    fresh.insert(e.channel);
                    continue;
                }
                r = reduce_changeset(changesets[e.channel], e.action);
            } else {
                ADD_FAILURE() << "an action on an unknown channel " << e.channel;
            }
            EXPECT_TRUE(r.ok()) << e.channel << " " << testing::text_of(e)
                                << " was accepted by the projection but not by the client";
        }
    }
};

TEST(AhpReplay, WholeTurnsFoldToTheProjectionsState) {
    Session s("auto");
    Client client(s.p);
    auto take = [&](Envelopes batch) { client.receive(s.p, batch); };
    // A failed ASSERT leaves only this lambda, so the test carries on without the refused action's
    // envelopes.
    auto dispatch = [&](std::string_view text, std::uint64_t now) {
        auto outcome = s.p.validate_chat_action(action_of(text), now);
        ASSERT_TRUE(outcome.accepted()) << text << ": " << outcome.rejected.value_or("");
        take(outcome.envelopes);
    };

    // A turn an IDE starts, with thinking, text, a shell command, an edit and a question.
    dispatch(
        R"({"type":"chat/turnStarted","turnId":"c1","message":{"text":"Do it","origin":{"kind":"user"}}})",
        1000);
    // The daemon's commit carries the id of the turn the client already opened. It must not open
    // another: the count of three turns at the end relies on it.
    take(s.feed(wire::event::MessageCommitted{testing::message_of("c1", "user", "Do it", 1000)}));
    take(s.thinking("plan", 1010));
    take(s.thinking(" more", 1020));
    take(s.text("I will", 1030));
    take(s.text(" run ls", 1040));
    take(s.tool_start("sh1", "ls", "bash"));
    take(s.tool_update("sh1", "a\n", 1050));
    take(s.tool_update("sh1", "b\n", 1060));
    // No exit code is passed; the 2 appears only in the last line of the output, after the two
    // chunks already streamed.
    take(s.tool_end("sh1", "failed", {}, std::nullopt, std::string("a\nb\nexited with code 2")));
    take(s.tool_start("ed1", "Edit a", "edit"));
    take(s.tool_update("ed1", "editing", 1070));
    take(s.tool_end("ed1", "completed", {{"a.txt", "x\ny\n", "x\nz\n"}}));
    take(s.approval(
        "req1",
        R"({"toolCall":{"toolCallId":"w1","title":"Write b"},)"
        R"("options":[{"optionId":"o","kind":"allow_once"},{"optionId":"r","kind":"reject_once"}]})"));
    dispatch(
        R"({"type":"chat/toolCallConfirmed","turnId":"c1","toolCallId":"w1","approved":true,"confirmed":"user-action"})",
        1080);
    // The client answered by tool call id w1, whereas the daemon's event names the request, req1.
    take(s.feed(wire::event::ApprovalResolved{"req1", "allow_once"}));
    take(s.tool_end("w1", "completed", {{"b.txt", std::nullopt, "new\n"}}));
    dispatch(
        R"({"type":"chat/pendingMessageSet","kind":"steering","id":"st1","message":{"text":"also","origin":{"kind":"user"}}})",
        1090);
    // Accepting the steering message and announcing it are separate steps, and each may send
    // actions the client has to fold.
    take(s.p.settle_steer("st1", true, std::nullopt));
    take(s.feed(wire::event::SteerAnnounced{"st1"}));
    take(s.feed(wire::event::TurnUsage{wire::TokenUsage{10, 20, 30, 5, {}, {}}}));
    take(s.text("done", 1100));
    take(s.finished("end_turn", 1200));

    // A queued message starts the next turn, which the IDE cancels.
    dispatch(
        R"({"type":"chat/pendingMessageSet","kind":"queued","id":"q1","message":{"text":"next","origin":{"kind":"user"}}})",
        1300);
    // With no turn running, the queued message starts one at once. Its id is read from the
    // projection, not assumed to be q1, because the cancellation must name it.
    const std::string queued = s.p.active_turn->turn_id;
    take(s.text("starting", 1310));
    dispatch(R"({"type":"chat/turnCancelled","turnId":")" + queued + R"("})", 1320);
    // Text and a finish that arrive after the cancellation must leave client and projection in
    // agreement too.
    take(s.text("late", 1330));
    take(s.finished("cancelled", 1340));

    // A turn the daemon starts itself, ending in an error.
    take(s.user("u3", "from the app", 1400));
    take(s.feed(wire::event::Error{"worker crashed"}));
    take(s.finished("error", 1500));

    // Keeps the comparisons below from passing merely because hardly anything was sent.
    EXPECT_GT(client.received, 30u);
    EXPECT_EQ(json::to_text(client.chat), json::to_text(s.p.chat));
    EXPECT_EQ(json::to_text(client.session), json::to_text(s.p.session));
    // Must hold before the loop, where indexing the client's map would quietly create an empty
    // terminal for a missing uri.
    ASSERT_EQ(client.terminals.size(), s.p.terminals.size());
    for (const auto& [uri, terminal] : s.p.terminals) {
        EXPECT_EQ(json::to_text(client.terminals[uri]), json::to_text(terminal)) << uri;
    }
    // Walks the client's own uris, since the projection is asked for changesets one uri at a time.
    for (const auto& [uri, changeset] : client.changesets) {
        EXPECT_EQ(json::to_text(changeset), json::to_text(*s.p.changeset_snapshot(uri))) << uri;
    }
    // The turns are c1, the one started by the queued message and u3; the title still comes from
    // the first.
    EXPECT_EQ(s.p.chat.turns.size(), 3u);
    EXPECT_EQ(s.p.session.title, "Do it");
}

}  // namespace
}  // namespace kavrel::ahp
