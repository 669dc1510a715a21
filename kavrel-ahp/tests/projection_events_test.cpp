// Daemon session events projected as AHP actions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projection_fixture.h"

namespace kavrel::ahp {
namespace {

using testing::Session;
using testing::texts_of;
using testing::types_of;
using V = std::vector<std::string>;

TEST(AhpEventProjection, EachEventKindToItsActions) {
    // Each case gets a new session, so a step that needs a turn starts it itself and discards
    // those envelopes. What the step returns, normally from its last event, is what counts.
    struct Case {
        std::string_view why;
        std::function<Envelopes(Session&)> step;
        V types;
    } cases[] = {
        {"a user message starts a turn and names the session",
         [](Session& s) { return s.user("u1", "Fix the bug"); },
         {"chat/turnStarted", "session/titleChanged", "session/chatUpdated"}},
        {"status changes send nothing",
         [](Session& s) {
             return s.feed(wire::event::SessionStatusChanged{wire::SessionStatus::busy});
         },
         {}},
        {"text without a turn sends nothing", [](Session& s) { return s.text("x"); }, {}},
        {"the first text opens a part, chat state unchanged so no chat entry",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.text("a");
         },
         {"chat/responsePart"}},
        {"side questions send nothing",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.feed(wire::event::BtwDelta{"b", "x"});
         },
         {}},
        {"an error is kept for the turn's end, nothing sent",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.feed(wire::event::Error{"boom"});
         },
         {}},
        {"usage of the turn",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.feed(wire::event::TurnUsage{wire::TokenUsage{1, 2, 3, {}, {}, {}}});
         },
         {"chat/usage"}},
        {"the end of a turn, then the chat entry",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.finished("end_turn");
         },
         {"chat/turnComplete", "session/chatUpdated"}},
        {"a second user message in a turn only retitles, and the title is taken",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.user("u2", "other");
         },
         {}},
        {"a cleared steer, context usage and a finished side question send nothing",
         [](Session& s) {
             (void)s.user("u1", "hi");
             // The envelopes of three events are gathered into one list, so that a single empty
             // expectation covers them all.
             Envelopes out = s.feed(wire::event::SteerCleared{"st", "gone"});
             append(out, s.feed(wire::event::ContextUsageUpdated{wire::ContextUsage{1, 2}}));
             append(out, s.feed(wire::event::BtwDone{"b", "end_turn", std::nullopt}));
             return out;
         },
         {}},
        {"an answer no tool call waits for",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.feed(wire::event::ApprovalResolved{"nobody", "allow"});
         },
         {}},
        {"a committed message of another role",
         [](Session& s) {
             (void)s.user("u1", "hi");
             return s.feed(
                 wire::event::MessageCommitted{testing::message_of("x", "system", "t", 1)});
         },
         {}},
        {"metadata with a changed mode announces the setting",
         [](Session& s) {
             // The event carries the complete metadata, not a change. Starting from a copy of the
             // current one keeps the mode the only difference; a fresh object could differ
             // elsewhere and announce more.
             wire::SessionMeta meta = s.p.meta;
             meta.permission_mode = "auto";
             return s.feed(wire::event::SessionMetaUpdated{meta});
         },
         {"session/configChanged"}},
    };
    for (const auto& c : cases) {
        Session s;
        EXPECT_EQ(types_of(c.step(s)), c.types) << c.why;
    }
}

TEST(AhpEventProjection, OfferedThinkingLevelsJoinTheSettings) {
    Session s;
    wire::SessionMeta meta = s.p.meta;
    // The chosen level becomes a setting because there are levels on offer. The expected action
    // names this setting alone: the permission mode has not changed and is not repeated.
    meta.thinking_levels = {"low", "high"};
    meta.thinking_level = "low";
    EXPECT_EQ(texts_of(s.feed(wire::event::SessionMetaUpdated{meta})),
              V{R"({"type":"session/configChanged","config":{"kavrel.thinkingLevel":"low"}})"});
    // The settings' schema grows together with the value, so a client can find out that the new
    // key exists.
    EXPECT_TRUE(s.p.session.config->schema.find("properties")->find("kavrel.thinkingLevel"));
    EXPECT_TRUE(s.feed(wire::event::SessionMetaUpdated{meta}).empty()) << "nothing differs";
}

