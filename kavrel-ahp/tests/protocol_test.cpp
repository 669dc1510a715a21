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

// Reads an action for a test. Text that does not convert marks the test as failed, with the
// reader's message, and a default action is returned so that the caller does not read a value that
// is not there.
StateAction action_of(std::string_view text) {
    auto action = action_from_value(parse_json(text));
    EXPECT_TRUE(action) << text << ": " << (action ? "" : action.error());
    return action ? *action : StateAction{};
}

TEST(AhpActions, ReadAndWrittenBackInTheirOrder) {
    // The comparison is on the exact text, so key order counts, and an optional field that was not
    // sent must not appear on the way back. An example is the draftChanged without a draft, which
    // has to stay without one. The negative duration comes back as -5 too: reading does not clamp
    // it, the reducer does when the turn ends.
    const std::string_view cases[] = {
        R"({"type":"chat/turnStarted","turnId":"u1","startedAt":"2023-11-14T22:13:20.123Z","message":{"text":"hi","origin":{"kind":"user"}}})",
        // What a message carries beyond text and origin is kept as sent.
        R"({"type":"chat/turnStarted","turnId":"u1","message":{"text":"hi","origin":{"kind":"user"},"attachments":[{"type":"resource","label":"a","uri":"file:///a"}],"model":{"id":"mock-large","config":{"effort":"high"}},"agent":{"uri":"file:///r.agent.md"},"_meta":{"x":[1]}}})",
        R"({"type":"chat/draftChanged","draft":{"text":"half","origin":{"kind":"user"},"model":{"id":"default"}}})",
        R"({"type":"chat/draftChanged"})",
        R"({"type":"chat/toolCallReady","turnId":"u1","toolCallId":"t","invocationMessage":{"markdown":"**ls**"},"toolInput":{"uri":"file:///in.json","contentType":"application/json"}})",
        R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t","approved":true,"confirmed":"user-action","editedToolInput":"ls -a"})",
        R"({"type":"chat/turnComplete","turnId":"u1","duration":-5})",
        R"({"type":"session/ready"})",
        R"({"type":"terminal/resized","cols":80,"rows":24})",
        R"({"type":"terminal/commandFinished","commandId":"c1","exitCode":-1,"durationMs":5})",
        R"({"type":"terminal/commandFinished","commandId":"c1"})",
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
    // The second member only names the case in the output of a failing test. It is not the error
    // text expected from the reader.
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
        {R"({"type":"chat/turnStarted","turnId":"u1","message":{"text":"x","origin":{"kind":"user"},"model":7}})",
         "a model is a selection object"},
        {R"({"type":"chat/draftChanged","draft":"typing"})", "a draft is a message"},
    };
    for (const auto& c : cases) {
        auto action = action_from_value(parse_json(c.text));
        EXPECT_FALSE(action) << c.why;
        // EXPECT_FALSE does not stop the test, so the error is read only when there is one. Its
        // wording is left open; it just may not be empty.
        if (!action) {
            EXPECT_FALSE(action.error().empty()) << c.why;
        }
    }
}

TEST(AhpActions, EnvelopeCarriesOriginAndRejectionOnlyWhenSet) {
    // The members are given by position: channel, action, serverSeq 7, and then origin and
    // rejectionReason, both unset. The first golden text must therefore end after serverSeq.
    ActionEnvelope envelope{"ahp-chat:/s",
                            action_of(R"({"type":"session/titleChanged","title":"d"})"), 7,
                            std::nullopt, std::nullopt};
    testing::expect_golden(
        envelope,
        R"({"channel":"ahp-chat:/s","action":{"type":"session/titleChanged","title":"d"},"serverSeq":7})");
    // The same envelope with both optional members set. They are written after serverSeq, the
    // origin as clientId and clientSeq.
    envelope.origin = ActionOrigin{"c1", 3};
    envelope.rejectionReason = "no";
    testing::expect_golden(
        envelope,
        R"({"channel":"ahp-chat:/s","action":{"type":"session/titleChanged","title":"d"},"serverSeq":7,"origin":{"clientId":"c1","clientSeq":3},"rejectionReason":"no"})");
}

// A chat with no turn, no queue and its status left at the default, which the tests below count on
// being idle. Each test makes its own, so no state passes between them.
ChatState idle_chat() {
    ChatState chat;
    chat.resource = "ahp-chat:/s";
    chat.title = "Chat";
    chat.origin = ChatOrigin{"user"};
    chat.provider = "kavrel";
    return chat;
}

