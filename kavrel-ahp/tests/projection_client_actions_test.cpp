// Actions IDE clients dispatch, and the turn operations the endpoint runs on a projection.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "projection_fixture.h"

namespace kavrel::ahp {
namespace {

using testing::action_of;
using testing::Session;
using testing::texts_of;
using testing::types_of;
using V = std::vector<std::string>;

// Selects the validate method that the rejection table calls. The changeset case goes through
// terminal as well, since validate_terminal_action takes the target channel as text.
enum class Channel { chat, session, terminal };

// An idle session whose agent offers two models.
Session idle() {
    // m1 is the current model and m2 merely on offer. Tests rely on the difference: a turn that
    // names m1 needs no switch, one that names m2 does.
    Session s;
    s.p.meta.models = {{"m1", "One"}, {"m2", "Two"}};
    s.p.meta.model = "m1";
    return s;
}

// A running turn u1 whose tool call t1 asks with the given options.
Session asking(std::string options) {
    // The options are a JSON array spliced into the approval's payload. The approval has the id
    // "req", which is what an answer to the daemon must carry, while clients refer to the call as
    // t1.
    Session s = idle();
    (void)s.user("u1", "hi");
    (void)s.approval("req", R"({"toolCall":{"toolCallId":"t1"},"options":)" + options + "}");
    return s;
}

std::string turn_started(std::string extra = "") {
    // The message object is still open where extra is inserted, so its members land inside the
    // message and must bring their own leading comma. The two closing braces end the message and
    // the action.
    return R"({"type":"chat/turnStarted","turnId":"c1","message":{"text":"go","origin":{"kind":"user"})" +
           extra + "}}";
}

std::string confirmed(std::string members) {
    // Here the comma comes before the inserted text, so members must not be empty and must not
    // start with a comma.
    return R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t1",)" + members + "}";
}

std::string pending(std::string kind, std::string id, std::string text = "more",
                    std::string origin = "user") {
    // The arguments go into the JSON unescaped, so a text with quotes or line breaks would have to
    // be passed already escaped.
    return R"({"type":"chat/pendingMessageSet","kind":")" + kind + R"(","id":")" + id +
           R"(","message":{"text":")" + text + R"(","origin":{"kind":")" + origin + R"("}}})";
}

// One option to approve and one to refuse, with ids unlike their kinds, so a test can tell whether
// an answer carries the id or the kind.
const std::string kAllowReject =
    R"([{"optionId":"o","kind":"allow_once"},{"optionId":"r","kind":"reject_once"}])";

std::string state_of(const SessionProjection& p) {
    // A snapshot for comparing before and after. Chat and session count with their full JSON, but
    // an active turn counts by its presence and pending steers by their number. A new field that
    // validation could touch has to be added here to be covered.
    return json::to_text(p.chat) + json::to_text(p.session) +
           std::to_string(p.active_turn.has_value()) + std::to_string(p.pending_steering.size()) +
           std::to_string(p.suppress_events) + std::to_string(p.modified_at_ms) +
           std::to_string(p.part_counter);
}