TEST(AhpEventProjection, RepeatedSequenceNumbersAreIgnored) {
    Session s;
    (void)s.user("u1", "hi");
    // The envelope is built by hand to reuse the number of the last event. It must be dropped even
    // though its content would open a text part.
    wire::EventEnvelope again{"s1", "e", s.seq, 1000, wire::event::TextDelta{"x"}};
    EXPECT_TRUE(s.p.apply_session_event(again).empty());
    // A gap in the numbers is no reason to reject an event. It is applied and its number becomes
    // the new last one, 10 past the previous.
    wire::EventEnvelope jump{"s1", "e", s.seq + 10, 1000, wire::event::TextDelta{"x"}};
    EXPECT_EQ(types_of(s.p.apply_session_event(jump)), V{"chat/responsePart"});
    EXPECT_EQ(s.p.last_event_seq, s.seq + 10);
}

// Thinking and text parts take their numbers from the same counter, so ids are unique within the
// chat: rs-1 is followed by md-2, not md-1. Changing from thinking to text opens a new part, while
// further text extends the open one.
TEST(AhpEventProjection, PartsShareOneCounter) {
    Session s;
    (void)s.user("u1", "hi");
    EXPECT_EQ(types_of(s.thinking("think")), V{"chat/responsePart"});
    auto text = s.text("a");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(
        testing::text_of(text[0]),
        R"({"type":"chat/responsePart","turnId":"u1","part":{"kind":"markdown","id":"md-2","content":"a"}})");
    EXPECT_EQ(types_of(s.text("b")), V{"chat/delta"});
    EXPECT_EQ(types_of(s.text("c")), V{"chat/delta"});
    EXPECT_EQ(s.p.chat.activeTurn->responseParts[0].id, "rs-1");
    // The deltas are added to the chat state as well as sent, so a client that reads the state
    // later gets "a", "b" and "c" joined.
    EXPECT_EQ(s.p.chat.activeTurn->responseParts[1].content, "abc");
    (void)s.tool_start("t1", "Read");
    // Appending "d" to md-2 would place it before the tool call in the chat, so a new part is
    // opened after the call.
    auto after_tool = s.text("d");
    EXPECT_EQ(types_of(after_tool), V{"chat/responsePart"}) << "a tool call closes the part";
}

TEST(AhpEventProjection, CommittedAssistantTextOnlyWhenNothingStreamed) {
    // Builds the daemon's event for a finished assistant message, which repeats text that may have
    // been streamed already.
    auto committed = [](Session& s, std::string text) {
        return s.feed(
            wire::event::MessageCommitted{testing::message_of("a1", "assistant", text, 1)});
    };
    Session streamed;
    (void)streamed.user("u1", "hi");
    (void)streamed.text("x");
    // Streaming a single piece is enough to drop the committed text, even though "xyz" is longer
    // than the "x" that was sent. Sending it would show the beginning twice.
    EXPECT_TRUE(committed(streamed, "xyz").empty());
    Session quiet;
    (void)quiet.user("u1", "hi");
    // Nothing was streamed in this turn, so the committed message is the one source of its text
    // and is sent whole. An empty one, as below, opens no part.
    EXPECT_EQ(types_of(committed(quiet, "whole")), V{"chat/responsePart"});
    Session empty;
    (void)empty.user("u1", "hi");
    EXPECT_TRUE(committed(empty, "").empty());
}