// The time handed to the reducer where a test does not look at it. Tests about modifiedAt pass
// short marks such as "T1" instead, since the value is stored as given.
constexpr std::string_view kNow = "1970-01-01T00:00:09.000Z";

// Opens turn "u1", the id the actions below refer to. It returns void because ASSERT_TRUE leaves
// by a plain return; on failure it ends this function and not the calling test.
void start_turn(ChatState& chat) {
    ASSERT_TRUE(
        reduce_chat(
            chat,
            action_of(
                R"({"type":"chat/turnStarted","turnId":"u1","message":{"text":"x","origin":{"kind":"user"}}})"),
            kNow)
            .ok());
}

// Expects a refused result and does not check for it, so a caller that is not sure has to test
// ok() first.
Refusal::Kind refusal_of(const Reduced& r) {
    return r.error().kind;
}

TEST(AhpReducers, ChatRefusesWhatDoesNotFitAndLeavesTheState) {
    // There are two kinds of refusal here. not_this_kind means the action belongs to another
    // state, such as a session or terminal action given to a chat, whether or not a turn runs.
    // not_applicable means a chat action that finds nothing to act on, or a turn already in the
    // way. with_turn says whether "u1" is opened first.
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
        {R"({"type":"chat/pendingMessageRemoved","kind":"steering","id":"q"})", false,
         Refusal::Kind::not_applicable, "no such steering message"},
        {R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t","approved":true,"confirmed":"user-action"})",
         true, Refusal::Kind::not_applicable, "no question open"},
    };
    for (const auto& c : cases) {
        ChatState chat = idle_chat();
        if (c.with_turn) {
            start_turn(chat);
        }
        // The copy is compared as a whole afterwards, so a refused action may not even move
        // modifiedAt, although a time is passed in.
        ChatState before = chat;
        auto reduced = reduce_chat(chat, action_of(c.action), kNow);
        // Has to be an ASSERT: the next line reads the error, which an accepted action does not
        // have.
        ASSERT_FALSE(reduced.ok()) << c.why;
        EXPECT_EQ(refusal_of(reduced), c.kind) << c.why;
        EXPECT_EQ(chat, before) << c.why;
    }
}

TEST(AhpReducers, ChatFoldsATurnWithAToolQuestion) {
    ChatState chat = idle_chat();
    // The order matters: the delta needs the part "md-1" to exist, and the ready action needs the
    // started call. The last action has no confirmed value and an empty list of options, and it
    // still opens a question.
    const std::string_view actions[] = {
        R"({"type":"chat/turnStarted","turnId":"u1","startedAt":"T0","message":{"text":"x","origin":{"kind":"user"}}})",
        R"({"type":"chat/responsePart","turnId":"u1","part":{"kind":"markdown","id":"md-1","content":"a"}})",
        R"({"type":"chat/delta","turnId":"u1","partId":"md-1","content":"b"})",
        R"({"type":"chat/toolCallStart","turnId":"u1","toolCallId":"t","toolName":"edit","displayName":"Edit"})",
        R"({"type":"chat/toolCallReady","turnId":"u1","toolCallId":"t","invocationMessage":"Edit","options":[]})",
    };
    for (auto a : actions) ASSERT_TRUE(reduce_chat(chat, action_of(a), "T1").ok()) << a;
    // The open question lifts the whole chat to input_needed, so a client can tell from the status
    // alone that an answer is due.
    EXPECT_EQ(chat.status, status::input_needed);
    // The delta was added to the part it names, "a" + "b", instead of making a new one. The tool
    // call then takes the next place in the list, index 1.
    EXPECT_EQ(chat.activeTurn->responseParts[0].content, "ab");
    EXPECT_EQ(chat.activeTurn->responseParts[1].kind, "toolCall");
    EXPECT_EQ(chat.activeTurn->responseParts[1].toolCall->status, "pending-confirmation");
    EXPECT_EQ(chat.modifiedAt, "T1") << "a turn's start stamps the chat";

    // The answer is applied at "T2". It closes the question and returns the chat to in_progress,
    // and modifiedAt must still read "T1" afterwards.
    ASSERT_TRUE(
        reduce_chat(
            chat,
            action_of(
                R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t","approved":true,"confirmed":"user-action"})"),
            "T2")
            .ok());
    EXPECT_EQ(chat.status, status::in_progress);
    EXPECT_EQ(chat.modifiedAt, "T1") << "only a turn's start and end stamp it";
    ASSERT_TRUE(reduce_chat(chat,
                            action_of(R"({"type":"chat/turnComplete","turnId":"u1","duration":4})"),
                            "T3")
                    .ok());
    EXPECT_EQ(chat.modifiedAt, "T3");
    // Ending moves the turn from activeTurn to the list of turns, so it is held in one place at a
    // time. The next turn can start only once activeTurn is empty.
    EXPECT_FALSE(chat.activeTurn);
    ASSERT_EQ(chat.turns.size(), 1u);
    EXPECT_EQ(chat.turns[0].state, "complete");
    EXPECT_EQ(chat.turns[0].duration, 4u);
    EXPECT_EQ(chat.status, status::idle);
}