// A refusal must have no side effects: the client gets the exact text, no envelopes go out and the
// projection stays as it was. The setups satisfy the conditions other than the one being tested,
// so that no other refusal comes first.
TEST(AhpClientActions, EveryRejectionTextLeavesTheProjectionAsItWas) {
    struct Case {
        std::string_view reason;
        std::function<Session()> setup;
        Channel channel;
        std::string action;
        // Needed for the terminal channel alone; the chat and session methods take no target.
        std::string target = "";
    } cases[] = {
        {"The previous turn is still stopping",
         [] {
             Session s = idle();
             // A cancelled turn leaves this flag set until the daemon reports the turn's end.
             // Setting it by hand gives that state without an active turn.
             s.p.suppress_events = true;
             return s;
         },
         Channel::chat, turn_started()},
        {"A turn is already active",
         [] {
             Session s = idle();
             // The active turn has another id than the c1 being started, so the refusal comes from
             // there being a turn at all and not from a repeated id.
             s.p.active_turn = ActiveTurn{"gone", {}, {}, {}, {}, 0, false};
             return s;
         },
         Channel::chat, turn_started()},
        {"turnId must be a non-empty string", idle, Channel::chat,
         R"({"type":"chat/turnStarted","turnId":"","message":{"text":"go","origin":{"kind":"user"}}})"},
        {"Only user messages may start a turn", idle, Channel::chat,
         R"({"type":"chat/turnStarted","turnId":"c1","message":{"text":"go","origin":{"kind":"agent"}}})"},
        {"message.text must not be empty", idle, Channel::chat,
         R"({"type":"chat/turnStarted","turnId":"c1","message":{"text":" \n\t","origin":{"kind":"user"}}})"},
        {"The agent does not offer this model", idle, Channel::chat,
         turn_started(R"(,"model":{"id":"m9"})")},
        {"Turn is not active", idle, Channel::chat, confirmed(R"("approved":false)")},
        {"Unknown tool call", [] { return asking(kAllowReject); }, Channel::chat,
         R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t9","approved":false})"},
        {"Tool call is not waiting for confirmation",
         [] {
             // Turn u1 and call t1 both exist here, so the refusals for an inactive turn and an
             // unknown call don't apply. What is lacking is an approval request for the call.
             Session s = idle();
             (void)s.user("u1", "hi");
             (void)s.tool_start("t1", "Read");
             return s;
         },
         Channel::chat, confirmed(R"("approved":false)")},
        {"Approved confirmations require a confirmed reason", [] { return asking(kAllowReject); },
         Channel::chat, confirmed(R"("approved":true)")},
        {"Unknown option zz", [] { return asking(kAllowReject); }, Channel::chat,
         confirmed(R"("approved":true,"confirmed":"user-action","selectedOptionId":"zz")")},
        {"selectedOptionId does not match approved", [] { return asking(kAllowReject); },
         Channel::chat,
         confirmed(R"("approved":true,"confirmed":"user-action","selectedOptionId":"r")")},
        {"The question offers no option to approve",
         [] { return asking(R"([{"optionId":"r","kind":"reject_once"}])"); }, Channel::chat,
         confirmed(R"("approved":true,"confirmed":"user-action")")},
        {"id must be a non-empty string", idle, Channel::chat, pending("queued", "")},
        {"Only user messages may be pending", idle, Channel::chat,
         pending("queued", "q1", "x", "agent")},
        {"message.text must not be empty", idle, Channel::chat, pending("queued", "q1", "  ")},
        {"The agent has this message already",
         [] {
             // The first submission of st1 is accepted and hands the text to the agent, so a
             // second one under the same id would steer twice.
             Session s = idle();
             (void)s.user("u1", "hi");
             (void)s.p.validate_chat_action(action_of(pending("steering", "st1")), 1000);
             return s;
         },
         Channel::chat, pending("steering", "st1")},
        {"The agent has this message already",
         [] {
             // Once handed over, a steer can't be taken back by the client. Compare the removal of
             // an unknown queued id below, which is refused as not applying to the state.
             Session s = idle();
             (void)s.user("u1", "hi");
             (void)s.p.validate_chat_action(action_of(pending("steering", "st1")), 1000);
             return s;
         },
         Channel::chat, R"({"type":"chat/pendingMessageRemoved","kind":"steering","id":"st1"})"},
        {"Action is not supported by this host", idle, Channel::chat,
         R"({"type":"chat/responsePart","turnId":"u1","part":{"kind":"markdown","id":"x","content":"x"}})"},
        {"Action does not apply to the chat's state", idle, Channel::chat,
         R"({"type":"chat/pendingMessageRemoved","kind":"queued","id":"nope"})"},
        {"Invalid action: config must be an object", idle, Channel::session,
         R"({"type":"session/configChanged","config":5})"},
        {"A client may only set its own entry", idle, Channel::session,
         R"({"type":"session/activeClientSet","activeClient":{"clientId":"other"}})"},
        {"A client may only remove its own entry", idle, Channel::session,
         R"({"type":"session/activeClientRemoved","clientId":"other"})"},
        {"Action does not apply to the session's state", idle, Channel::session,
         R"({"type":"session/activeClientRemoved","clientId":"me"})"},
        {"Replacing all settings is not supported", idle, Channel::session,
         R"({"type":"session/configChanged","config":{"kavrel.permissionMode":"ask"},"replace":true})"},
        {"kavrel.permissionMode: unknown permission mode", idle, Channel::session,
         R"({"type":"session/configChanged","config":{"kavrel.permissionMode":"Ask"}})"},
        {"Action is not supported by this host", idle, Channel::session,
         R"({"type":"session/titleChanged","title":"x"})"},
        {"kavrel runs shell commands without a terminal: they take no input",
         [] {
             // The running call t1 has a terminal whose address is made of the session and call
             // ids, /s1/t1. The address is therefore known, and the refusal concerns the input
             // itself.
             Session s = idle();
             (void)s.user("u1", "hi");
             (void)s.tool_start("t1", "sh", "bash");
             (void)s.tool_update("t1", "x");
             return s;
         },
         Channel::terminal, R"({"type":"terminal/input","data":"y"})", "ahp-terminal:/s1/t1"},
        {"The agent holds this terminal",
         [] {
             // The terminal keeps its address after the call has completed, so this is not refused
             // as an unknown channel.
             Session s = idle();
             (void)s.user("u1", "hi");
             (void)s.tool_start("t1", "sh", "bash");
             (void)s.tool_end("t1", "completed");
             return s;
         },
         Channel::terminal, R"({"type":"terminal/exited"})", "ahp-terminal:/s1/t1"},
        {"Unknown or unsupported channel", idle, Channel::terminal,
         R"({"type":"terminal/input","data":"y"})", "ahp-terminal:/s1/none"},
        {"This changeset has no review or operations", idle, Channel::terminal,
         R"({"type":"changeset/fileRemoved","fileId":"x"})", "ahp-changeset:/s1/session"},
    };
    for (const auto& c : cases) {
        Session s = c.setup();
        // Taken after the setup, so that the changes the setup makes are not mistaken for effects
        // of the refused action.
        const std::string before = state_of(s.p);
        StateAction action = action_of(c.action);
        std::string reason;
        // This method returns the reason itself, so there is no outcome to examine. The other two
        // return an outcome whose envelopes must be empty as well.
        if (c.channel == Channel::terminal) {
            reason = s.p.validate_terminal_action(c.target, action);
        } else {
            // The time given to the chat method, 2000, must not reach modified_at_ms, which is
            // part of the snapshot. The client is "me", so the actions that name "other" touch
            // someone else's entry.
            ClientActionOutcome outcome = c.channel == Channel::chat
                                              ? s.p.validate_chat_action(action, 2000)
                                              : s.p.validate_session_action(action, "me");
            // Stops the test here if the action was accepted, because the reason is dereferenced
            // below.
            ASSERT_FALSE(outcome.accepted()) << c.reason;
            EXPECT_TRUE(outcome.envelopes.empty()) << c.reason;
            reason = *outcome.rejected;
        }
        EXPECT_EQ(reason, c.reason) << c.action;
        EXPECT_EQ(state_of(s.p), before) << c.reason;
    }
}