TEST(AhpEventProjection, TitleRule) {
    struct Case {
        std::string text;
        std::string title;
    } cases[] = {
        {"\n\n  a few words \r\nmore", "a few words"},
        {std::string(81, 'x'), std::string(80, 'x') + "\u2026"},
        {std::string(80, 'y'), std::string(80, 'y')},
        {std::string(79, 'z') + "\u00e9\u00e9", std::string(79, 'z') + "\u00e9\u2026"},
        {" \n\t\n", "New session"},
        {"", "New session"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_session_title(c.text), c.title) << c.text;

    Session s;
    EXPECT_EQ(types_of(s.user("u1", "  \n")), V({"chat/turnStarted", "session/chatUpdated"}))
        << "a blank message leaves the title";
    (void)s.finished("end_turn");
    // The blank first message did not use up the title, so the first message with real text still
    // sets it. After that it is fixed, and "renamed" has no effect.
    EXPECT_EQ(types_of(s.user("u2", "named")),
              V({"chat/turnStarted", "session/titleChanged", "session/chatUpdated"}));
    (void)s.finished("end_turn");
    EXPECT_EQ(types_of(s.user("u3", "renamed")), V({"chat/turnStarted", "session/chatUpdated"}));
    EXPECT_EQ(s.p.session.title, "named");
}

TEST(AhpEventProjection, SuppressionSwallowsTheCancelledTurn) {
    Session s;
    (void)s.user("u1", "hi");
    // Sets the flag without going through a cancel action, which would also have removed the turn.
    // That is why the turn has to be cleared by hand below.
    s.p.suppress_events = true;
    EXPECT_TRUE(s.text("x").empty());
    EXPECT_TRUE(s.feed(wire::event::TurnUsage{}).empty());
    EXPECT_TRUE(s.approval("r1", R"({"toolCall":{"toolCallId":"t"}})").empty());
    // The end of the turn is swallowed like the events before it, but it is also what switches the
    // suppression off. Without that, later turns would stay silent.
    EXPECT_TRUE(s.finished("cancelled").empty());
    EXPECT_FALSE(s.p.suppress_events);
    // The turn is held in two places, the projection's own record and the chat state sent to
    // clients. Both are cleared so that the next message finds an idle session.
    s.p.active_turn.reset();
    s.p.chat.activeTurn.reset();
    EXPECT_EQ(types_of(s.user("u2", "again")).front(), "chat/turnStarted");
}

TEST(AhpEventProjection, TurnEndings) {
    // The turns start at 1000, so an end at 1500 gives 500 ms. An end at 900, before the start,
    // gives 0. If several errors were reported the last one is used, and without one a general
    // text takes its place.
    struct Case {
        std::string reason;
        std::vector<std::string> errors;
        std::uint64_t end_ms;
        std::string action;
    } cases[] = {
        {"error",
         {},
         1500,
         R"({"type":"chat/error","turnId":"u1","duration":500,"part":{"kind":"error","error":{"errorType":"engine_error","message":"The agent stopped with an error."}}})"},
        {"error",
         {"first", "second"},
         1500,
         R"({"type":"chat/error","turnId":"u1","duration":500,"part":{"kind":"error","error":{"errorType":"engine_error","message":"second"}}})"},
        {"end_turn", {}, 900, R"({"type":"chat/turnComplete","turnId":"u1","duration":0})"},
        {"cancelled", {}, 1001, R"({"type":"chat/turnCancelled","turnId":"u1","duration":1})"},
    };
    for (const auto& c : cases) {
        Session s;
        (void)s.user("u1", "hi", 1000);
        // Errors have to arrive before the end of the turn: they are stored without being sent,
        // and the end picks them up.
        for (const auto& e : c.errors) (void)s.feed(wire::event::Error{e});
        auto out = s.finished(c.reason, c.end_ms);
        ASSERT_FALSE(out.empty()) << c.reason;
        // Just the first envelope is compared, since the update of the chat entry follows it.
        EXPECT_EQ(testing::text_of(out[0]), c.action);
        EXPECT_FALSE(s.p.active_turn);
    }
}

TEST(AhpEventProjection, ApprovalDecisionsSelectOptions) {
    // The refusing option comes first, so a decision matched by position and not by kind would
    // pick the wrong one. The third option has no name and the last no id, to show how incomplete
    // options are treated.
    const std::string payload =
        R"({"toolCall":{"toolCallId":"t1","title":"Write x","_meta":{"tolv/toolName":"write"},"rawInput":{"p":1}},)"
        R"("options":[{"optionId":"r","name":"No","kind":"reject_once"},{"optionId":"o","name":"Once","kind":"allow_once"},)"
        R"({"optionId":"a","kind":"allow_always"},{"name":"no id"}]})";
    struct Case {
        std::string decision;
        std::string confirmed;
    } cases[] = {
        {"allow",
         R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t1","approved":true,"confirmed":"user-action","selectedOptionId":"o"})"},
        {"allow_always",
         R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t1","approved":true,"confirmed":"user-action","selectedOptionId":"a"})"},
        {"reject",
         R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t1","approved":false,"reason":"denied","selectedOptionId":"r"})"},
    };
    for (const auto& c : cases) {
        Session s;
        (void)s.user("u1", "hi");
        auto asked = s.approval("req", payload);
        ASSERT_EQ(types_of(asked),
                  V({"chat/toolCallStart", "chat/toolCallReady", "session/chatUpdated"}));
        // The option without an id is dropped, since no answer could refer to it. The one without
        // a name uses its id "a" as label. The raw input is passed on as a string that contains
        // JSON.
        EXPECT_EQ(
            testing::text_of(asked[1]),
            R"({"type":"chat/toolCallReady","turnId":"u1","toolCallId":"t1","invocationMessage":"Write x",)"
            R"("options":[{"id":"r","label":"No","kind":"deny"},{"id":"o","label":"Once","kind":"approve"},)"
            R"({"id":"a","label":"a","kind":"approve"}],"toolInput":"{\"p\":1}"})");
        EXPECT_EQ(s.p.active_turn->tool_calls.at("t1").tool_name, "write");
        // A cancelled question is not a decision. The call keeps waiting, which is why the same
        // "req" can still be resolved below.
        EXPECT_TRUE(s.feed(wire::event::ApprovalResolved{"req", "cancelled"}).empty())
            << "cancelled leaves the call waiting";
        // The daemon reports a decision and not an option, so the option is looked up by kind:
        // "allow" leads to the allow_once option "o".
        auto answered = s.feed(wire::event::ApprovalResolved{"req", c.decision});
        ASSERT_FALSE(answered.empty()) << c.decision;
        EXPECT_EQ(testing::text_of(answered[0]), c.confirmed);
        // A refusal closes the call for good, while an approved one goes on to run and may still
        // report progress.
        EXPECT_EQ(s.p.active_turn->tool_calls.at("t1").confirmation,
                  c.decision == "reject" ? Confirmation::closed : Confirmation::approved);
    }
}

TEST(AhpEventProjection, ApprovalWithoutToolCallIdStartsTheCallOnce) {
    Session s;
    (void)s.user("u1", "hi");
    // The payload names no tool call, so the approval's own id takes that role and a call is
    // started for it.
    auto first = s.approval("req-9", R"({"options":[]})");
    EXPECT_EQ(types_of(first),
              V({"chat/toolCallStart", "chat/toolCallReady", "session/chatUpdated"}));
    EXPECT_TRUE(s.p.active_turn->tool_calls.count("req-9"));
    // The call is already waiting for req-9, so a further question about it neither starts it
    // again nor changes what clients see.
    EXPECT_TRUE(s.approval("req-10", R"({"toolCall":{"toolCallId":"req-9"}})").empty())
        << "a second question for an awaiting call";
}

TEST(AhpEventProjection, UsageCarriesOnlyWhatItHas) {
    Session s;
    (void)s.user("u1", "hi");
    // The total of 11 and the last two counts are set but are not passed on. No model is known
    // yet, so that member is left out instead of being sent empty.
    auto plain = s.feed(wire::event::TurnUsage{wire::TokenUsage{5, 6, 11, {}, 3, 4}});
    EXPECT_EQ(
        texts_of(plain),
        V{R"({"type":"chat/usage","turnId":"u1","usage":{"inputTokens":5,"outputTokens":6}})"});
    s.p.meta.model = "m1";
    // With a cache count of 2 and a current model both members appear. The model comes from the
    // session's metadata, not from the event.
    auto full = s.feed(wire::event::TurnUsage{wire::TokenUsage{5, 6, 11, 2, {}, {}}});
    EXPECT_EQ(
        texts_of(full),
        V{R"({"type":"chat/usage","turnId":"u1","usage":{"inputTokens":5,"outputTokens":6,"cacheReadTokens":2,"model":"m1"}})"});
}

TEST(AhpEventProjection, SteersThisProjectionSubmitted) {
    Session s;
    (void)s.user("u1", "hi");
    // This id was never submitted through this projection, so no client has a pending message to
    // remove and nothing is sent.
    EXPECT_TRUE(s.feed(wire::event::SteerAnnounced{"foreign"}).empty());
    ASSERT_TRUE(
        s.p.validate_chat_action(
               testing::action_of(
                   R"({"type":"chat/pendingMessageSet","kind":"steering","id":"st1","message":{"text":"also","origin":{"kind":"user"}}})"),
               1000)
            .accepted());
    // Being queued changes the flag of the entry to true and nothing that clients can see.
    EXPECT_TRUE(s.feed(wire::event::SteerQueued{"st1", "also"}).empty());
    EXPECT_TRUE(s.p.pending_steering.at("st1"));
    // An announced steer has reached the agent, so it stops being pending: the clients drop it and
    // the projection forgets its id.
    EXPECT_EQ(texts_of(s.feed(wire::event::SteerAnnounced{"st1"})),
              V{R"({"type":"chat/pendingMessageRemoved","kind":"steering","id":"st1"})"})
        << "no chat entry follows";
    EXPECT_FALSE(s.p.pending_steering.count("st1"));
}

}  // namespace
}  // namespace kavrel::ahp