// The status packs a run state and flags into one number. Changing the run state has to keep the
// flags that do not depend on it.
TEST(AhpReducers, ReadFlagLivesAboveTheRunStateAndANewTurnClearsIt) {
    ChatState chat = idle_chat();
    chat.status |= status::archived;
    ASSERT_TRUE(
        reduce_chat(chat, action_of(R"({"type":"chat/isReadChanged","isRead":true})"), kNow).ok());
    // 1 is the idle state, 32 the read flag and 64 the archived flag, together 97. Setting the
    // read flag left the other two as they were.
    EXPECT_EQ(chat.status, 1u | 32u | 64u);
    start_turn(chat);
    // The start swaps idle (1) for running (8) and drops the read flag (32), as there is something
    // new to read. The archived flag stays, so 97 becomes 72.
    EXPECT_EQ(chat.status, 8u | 64u);
}

TEST(AhpReducers, QueuedMessagesReorderNamedFirstOthersAfterUnknownIdsPassedOver) {
    // Entries "a" and "c" carry no kind and "b" does, so the reordering is also shown to work on
    // ids alone.
    const std::string_view queue =
        R"([{"id":"a","message":{"text":"A","origin":{"kind":"user"}}},)"
        R"({"id":"b","kind":"queued","message":{"text":"B","origin":{"kind":"user"}}},)"
        R"({"id":"c","message":{"text":"C","origin":{"kind":"user"}}}])";
    struct Case {
        std::string_view order;
        std::string_view ids;
    } cases[] = {
        {R"(["c","a","b"])", "c a b"}, {R"(["c"])", "c a b"}, {R"(["b","zz","a"])", "b a c"},
        {R"(["b","b"])", "b a c"},     {R"([])", "a b c"},
    };
    // Example for the order ["b","zz","a"]: b comes first, zz matches nothing and is passed over,
    // a follows, and c, which was not named, goes last, giving "b a c". A repeated id counts once,
    // so ["b","b"] puts b first and leaves a and c in their old order. No message is lost or
    // doubled.
    for (const auto& c : cases) {
        ChatState chat = idle_chat();
        chat.queuedMessages = *json::from_value<std::vector<PendingMessage>>(parse_json(queue));
        ASSERT_TRUE(
            reduce_chat(
                chat,
                action_of(std::string(R"({"type":"chat/queuedMessagesReordered","order":)") +
                          std::string(c.order) + "}"),
                kNow)
                .ok())
            << c.order;
        std::string ids;
        for (const auto& m : *chat.queuedMessages) ids += (ids.empty() ? "" : " ") + m.id;
        EXPECT_EQ(ids, c.ids) << c.order;
    }
    // Without a queue the action is accepted and changes nothing; in particular it must not leave
    // an empty queue behind.
    ChatState empty = idle_chat();
    EXPECT_TRUE(reduce_chat(empty,
                            action_of(R"({"type":"chat/queuedMessagesReordered","order":["a"]})"),
                            kNow)
                    .ok());
    EXPECT_FALSE(empty.queuedMessages);
}