TEST(AhpClientActions, TurnStartedAndTheModelItNames) {
    // The expected model is what the prompt asks the daemon to switch to. It is empty for
    // "default" and for m1, which is already in use; only m2 leads to a switch.
    struct Case {
        std::string extra;
        std::optional<std::string> model;
    } cases[] = {{"", {}},
                 {R"(,"model":{"id":"default"})", {}},
                 {R"(,"model":{"id":"m1"})", {}},
                 {R"(,"model":{"id":"m2"})", "m2"}};
    for (const auto& c : cases) {
        Session s = idle();
        auto outcome = s.p.validate_chat_action(action_of(turn_started(c.extra)), 4000);
        ASSERT_TRUE(outcome.accepted()) << c.extra;
        EXPECT_EQ(types_of(outcome.envelopes),
                  V({"chat/turnStarted", "session/titleChanged", "session/chatUpdated"}));
        EXPECT_EQ(outcome.request, SessionActionRequest(request::Prompt{"go", c.model}));
        EXPECT_EQ(s.p.active_turn->turn_id, "c1");
        EXPECT_EQ(s.p.modified_at_ms, 4000u);
    }
    // What the host does not read of a message is kept as sent, in the echo and the chat.
    Session s = idle();
    // The text is compared literally further down, so the order of the members matters as well as
    // their values.
    const std::string kept =
        R"(,"attachments":[{"type":"resource","label":"a.txt","uri":"file:///a.txt"}],"model":{"id":"m2","config":{"effort":"high"}},)"
        R"("agent":{"uri":"file:///r.agent.md"},"_meta":{"trace":"t1"})";
    auto outcome = s.p.validate_chat_action(action_of(turn_started(kept)), 4000);
    ASSERT_TRUE(outcome.accepted());
    // Built the same way as in turn_started, with the extra members before the closing brace.
    const std::string message = R"({"text":"go","origin":{"kind":"user"})" + kept + "}";
    EXPECT_EQ(json::to_text(std::get<action::TurnStarted>(outcome.envelopes[0].action).message),
              message);
    // The echo and the chat state are checked separately, since clients that join later see the
    // state and not the echo.
    EXPECT_EQ(json::to_text(s.p.chat.activeTurn->message), message);
    EXPECT_EQ(std::get<action::TurnStarted>(outcome.envelopes[0].action).startedAt,
              "1970-01-01T00:00:04.000Z")
        << "a turn started without a time starts now, and its echo says so";
    // The daemon's request carries the text and the model id. The attachments and the model's
    // "effort" setting stay in the message and do not reach the prompt.
    EXPECT_EQ(outcome.request, SessionActionRequest(request::Prompt{"go", "m2"}));

    // The same session serves for both attempts because the refused one starts no turn; otherwise
    // the second would fail on an active turn.
    Session none;
    EXPECT_EQ(*none.p.validate_chat_action(action_of(turn_started(R"(,"model":{"id":"m1"})")), 1)
                   .rejected,
              "The agent does not offer this model")
        << "an empty model list offers only default";
    EXPECT_TRUE(
        none.p.validate_chat_action(action_of(turn_started(R"(,"model":{"id":"default"})")), 1)
            .accepted());
}

