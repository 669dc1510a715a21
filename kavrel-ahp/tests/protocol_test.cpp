// The IDE protocol module: actions read from and written to JSON, and the reducers' three
// refusals.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/actions.h"
#include "protocol/reducers.h"
#include "support/golden.h"

namespace kavrel::ahp {
namespace {

using testing::parse_json;

StateAction action_of(std::string_view text) {
    auto action = action_from_value(parse_json(text));
    EXPECT_TRUE(action) << text << ": " << (action ? "" : action.error());
    return action ? *action : StateAction{};
}

TEST(AhpActions, ReadAndWrittenBackInTheirOrder) {
    const std::string_view cases[] = {
        R"({"type":"chat/turnStarted","turnId":"u1","startedAt":"2023-11-14T22:13:20.123Z","message":{"text":"hi","origin":{"kind":"user"}}})",
        R"({"type":"chat/responsePart","turnId":"u1","part":{"kind":"reasoning","id":"rs-1","content":"x","startedAt":"1970-01-01T00:00:00.000Z"}})",
        R"({"type":"chat/toolCallStart","turnId":"u1","toolCallId":"t","toolName":"bash","displayName":"ls","intention":"ls","_meta":{"toolKind":"terminal"}})",
        R"({"type":"chat/toolCallReady","turnId":"u1","toolCallId":"t","invocationMessage":"ls","options":[{"id":"a","label":"Allow","kind":"approve"}],"toolInput":"{}"})",
        R"({"type":"chat/toolCallReady","turnId":"u1","toolCallId":"t","invocationMessage":"ls","confirmed":"setting"})",
        R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t","approved":false,"reason":"denied","selectedOptionId":"r"})",
        R"({"type":"chat/error","turnId":"u1","duration":5,"part":{"error":{"errorType":"engine_error","message":"m"}}})",
        R"({"type":"chat/pendingMessageSet","kind":"steering","id":"s1","message":{"text":"t","origin":{"kind":"user"}}})",
        R"({"type":"session/chatUpdated","chat":"ahp-chat:/s","changes":{"status":2,"modifiedAt":"x"}})",
        R"({"type":"terminal/exited","exitCode":-1})",
        R"({"type":"changeset/fileRemoved","fileId":"file:///a"})",
        R"({"type":"root/activeSessionsChanged","activeSessions":3})",
    };
    for (auto text : cases) {
        StateAction action = action_of(text);
        EXPECT_EQ(json::to_text(action_to_value(action)), text);
    }
}

TEST(AhpActions, ConversionFailsWithTheReadersMessage) {
    struct Case {
        std::string_view text;
        std::string_view why;
    } cases[] = {
        {R"({"type":"chat/unknown"})", "no such action"},
        {R"({"turnId":"u1"})", "no type"},
        {R"({"type":"chat/turnStarted","message":{"text":"x","origin":{"kind":"user"}}})",
         "turnId missing"},
        {R"({"type":"chat/pendingMessageSet","kind":"later","id":"a","message":{"text":"x","origin":{"kind":"user"}}})",
         "kind outside steering and queued"},
        {R"([1,2])", "an array is not an action object"},
    };
    for (const auto& c : cases) {
        auto action = action_from_value(parse_json(c.text));
        EXPECT_FALSE(action) << c.why;
        if (!action) {
            EXPECT_FALSE(action.error().empty()) << c.why;
        }
    }
}

TEST(AhpActions, EnvelopeCarriesOriginAndRejectionOnlyWhenSet) {
    ActionEnvelope envelope{"ahp-chat:/s", action_of(R"({"type":"chat/draftChanged","draft":"d"})"),
                            7, std::nullopt, std::nullopt};
    testing::expect_golden(
        envelope,
        R"({"channel":"ahp-chat:/s","action":{"type":"chat/draftChanged","draft":"d"},"serverSeq":7})");
    envelope.origin = ActionOrigin{"c1", 3};
    envelope.rejectionReason = "no";
    testing::expect_golden(
        envelope,
        R"({"channel":"ahp-chat:/s","action":{"type":"chat/draftChanged","draft":"d"},"serverSeq":7,"origin":{"clientId":"c1","clientSeq":3},"rejectionReason":"no"})");
}

ChatState idle_chat() {
    ChatState chat;
    chat.resource = "ahp-chat:/s";
    chat.title = "Chat";
    chat.origin.kind = "user";
    chat.provider = "kavrel";
    return chat;
}

void start_turn(ChatState& chat) {
    ASSERT_TRUE(
        reduce_chat(
            chat,
            action_of(
                R"({"type":"chat/turnStarted","turnId":"u1","message":{"text":"x","origin":{"kind":"user"}}})"))
            .ok());
}

Refusal::Kind refusal_of(const Reduced& r) {
    return r.error().kind;
}

TEST(AhpReducers, ChatRefusesWhatDoesNotFitAndLeavesTheState) {
    struct Case {
        std::string_view action;
        bool with_turn;
        Refusal::Kind kind;
        std::string_view why;
    } cases[] = {
        {R"({"type":"session/titleChanged","title":"x"})", false, Refusal::Kind::not_this_kind,
         "a session action"},
        {R"({"type":"terminal/data","data":"x"})", true, Refusal::Kind::not_this_kind,
         "a terminal action"},
        {R"({"type":"chat/delta","turnId":"u1","partId":"md-1","content":"x"})", false,
         Refusal::Kind::not_applicable, "no turn"},
        {R"({"type":"chat/delta","turnId":"u1","partId":"md-9","content":"x"})", true,
         Refusal::Kind::not_applicable, "no such part"},
        {R"({"type":"chat/turnStarted","turnId":"u2","message":{"text":"x","origin":{"kind":"user"}}})",
         true, Refusal::Kind::not_applicable, "a turn runs already"},
        {R"({"type":"chat/turnComplete","turnId":"other"})", true, Refusal::Kind::not_applicable,
         "another turn"},
        {R"({"type":"chat/toolCallComplete","turnId":"u1","toolCallId":"t","result":{"success":true,"pastTenseMessage":"x"}})",
         true, Refusal::Kind::not_applicable, "unknown tool call"},
        {R"({"type":"chat/pendingMessageRemoved","kind":"queued","id":"q"})", false,
         Refusal::Kind::not_applicable, "nothing queued"},
        {R"({"type":"chat/queuedMessagesReordered","order":["a"]})", false, Refusal::Kind::invalid,
         "names a message that is not queued"},
    };
    for (const auto& c : cases) {
        ChatState chat = idle_chat();
        if (c.with_turn) {
            start_turn(chat);
        }
        ChatState before = chat;
        auto reduced = reduce_chat(chat, action_of(c.action));
        ASSERT_FALSE(reduced.ok()) << c.why;
        EXPECT_EQ(refusal_of(reduced), c.kind) << c.why;
        EXPECT_EQ(chat, before) << c.why;
    }
}

TEST(AhpReducers, ChatFoldsATurnWithAToolQuestion) {
    ChatState chat = idle_chat();
    const std::string_view actions[] = {
        R"({"type":"chat/turnStarted","turnId":"u1","startedAt":"T0","message":{"text":"x","origin":{"kind":"user"}}})",
        R"({"type":"chat/responsePart","turnId":"u1","part":{"kind":"markdown","id":"md-1","content":"a"}})",
        R"({"type":"chat/delta","turnId":"u1","partId":"md-1","content":"b"})",
        R"({"type":"chat/toolCallStart","turnId":"u1","toolCallId":"t","toolName":"edit","displayName":"Edit"})",
        R"({"type":"chat/toolCallReady","turnId":"u1","toolCallId":"t","invocationMessage":"Edit","options":[]})",
    };
    for (auto a : actions) ASSERT_TRUE(reduce_chat(chat, action_of(a)).ok()) << a;
    EXPECT_EQ(chat.status & status::run_mask, status::input_needed);
    EXPECT_EQ(chat.activeTurn->responseParts[0].content, "ab");
    EXPECT_EQ(chat.modifiedAt, "T0");

    ASSERT_TRUE(
        reduce_chat(
            chat,
            action_of(
                R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t","approved":true,"confirmed":"user-action"})"))
            .ok());
    EXPECT_EQ(chat.status & status::run_mask, status::in_progress);
    ASSERT_TRUE(
        reduce_chat(chat, action_of(R"({"type":"chat/turnComplete","turnId":"u1","duration":4})"))
            .ok());
    EXPECT_FALSE(chat.activeTurn);
    ASSERT_EQ(chat.turns.size(), 1u);
    EXPECT_EQ(chat.turns[0].state, "complete");
    EXPECT_EQ(chat.turns[0].duration, 4u);
    EXPECT_EQ(chat.status, status::idle);
}

TEST(AhpReducers, ReadFlagLivesAboveTheRunState) {
    ChatState chat = idle_chat();
    ASSERT_TRUE(
        reduce_chat(chat, action_of(R"({"type":"chat/isReadChanged","isRead":true})")).ok());
    EXPECT_EQ(chat.status, status::idle | status::read);
    start_turn(chat);
    EXPECT_EQ(chat.status, status::in_progress | status::read);
}

TEST(AhpReducers, TerminalTakesDataWhileRunningOnly) {
    TerminalState terminal;
    terminal.lifecycle.status = "running";
    ASSERT_TRUE(
        reduce_terminal(terminal, action_of(R"({"type":"terminal/data","data":"a"})")).ok());
    ASSERT_TRUE(
        reduce_terminal(terminal, action_of(R"({"type":"terminal/data","data":"b"})")).ok());
    ASSERT_EQ(terminal.content.size(), 1u);
    EXPECT_EQ(terminal.content[0].text, "ab");
    EXPECT_EQ(
        refusal_of(reduce_terminal(terminal, action_of(R"({"type":"terminal/input","data":"x"})"))),
        Refusal::Kind::not_applicable);
    ASSERT_TRUE(
        reduce_terminal(terminal, action_of(R"({"type":"terminal/exited","exitCode":2})")).ok());
    EXPECT_EQ(terminal.lifecycle, (TerminalLifecycle{"exited", 2}));
    EXPECT_EQ(
        refusal_of(reduce_terminal(terminal, action_of(R"({"type":"terminal/data","data":"c"})"))),
        Refusal::Kind::not_applicable);
}

TEST(AhpReducers, SessionMergesSettingsAndKeepsOneEntryPerClient) {
    SessionState session;
    session.config = SessionConfig{parse_json(R"({"type":"object"})"),
                                   parse_json(R"({"kavrel.permissionMode":"ask"})")};
    ASSERT_TRUE(
        reduce_session(
            session,
            action_of(
                R"({"type":"session/configChanged","config":{"kavrel.thinkingLevel":"high"}})"))
            .ok());
    EXPECT_EQ(json::to_text(session.config->values),
              R"({"kavrel.permissionMode":"ask","kavrel.thinkingLevel":"high"})");
    ASSERT_TRUE(
        reduce_session(
            session,
            action_of(R"({"type":"session/activeClientSet","activeClient":{"clientId":"c"}})"))
            .ok());
    ASSERT_TRUE(
        reduce_session(
            session,
            action_of(
                R"({"type":"session/activeClientSet","activeClient":{"clientId":"c","displayName":"C"}})"))
            .ok());
    EXPECT_EQ(session.activeClients.size(), 1u);
    ASSERT_TRUE(reduce_session(
                    session, action_of(R"({"type":"session/activeClientRemoved","clientId":"c"})"))
                    .ok());
    EXPECT_EQ(refusal_of(reduce_session(
                  session, action_of(R"({"type":"session/activeClientRemoved","clientId":"c"})"))),
              Refusal::Kind::not_applicable);
    EXPECT_EQ(
        refusal_of(reduce_session(
            session,
            action_of(R"({"type":"session/chatUpdated","chat":"ahp-chat:/x","changes":{}})"))),
        Refusal::Kind::not_applicable);
}

}  // namespace
}  // namespace kavrel::ahp