// A message in the queue may come without a kind. Its place in queuedMessages decides what it is,
// so it can be removed as "queued" and not as "steering".
TEST(AhpReducers, AQueuedEntryWithoutKindIsRemovedAsQueued) {
    ChatState chat = idle_chat();
    chat.queuedMessages = *json::from_value<std::vector<PendingMessage>>(
        parse_json(R"([{"id":"a","message":{"text":"A","origin":{"kind":"user"}}}])"));
    // The id exists, but in the queue and not among the steering messages, so this removal is
    // refused and the entry is still there for the next one.
    EXPECT_FALSE(
        reduce_chat(
            chat, action_of(R"({"type":"chat/pendingMessageRemoved","kind":"steering","id":"a"})"),
            kNow)
            .ok());
    ASSERT_TRUE(
        reduce_chat(chat,
                    action_of(R"({"type":"chat/pendingMessageRemoved","kind":"queued","id":"a"})"),
                    kNow)
            .ok());
    // The optional itself is reset when the last entry goes. An empty list left in its place would
    // be a different state from a chat that had no queue.
    EXPECT_FALSE(chat.queuedMessages) << "an emptied queue is left out";
}

// The three ways a turn can end share the same clean-up: the duration is bounded below by 0, open
// tool calls are closed and the chat is stamped with the time of the end.
TEST(AhpReducers, TurnEndsClampANegativeDurationAndSkipOpenToolCalls) {
    const std::string_view ends[] = {
        R"({"type":"chat/turnComplete","turnId":"u1","duration":-1000})",
        R"({"type":"chat/turnCancelled","turnId":"u1","duration":-1})",
        R"({"type":"chat/error","turnId":"u1","duration":-7,"part":{"kind":"error","error":{"errorType":"engine_error","message":"m"}}})",
    };
    for (auto end : ends) {
        ChatState chat = idle_chat();
        start_turn(chat);
        ASSERT_TRUE(
            reduce_chat(
                chat,
                action_of(
                    R"({"type":"chat/toolCallStart","turnId":"u1","toolCallId":"t","toolName":"bash","displayName":"ls"})"),
                kNow)
                .ok());
        ASSERT_TRUE(reduce_chat(chat, action_of(end), "T5").ok()) << end;
        ASSERT_EQ(chat.turns.size(), 1u) << end;
        // The stored duration is compared as an unsigned number, so a negative one has to become 0
        // first; -1 taken over as it is would turn into a huge value.
        EXPECT_EQ(chat.turns[0].duration, 0u) << end;
        EXPECT_EQ(chat.modifiedAt, "T5") << end;
        // The call was started and never made ready or completed. It is the turn's first part,
        // hence index 0, and it ends as cancelled with reason "skipped" even when the turn itself
        // completed normally.
        const ToolCallState& call = *chat.turns[0].responseParts[0].toolCall;
        EXPECT_EQ(call.status, "cancelled") << end;
        EXPECT_EQ(call.reason, "skipped") << end;
    }
}

// The running state is the condition for taking data: the same kind of action is accepted before
// the exit and refused after it.
TEST(AhpReducers, TerminalTakesDataWhileRunningOnly) {
    TerminalState terminal;
    terminal.lifecycle = TerminalLifecycle{"running", std::nullopt};
    ASSERT_TRUE(
        reduce_terminal(terminal, action_of(R"({"type":"terminal/data","data":"a"})")).ok());
    ASSERT_TRUE(
        reduce_terminal(terminal, action_of(R"({"type":"terminal/data","data":"b"})")).ok());
    // Data that follows unclassified data is added to the same part, so many small chunks do not
    // become many parts.
    ASSERT_EQ(terminal.content.size(), 1u);
    EXPECT_EQ(terminal.content[0].type, "unclassified");
    EXPECT_EQ(terminal.content[0].value, "ab");
    // Input is refused although the terminal is running, so the cause is the action and not the
    // lifecycle.
    EXPECT_EQ(
        refusal_of(reduce_terminal(terminal, action_of(R"({"type":"terminal/input","data":"x"})"))),
        Refusal::Kind::not_applicable);
    ASSERT_TRUE(
        reduce_terminal(terminal, action_of(R"({"type":"terminal/exited","exitCode":2})")).ok());
    EXPECT_EQ(terminal.lifecycle, (TerminalLifecycle{"exited", 2}));
    // After the exit the content is final. Late data is refused as not applicable, which tells the
    // caller that the action was known but came too late.
    EXPECT_EQ(
        refusal_of(reduce_terminal(terminal, action_of(R"({"type":"terminal/data","data":"c"})"))),
        Refusal::Kind::not_applicable);
}