// The client sees the turn as cancelled at once, but the daemon may still be sending events for
// it. Until its end arrives, a new turn is refused, as those late events could be taken for the
// new turn's.
TEST(AhpClientActions, CancelStopsUntilTheDaemonConfirms) {
    Session s = idle();
    (void)s.user("u1", "hi");
    (void)s.p.validate_chat_action(action_of(pending("steering", "st1")), 1000);
    auto cancel =
        s.p.validate_chat_action(action_of(R"({"type":"chat/turnCancelled","turnId":"u1"})"), 1500);
    ASSERT_TRUE(cancel.accepted());
    // The steer submitted above can no longer reach the turn, so it is removed along with it. The
    // chat entry comes last and then describes the final state.
    EXPECT_EQ(types_of(cancel.envelopes),
              V({"chat/turnCancelled", "chat/pendingMessageRemoved", "session/chatUpdated"}));
    EXPECT_EQ(cancel.request, SessionActionRequest(request::Cancel{}));
    EXPECT_EQ(*s.p.validate_chat_action(action_of(turn_started()), 1600).rejected,
              "The previous turn is still stopping");
    // The cancellation was already announced, so the daemon's confirmation sends nothing. It does
    // lift the block, which the next line depends on.
    EXPECT_TRUE(s.finished("cancelled").empty());
    EXPECT_TRUE(s.p.validate_chat_action(action_of(turn_started()), 1700).accepted());
}

TEST(AhpClientActions, ConfirmationDecisions) {
    // An approval that names no option prefers allow_once, even when allow_always is listed first,
    // and takes the permanent grant when there is no other. A refusal needs no matching option and
    // works with an empty list. A chosen id is translated to its kind, so "o" becomes allow_once.
    struct Case {
        std::string options;
        std::string members;
        std::string decision;
    } cases[] = {
        {R"([{"optionId":"a","kind":"allow_always"},{"optionId":"o","kind":"allow_once"}])",
         R"("approved":true,"confirmed":"user-action")", "allow_once"},
        {R"([{"optionId":"a","kind":"allow_always"}])",
         R"("approved":true,"confirmed":"user-action")", "allow_always"},
        {kAllowReject, R"("approved":false)", "reject"},
        {R"([])", R"("approved":false)", "reject"},
        {kAllowReject, R"("approved":false,"selectedOptionId":"r")", "reject"},
        {kAllowReject, R"("approved":true,"confirmed":"user-action","selectedOptionId":"o")",
         "allow_once"},
    };
    for (const auto& c : cases) {
        Session s = asking(c.options);
        auto outcome = s.p.validate_chat_action(action_of(confirmed(c.members)), 2000);
        ASSERT_TRUE(outcome.accepted()) << c.members << ": " << outcome.rejected.value_or("");
        // The answer goes by the approval's id "req" and not by the tool call's id t1.
        EXPECT_EQ(outcome.request, SessionActionRequest(request::AnswerToolCall{"req", c.decision}))
            << c.members;
        // The first confirmation settles the question, so sending the same one again, from this or
        // another client, can't answer the daemon twice.
        EXPECT_EQ(*s.p.validate_chat_action(action_of(confirmed(c.members)), 2000).rejected,
                  "Tool call is not waiting for confirmation");
    }
}