// As the protocol's reducer does: a command part ends with its own finish, and the terminal's
// exit leaves it as it stands.
TEST(AhpReducers, ACommandPartEndsWithItsOwnFinishOnly) {
    // The part is built by hand as it stands while a command runs: it has output and a start time,
    // and no exit code or duration yet.
    TerminalContentPart command;
    command.type = "command";
    command.commandId = "c1";
    command.commandLine = "make";
    command.output = "ok\n";
    command.timestamp = 1000;
    command.isComplete = false;
    TerminalState terminal;
    terminal.lifecycle = TerminalLifecycle{"running", std::nullopt};
    terminal.content = {command};

    // The exit is tried on a copy, since the checks further down need the terminal still running
    // with its command unfinished.
    TerminalState exiting = terminal;
    ASSERT_TRUE(
        reduce_terminal(exiting, action_of(R"({"type":"terminal/exited","exitCode":2})")).ok());
    // The exit code 2 belongs to the terminal. The command part stays with isComplete false, so
    // whoever ends a terminal has to send the command's finish as well, or the part is left open.
    EXPECT_EQ(exiting.content, terminal.content);

    // The finish is matched by commandId. "c2" names no part, so it is refused rather than applied
    // to the one command that is open.
    EXPECT_EQ(refusal_of(reduce_terminal(
                  terminal, action_of(R"({"type":"terminal/commandFinished","commandId":"c2"})"))),
              Refusal::Kind::not_applicable)
        << "another command";
    // The finish sets isComplete and takes over the exit code and duration as sent. The duration
    // is not worked out from the timestamp, which is 1000 here against a duration of 7.
    ASSERT_TRUE(
        reduce_terminal(terminal, action_of(R"({"type":"terminal/commandFinished",)"
                                            R"("commandId":"c1","exitCode":0,"durationMs":7})"))
            .ok());
    EXPECT_EQ(json::to_text(terminal.content),
              R"([{"type":"command","commandId":"c1","commandLine":"make","output":"ok\n",)"
              R"("timestamp":1000,"isComplete":true,"exitCode":0,"durationMs":7}])");
    // Matching the id is not enough, the part must also be unfinished. Without that, this second
    // finish, which has no exit code, could wipe the 0 stored before.
    EXPECT_EQ(refusal_of(reduce_terminal(
                  terminal, action_of(R"({"type":"terminal/commandFinished","commandId":"c1"})"))),
              Refusal::Kind::not_applicable)
        << "a command that already finished";
}

TEST(AhpReducers, SessionMergesSettingsAndKeepsOneEntryPerClient) {
    SessionState session;
    // The first value describes the settings and the second holds them. The change below touches
    // the second.
    session.config = SessionConfig{parse_json(R"({"type":"object"})"),
                                   parse_json(R"({"kavrel.permissionMode":"ask"})")};
    ASSERT_TRUE(
        reduce_session(
            session,
            action_of(
                R"({"type":"session/configChanged","config":{"kavrel.thinkingLevel":"high"}})"))
            .ok());
    // A change names just the settings that differ. The permission mode was not mentioned and must
    // survive, with the new key placed after it.
    EXPECT_EQ(json::to_text(session.config->values),
              R"({"kavrel.permissionMode":"ask","kavrel.thinkingLevel":"high"})");
    ASSERT_TRUE(
        reduce_session(
            session,
            action_of(R"({"type":"session/activeClientSet","activeClient":{"clientId":"c"}})"))
            .ok());
    // The same clientId is set again, now with a display name. It replaces the entry from before
    // instead of adding one, so the size stays 1 and a single removal is enough.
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
    // The first removal took the client's one entry, so a repeat finds nothing and is refused. A
    // duplicate entry left behind would make this second removal succeed.
    EXPECT_EQ(refusal_of(reduce_session(
                  session, action_of(R"({"type":"session/activeClientRemoved","clientId":"c"})"))),
              Refusal::Kind::not_applicable);
    // The session has no chat with this address. The action is refused even though its changes are
    // empty and would have altered nothing.
    EXPECT_EQ(
        refusal_of(reduce_session(
            session,
            action_of(R"({"type":"session/chatUpdated","chat":"ahp-chat:/x","changes":{}})"))),
        Refusal::Kind::not_applicable);
}

}  // namespace
}  // namespace kavrel::ahp