TEST(AhpClientActions, PendingMessages) {
    Session running = idle();
    (void)running.user("u1", "hi");
    // Steering is meant for the running turn, so the request goes out immediately instead of
    // waiting for the turn to end.
    auto steer = running.p.validate_chat_action(action_of(pending("steering", "st1", "also")), 1);
    ASSERT_TRUE(steer.accepted());
    EXPECT_EQ(types_of(steer.envelopes), V{"chat/pendingMessageSet"});
    EXPECT_EQ(steer.request, SessionActionRequest(request::Steer{"st1", "also"}));
    // The entry exists from submission on with the value false. It becomes true when the daemon
    // reports the steer as queued.
    EXPECT_FALSE(running.p.pending_steering.at("st1"));
    auto queued = running.p.validate_chat_action(action_of(pending("queued", "q1")), 1);
    ASSERT_TRUE(queued.accepted());
    EXPECT_FALSE(queued.request) << "queued while a turn runs waits";

    Session s = idle();
    // With no turn running, the queued message is put on the queue and starts a turn in the same
    // call. The order of the envelopes matters: a client has to know the message before the turn
    // refers to it by queuedMessageId.
    auto started = s.p.validate_chat_action(action_of(pending("queued", "q1", "first words")), 7);
    ASSERT_TRUE(started.accepted());
    EXPECT_EQ(types_of(started.envelopes), V({"chat/pendingMessageSet", "chat/turnStarted",
                                              "session/titleChanged", "session/chatUpdated"}));
    EXPECT_EQ(std::get<action::TurnStarted>(started.envelopes[1].action).queuedMessageId, "q1");
    // No client supplied a turn id, so one is made from the session id, the time passed in and a
    // running number: s1, 7 and 1. The next such turn, at time 9, becomes s1-q9-2.
    EXPECT_EQ(s.p.active_turn->turn_id, "s1-q7-1");
    EXPECT_EQ(started.request, SessionActionRequest(request::Prompt{"first words", {}}));
    EXPECT_FALSE(s.p.chat.queuedMessages) << "the reducer took the message off the queue";
    (void)s.finished("end_turn");
    ASSERT_TRUE(s.p.validate_chat_action(action_of(pending("queued", "q2")), 9).accepted());
    EXPECT_EQ(s.p.active_turn->turn_id, "s1-q9-2");

    // Drafts and read marks change neither the turn nor the title, so the echo is all that goes
    // out.
    for (const auto* action :
         {R"({"type":"chat/draftChanged","draft":{"text":"d","origin":{"kind":"user"}}})",
          R"({"type":"chat/isReadChanged","isRead":true})"}) {
        auto outcome = s.p.validate_chat_action(action_of(action), 10);
        ASSERT_TRUE(outcome.accepted());
        EXPECT_EQ(outcome.envelopes.size(), 1u) << "no chat entry follows " << action;
    }
}

TEST(AhpClientActions, SteerAnswers) {
    // An accepted steer stays pending until the daemon announces it. A refusal for "aborting"
    // forgets it and tells the clients, while one for "busy" forgets it without sending anything.
    struct Case {
        bool accepted;
        std::optional<std::string> reason;
        V sent;
        bool kept;
    } cases[] = {
        {true, {}, {}, true},
        {false, "aborting", {"chat/pendingMessageRemoved"}, false},
        {false, "busy", {}, false},
    };
    for (const auto& c : cases) {
        Session s = idle();
        (void)s.user("u1", "hi");
        (void)s.p.validate_chat_action(action_of(pending("steering", "st1")), 1);
        EXPECT_EQ(types_of(s.p.settle_steer("st1", c.accepted, c.reason)), c.sent);
        EXPECT_EQ(s.p.pending_steering.count("st1") == 1, c.kept);
        // In the accepted case the entry is still there, so its presence alone must not let a late
        // refusal remove the message.
        EXPECT_TRUE(s.p.settle_steer("st1", false, std::string("aborting")).empty())
            << "a settled or forgotten steer is not settled again";
    }
}

TEST(AhpClientActions, HostDrivenTurnEnds) {
    Session s = idle();
    // Without an active turn there is nothing to end, so both calls do nothing instead of failing.
    EXPECT_TRUE(s.p.fail_turn("x", 1).empty());
    EXPECT_TRUE(s.p.host_reply("x", 1).empty());
    ASSERT_TRUE(s.p.validate_chat_action(action_of(turn_started()), 1000).accepted());
    // The reply becomes a text part of the turn and then completes it, all without the daemon. The
    // duration is 1300 - 1000 = 300 ms.
    EXPECT_EQ(
        texts_of(s.p.host_reply("card", 1300)),
        V({R"({"type":"chat/responsePart","turnId":"c1","part":{"kind":"markdown","id":"md-1","content":"card"}})",
           R"({"type":"chat/turnComplete","turnId":"c1","duration":300})",
           R"({"type":"session/chatUpdated","chat":"ahp-chat:/s1","changes":{"status":1,"modifiedAt":"1970-01-01T00:00:01.300Z"}})"}))
        << "the turn's end stamps the chat";
    // A turn ended by the host leaves no block behind. Unlike after a cancel, the next one may
    // start without waiting for the daemon.
    ASSERT_TRUE(
        s.p.validate_chat_action(
               action_of(
                   R"({"type":"chat/turnStarted","turnId":"c2","message":{"text":"go","origin":{"kind":"user"}}})"),
               2000)
            .accepted());
    // The turn started at 2000 and fails at 1000. A clock that went backwards gives a duration of
    // 0 and not a wrapped unsigned number.
    auto failed = s.p.fail_turn("The agent did not accept the request.", 1000);
    EXPECT_EQ(
        testing::text_of(failed[0]),
        R"({"type":"chat/error","turnId":"c2","duration":0,"part":{"kind":"error","error":{"errorType":"engine_error","message":"The agent did not accept the request."}}})");
    EXPECT_FALSE(s.p.active_turn);
}

TEST(AhpClientActions, ActiveClients) {
    Session s = idle();
    // The second argument is the id of the client that asks, and the entry's clientId has to equal
    // it. The result holds either the envelopes or the text of the refusal.
    auto set = s.p.set_active_client(
        kavrel::testing::parse_json(R"({"clientId":"me","displayName":"Me"})"), "me");
    ASSERT_TRUE(set);
    EXPECT_EQ(
        texts_of(*set),
        V{R"({"type":"session/activeClientSet","activeClient":{"clientId":"me","displayName":"Me"}})"});
    EXPECT_EQ((*set)[0].channel, "ahp-session:/s1");
    auto other = s.p.set_active_client(kavrel::testing::parse_json(R"({"clientId":"x"})"), "me");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "A client may only set its own entry");
    // The entry has no clientId, so it fails while being read. Just the prefix is checked, which
    // names the offending member; the rest of the text is left open.
    auto bad = s.p.set_active_client(kavrel::testing::parse_json(R"({"name":"x"})"), "me");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("activeClient: ")) << bad.error();
    // Removing a client without an entry is harmless here and returns nothing, whereas the same
    // removal sent as a session action is refused.
    EXPECT_TRUE(s.p.remove_active_client("nobody").empty());
    EXPECT_EQ(types_of(s.p.remove_active_client("me")), V{"session/activeClientRemoved"});
}

TEST(AhpClientActions, SettingsChangeAndAnnouncement) {
    Session s = idle();
    auto outcome = s.p.validate_session_action(
        action_of(R"({"type":"session/configChanged","config":{"kavrel.permissionMode":"auto"}})"),
        "me");
    ASSERT_TRUE(outcome.accepted());
    // The setting the client did not mention stays empty in the request, so it is not changed
    // along with the mode.
    EXPECT_EQ(outcome.request, SessionActionRequest(request::Settings{{"auto", {}}}));
    // Stands for a change that did not come through this client. config_changed compares the
    // metadata with the settings last projected, sends what differs and records it, so a second
    // call finds nothing.
    s.p.meta.permission_mode = "always-approve";
    EXPECT_EQ(
        texts_of(s.p.config_changed()),
        V{R"({"type":"session/configChanged","config":{"kavrel.permissionMode":"always-approve"}})"});
    EXPECT_TRUE(s.p.config_changed().empty()) << "nothing differs any more";
}

}  // namespace
}  // namespace kavrel::ahp
