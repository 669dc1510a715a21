// Turns from the IDE: actions, approvals, rejections, the context card and settings, and the
// snapshot that every turn folds into.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "ahp_fixture.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"

namespace kavrel::testing {
namespace {

// Takes a snapshot, runs one turn and folds its actions into that snapshot, which must equal a
// snapshot taken afterwards. The same numbers then serve to reconnect before the turn, at the
// present, above it and below the floor.
TEST(AhpEndpoint, TurnsFromTheIdeReplayAndFoldIntoTheSnapshot) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "work";
    std::filesystem::create_directories(folder);
    auto created =
        create_session(c, create_params("ahp-session:/t1", folder), R"("result":{"trusted":true})");
    ASSERT_TRUE(created);
    ASSERT_EQ(text_of(at(*created, {"result"})), "null") << text_of(*created);
    expect_first_session_announced(c, "ahp-session:/t1");

    const std::string chat = "ahp-chat:/t1";
    auto subscribed = c.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(subscribed);
    const Value snapshot = at(*subscribed, {"result", "snapshot"});
    const std::uint64_t from = u64(at(snapshot, {"fromSeq"}));
    // The number must not be zero: the reconnect with "0" further down has to be a different case
    // from the reconnect at this number.
    ASSERT_NE(from, 0u) << text_of(*subscribed);

    // The null result only says that the request arrived; a refused action gets the same one. What
    // became of the action is told by the "action" notifications.
    auto dispatched = c.call(
        "dispatchAction",
        R"({"channel":")" + chat +
            R"(","clientSeq":1,"action":{"type":"chat/turnStarted","turnId":"turn-1","message":{"text":"hello there","origin":{"kind":"user"}}}})");
    ASSERT_TRUE(dispatched);
    EXPECT_EQ(text_of(at(*dispatched, {"result"})), "null");
    std::vector<Value> actions = actions_until(c, chat, "chat/turnComplete");
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(at(actions.back(), {"action", "type"}).as_string(), "chat/turnComplete");
    EXPECT_EQ(at(actions.front(), {"action", "type"}).as_string(), "chat/turnStarted");
    // The origin lets a client recognise the echo of its own action, by its id and the clientSeq
    // it sent.
    EXPECT_EQ(text_of(at(actions.front(), {"origin"})), R"({"clientId":"ide-1","clientSeq":1})");
    // Starts at the snapshot's number, so the first action must already lie above it. Only strict
    // growth is required, not steps of one.
    std::uint64_t last = from;
    for (const Value& a : actions) {
        EXPECT_GT(u64(at(a, {"serverSeq"})), last) << text_of(a);
        last = u64(at(a, {"serverSeq"}));
    }

    // Snapshot plus every action, folded by our reducers, is what a fresh snapshot shows.
    AhpClient fresh = d.initialized(R"({"clientId":"ide-2","protocolVersions":["1.0.0"]})");
    // Subscribed after the turn completed, so this snapshot contains the whole turn. A separate
    // client id keeps it independent of the connection that sent the turn.
    auto now = fresh.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(now);
    ahp::ChatState folded = chat_state_of(snapshot);
    for (const Value& a : actions) {
        auto action = ahp::action_from_value(at(a, {"action"}));
        ASSERT_TRUE(action) << text_of(a);
        // The clock comes from the reply with the fresh snapshot, not from the time of this fold,
        // so that times written by the reducer can equal the daemon's. A false result would mean
        // that the action did not apply to the state.
        EXPECT_TRUE(ahp::reduce_chat(folded, *action, clock_of(*now))) << text_of(a);
    }
    // Both states are compared as JSON text, so a difference in any field that is written out
    // fails the test.
    EXPECT_EQ(json::to_text(folded),
              json::to_text(chat_state_of(at(*now, {"result", "snapshot"}))));

    // Reconnect at the number before the turn: the same actions, from the log.
    AhpClient back = d.client();
    // reconnect is the first call on this connection and takes the place of the initialization.
    // The terminal channel does not exist; it must be listed as missing without spoiling the
    // replay for the chat.
    auto replay = back.call("reconnect", R"({"clientId":"ide-1","lastSeenServerSeq":)" +
                                             std::to_string(from) + R"(,"subscriptions":[")" +
                                             chat + R"(","ahp-terminal:/t1/none"]})");
    ASSERT_TRUE(replay);
    const Value& r = at(*replay, {"result"});
    EXPECT_EQ(at(r, {"type"}).as_string(), "replay") << text_of(*replay);
    EXPECT_EQ(text_of(at(r, {"missing"})), R"(["ahp-terminal:/t1/none"])");
    // The sizes are asserted first because the loop indexes both lists together.
    ASSERT_EQ(at(r, {"actions"}).as_array().size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        // Replayed actions must be identical to the live ones, with the same serverSeq and origin,
        // or a client could not tell which it already has.
        EXPECT_EQ(text_of(at(r, {"actions"}).as_array()[i]), text_of(actions[i]));
    }
    // At the number now the log has nothing to add; one above it, or below the floor (any
    // number of an earlier run), gives snapshots.
    const std::uint64_t seq_now = u64(at(*now, {"result", "snapshot", "fromSeq"}));
    {
        AhpClient other = d.client();
        // The boundary case: someone who has seen everything gets an empty replay, not a snapshot.
        auto at_now = other.call("reconnect", R"({"clientId":"ide-3","lastSeenServerSeq":)" +
                                                  std::to_string(seq_now) +
                                                  R"(,"subscriptions":[")" + chat + R"("]})");
        ASSERT_TRUE(at_now);
        EXPECT_EQ(text_of(at(*at_now, {"result"})),
                  R"({"type":"replay","actions":[],"missing":[]})");
    }
    for (const std::string& seen : {std::string("0"), std::to_string(seq_now + 1)}) {
        // A new connection for each number, since reconnect is tried as the opening call.
        AhpClient other = d.client();
        auto snap = other.call("reconnect", R"({"clientId":"ide-3","lastSeenServerSeq":)" + seen +
                                                R"(,"subscriptions":[")" + chat + R"("]})");
        ASSERT_TRUE(snap);
        EXPECT_EQ(at(*snap, {"result", "type"}).as_string(), "snapshot") << seen;
        EXPECT_EQ(at(*snap, {"result", "snapshots"}).as_array().size(), 1u);
    }
    // The number has to be written as an integer that is not negative: a fraction of zero, a minus
    // sign or quotes make it count as missing, and it is not rounded or converted.
    for (const std::string& bad : {std::string("5.0"), std::string("-1"), std::string("\"5\"")}) {
        AhpClient other = d.client();
        auto refused =
            other.call("reconnect", R"({"clientId":"x","lastSeenServerSeq":)" + bad + "}");
        ASSERT_TRUE(refused);
        EXPECT_EQ(text_of(at(*refused, {"error"})),
                  R"({"code":-32602,"message":"lastSeenServerSeq is required"})")
            << bad;
    }
    // A session with messages stays.
    auto kept = c.call("disposeSession", R"({"channel":"ahp-session:/t1"})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(
        text_of(at(*kept, {"error"})),
        R"({"code":-32009,"message":"kavrel keeps a session that has messages or that another client uses"})");
}

// The prompt makes the mock ask for approval, and the turn then stays open while several bad
// actions are sent. Each must be rejected without disturbing the waiting tool call, which is
// approved at the end so that the turn can complete.
TEST(AhpEndpoint, AnApprovalAnsweredFromTheIdeAndRejectionsOnTheWay) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "work";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(create_session(c, create_params("ahp-session:/a1", folder),
                               R"("result":{"trusted":true})"));
    const std::string chat = "ahp-chat:/a1";
    auto subscribed = c.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(subscribed);
    // Taken before the turn starts; it is the base into which the collected actions are folded at
    // the end.
    const Value snapshot = at(*subscribed, {"result", "snapshot"});
    // Rejected actions pass through here as well, since their reply is null too. An ASSERT in a
    // lambda leaves only the lambda, so the test itself goes on after a failure here.
    const auto dispatch = [&](std::int64_t seq, const std::string& action) {
        auto reply =
            c.call("dispatchAction", R"({"channel":")" + chat + R"(","clientSeq":)" +
                                         std::to_string(seq) + R"(,"action":)" + action + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"result"})), "null");
    };
    dispatch(
        1,
        R"({"type":"chat/turnStarted","turnId":"t1","message":{"text":"/approve echo hi","origin":{"kind":"user"}}})");
    std::vector<Value> actions = actions_until(c, chat, "chat/toolCallReady");
    ASSERT_FALSE(actions.empty());
    const std::string tool = at(actions.back(), {"action", "toolCallId"}).as_string();
    // Options on the action are what marks a tool call as waiting for an answer; without them
    // there would be nothing to confirm below.
    ASSERT_FALSE(at(actions.back(), {"action", "options"}).is_null()) << text_of(actions.back());

    // Refused on the way, each once: numbered, with the sender's origin and the reason.
    struct Refused {
        std::string action;
        std::string reason;
    };
    // In order: a second turn while t1 is open, a confirmation for a tool call that does not
    // exist, an approval of the real call without "confirmed", and a session action sent to a chat
    // channel. The third names the right tool call, so it also shows that a malformed approval
    // does not use up the question.
    const std::vector<Refused> refusals = {
        {R"({"type":"chat/turnStarted","turnId":"t2","message":{"text":"again","origin":{"kind":"user"}}})",
         "A turn is already active"},
        {R"({"type":"chat/toolCallConfirmed","turnId":"t1","toolCallId":"nope","approved":true,"confirmed":"user-action"})",
         "Unknown tool call"},
        {R"({"type":"chat/toolCallConfirmed","turnId":"t1","toolCallId":")" + tool +
             R"(","approved":true})",
         "Approved confirmations require a confirmed reason"},
        {R"({"type":"session/titleChanged","title":"x"})", "Action is not supported by this host"},
    };
    std::int64_t seq = 10;
    // The counter is raised before use, so the four actions carry 11 to 14, and each echo is
    // checked against the number just sent.
    for (const Refused& r : refusals) {
        dispatch(++seq, r.action);
        // A rejection echoes the action it refuses, so the type to wait for is read from the sent
        // text itself.
        auto got = actions_until(c, chat, at(*json::parse(r.action), {"type"}).as_string());
        ASSERT_FALSE(got.empty()) << r.reason;
        EXPECT_EQ(at(got.back(), {"rejectionReason"}).as_string(), r.reason);
        EXPECT_EQ(u64(at(got.back(), {"origin", "clientSeq"})), static_cast<std::uint64_t>(seq))
            << r.reason;
        // The last element is the rejected echo, which must not be folded. Whatever arrived before
        // it belongs to the running turn and is kept, or the fold would have a gap.
        actions.insert(actions.end(), got.begin(), got.end() - 1);
    }
    // The same tool call as in the third refusal, now with the confirmed reason, which lets the
    // turn go on.
    dispatch(99, R"({"type":"chat/toolCallConfirmed","turnId":"t1","toolCallId":")" + tool +
                     R"(","approved":true,"confirmed":"user-action"})");
    std::vector<Value> rest = actions_until(c, chat, "chat/turnComplete");
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(at(rest.back(), {"action", "type"}).as_string(), "chat/turnComplete");
    actions.insert(actions.end(), rest.begin(), rest.end());

    // This second subscription is made for its snapshot, which now holds the finished turn.
    auto now = c.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(now);
    ahp::ChatState folded = chat_state_of(snapshot);
    for (const Value& a : actions) {
        if (!at(a, {"rejectionReason"}).is_null()) continue;  // a refused action changes nothing
        auto action = ahp::action_from_value(at(a, {"action"}));
        ASSERT_TRUE(action) << text_of(a);
        EXPECT_TRUE(ahp::reduce_chat(folded, *action, clock_of(*now))) << text_of(a);
    }
    EXPECT_EQ(json::to_text(folded),
              json::to_text(chat_state_of(at(*now, {"result", "snapshot"}))));
}

// A model that is not offered must be refused before the turn begins; an offered one must show up
// both in the echoed action and in the session listing that the app reads.
TEST(AhpEndpoint, ATurnFromTheIdeRunsOnTheModelItsMessageSelects) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "work";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(create_session(c, create_params("ahp-session:/m1", folder),
                               R"("result":{"trusted":true})"));
    const std::string chat = "ahp-chat:/m1";
    ASSERT_TRUE(c.call("subscribe", R"({"channel":")" + chat + R"("})"));
    // The model is passed as a JSON object and spliced in unquoted. The three braces after it
    // close the message, the action and the params.
    const auto dispatch = [&](std::int64_t seq, const std::string& turn, const std::string& model) {
        ASSERT_TRUE(c.call("dispatchAction",
                           R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(seq) +
                               R"(,"action":{"type":"chat/turnStarted","turnId":")" + turn +
                               R"(","message":{"text":"hello","origin":{"kind":"user"},"model":)" +
                               model + "}}}"));
    };

    dispatch(1, "g1", R"({"id":"gpt-x"})");
    // The refusal comes back under the type of the refused action, so waiting for chat/turnStarted
    // catches it.
    auto refused = actions_until(c, chat, "chat/turnStarted");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(at(refused.back(), {"rejectionReason"}).as_string(),
              "The agent does not offer this model");

    // This turn can start at once because the refused one never became active; otherwise the
    // answer would be "A turn is already active".
    dispatch(2, "l1", R"({"id":"mock-large","config":{"effort":"high"}})");
    auto ran = actions_until(c, chat, "chat/turnComplete");
    ASSERT_FALSE(ran.empty());
    // The first action collected is the echo of turnStarted; a refusal would show here as a
    // rejectionReason.
    EXPECT_TRUE(at(ran.front(), {"rejectionReason"}).is_null()) << text_of(ran.front());
    EXPECT_EQ(text_of(at(ran.front(), {"action", "message", "model"})),
              R"({"id":"mock-large","config":{"effort":"high"}})")
        << "the echo keeps the selection as sent";
    // The daemon's own listing names the session's model.
    auto pipe = app_pipe(d.daemon);
    ASSERT_TRUE(pipe);
    pipe->send_all(R"({"jsonrpc":"2.0","id":3,"method":"kavrel/session/list","params":{}})"
                   "\n");
    std::optional<std::string> line;
    // Passes over other lines until the reply with id 3. The loop also stops when the pipe ends,
    // and the assertion after it tells the two apart.
    while ((line = pipe->read_line()) && line->find(R"("id":3)") == std::string::npos) {
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("model":"mock-large")"), std::string::npos) << *line;
    auto listed = c.call("listSessions", "{}");
    ASSERT_TRUE(listed);
    const Value& items = at(*listed, {"result", "items"});
    // The size is checked before the first item is read below.
    ASSERT_TRUE(items.is_array() && items.as_array().size() == 1u) << text_of(*listed);
    EXPECT_EQ(u64(at(items.as_array()[0], {"status"})), 1u) << "idle again";
}

// The status an IDE sees for a session, from outside: the listing, and the root channel's last
// summary change of that status.
TEST(AhpEndpoint, ASessionsSummaryStatusFollowsItsTurn) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    // One counter for both chats, because clientSeq is numbered by the sending client here and not
    // by channel.
    std::int64_t client_seq = 0;
    const auto dispatch = [&](const std::string& chat, const std::string& action) {
        auto reply = c.call("dispatchAction", R"({"channel":")" + chat + R"(","clientSeq":)" +
                                                  std::to_string(++client_seq) + R"(,"action":)" +
                                                  action + "}");
        ASSERT_TRUE(reply);
        EXPECT_TRUE(at(*reply, {"result"}).is_null()) << text_of(*reply);
    };
    // Returns a value, so it cannot use ASSERT. A session that is not listed is reported as a
    // failure and gives 0, which is none of the statuses expected below (1, 8 and 24).
    const auto listed_status = [&](const std::string& session) -> std::uint64_t {
        auto listed = c.call("listSessions", "{}");
        EXPECT_TRUE(listed);
        const Value& items = at(*listed, {"result", "items"});
        if (items.is_array()) {
            for (const Value& item : items.as_array()) {
                if (at(item, {"resource"}).as_string() == session) return u64(at(item, {"status"}));
            }
        }
        ADD_FAILURE() << session << " not listed: " << text_of(*listed);
        return 0;
    };
    // Reads the root channel's summary changes until one gives the session that status.
    const auto announced = [&](const std::string& session, std::uint64_t status) {
        // Messages read here are used up, so the calls must follow the order in which the statuses
        // occur. Waiting for 24, for example, passes over an earlier 8 of the same session and
        // over changes of other sessions. When no further notification comes, the result is false.
        for (;;) {
            auto n = c.next_notification("root/sessionSummaryChanged");
            if (!n) return false;
            // A summary change need not contain a status, so the kind is tested before the number
            // is read.
            const Value& changed = at(*n, {"params", "changes", "status"});
            if (at(*n, {"params", "session"}).as_string() == session &&
                changed.kind() == json::Kind::unsigned_int && changed.as_u64() == status) {
                return true;
            }
        }
    };
    // A session of its own for each case, its chat subscribed and a turn started there.
    const auto start = [&](const std::string& id, const std::string& text) {
        // The session must exist before its chat can be subscribed, and the subscription must come
        // before the turn so that its actions reach this client. The text is spliced between
        // quotes without escaping, so prompts must not contain quotes or backslashes.
        d.trusted_session(c, "ahp-session:/" + id, id);
        const std::string chat = "ahp-chat:/" + id;
        EXPECT_TRUE(c.call("subscribe", R"({"channel":")" + chat + R"("})"));
        EXPECT_EQ(listed_status("ahp-session:/" + id), 1u) << "idle before its turn";
        dispatch(chat, R"({"type":"chat/turnStarted","turnId":"t-)" + id +
                           R"(","message":{"text":")" + text + R"(","origin":{"kind":"user"}}})");
        return chat;
    };

    {
        SCOPED_TRACE("waiting for an approval, then idle once complete");
        const std::string session = "ahp-session:/ap";
        const std::string chat = start("ap", "/approve echo hi");
        std::vector<Value> asked;
        // A tool call can become ready without asking anything. The loop goes on to the first one
        // that carries options, because that is the one holding the turn.
        do {
            asked = actions_until(c, chat, "chat/toolCallReady");
            ASSERT_FALSE(asked.empty());
        } while (at(asked.back(), {"action", "options"}).is_null());
        EXPECT_EQ(listed_status(session), 24u) << "input needed";
        EXPECT_TRUE(announced(session, 24));
        dispatch(chat, R"({"type":"chat/toolCallConfirmed","turnId":"t-ap","toolCallId":")" +
                           at(asked.back(), {"action", "toolCallId"}).as_string() +
                           R"(","approved":true,"confirmed":"user-action"})");
        ASSERT_FALSE(actions_until(c, chat, "chat/turnComplete").empty());
        // The announcement is awaited before the listing is read, since the status may change only
        // after the turnComplete action has been sent.
        EXPECT_TRUE(announced(session, 1));
        EXPECT_EQ(listed_status(session), 1u) << "idle once complete";
    }
    {
        SCOPED_TRACE("running: the mock holds the turn until it is cancelled");
        const std::string session = "ahp-session:/ho";
        const std::string chat = start("ho", "/hold on");
        auto started = actions_until(c, chat, "chat/turnStarted");
        ASSERT_FALSE(started.empty());
        // A rejected start would arrive under the same type, and the session would then stay idle
        // instead of running.
        ASSERT_TRUE(at(started.back(), {"rejectionReason"}).is_null()) << text_of(started.back());
        EXPECT_EQ(listed_status(session), 8u) << "in progress";
        EXPECT_TRUE(announced(session, 8));
        // The held turn does not finish by itself, so the cancellation is what brings the session
        // back to idle.
        dispatch(chat, R"({"type":"chat/turnCancelled","turnId":"t-ho"})");
        ASSERT_FALSE(actions_until(c, chat, "chat/turnCancelled").empty());
        EXPECT_TRUE(announced(session, 1));
        EXPECT_EQ(listed_status(session), 1u) << "idle once cancelled";
    }
}

// Two kinds of rejection differ in who hears of them and in their number. An action that cannot be
// read goes back to its sender with the current number and uses none up; a readable one that is
// refused takes the next number and reaches all subscribers.
TEST(AhpEndpoint, RejectedClientActions) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    // This second client follows the root channel from its initialization on, so it would see any
    // rejection sent to more than the sender.
    AhpClient other = d.initialized(
        R"({"clientId":"ide-2","protocolVersions":["1.0.0"],"initialSubscriptions":["ahp-root://"]})");

    // Unreadable: the sender alone hears of it, with the last number given out.
    auto seq = c.call("subscribe", R"({"channel":"ahp-root://"})");
    ASSERT_TRUE(seq);
    // The last number given out so far. Both unreadable actions below must repeat it, and the
    // readable one must be exactly one higher.
    const std::uint64_t current = u64(at(*seq, {"result", "snapshot", "fromSeq"}));
    // Two things are wrong here: there is no action, echoed as null, and 3.5 is no integer, echoed
    // as clientSeq 0. The call's own reply is not looked at, as the outcome comes in the
    // notification.
    c.call("dispatchAction", R"({"channel":"ahp-root://","clientSeq":3.5})");
    auto invalid = c.next_notification("action");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(
        text_of(at(*invalid, {"params"})),
        R"({"channel":"ahp-root://","action":null,"serverSeq":)" + std::to_string(current) +
            R"(,"origin":{"clientId":"ide-1","clientSeq":0},"rejectionReason":"Invalid action"})");

    // An action that cannot be read is echoed as it came, numbered like the missing one.
    c.call(
        "dispatchAction",
        R"({"channel":"ahp-root://","clientSeq":5,"action":{"type":"chat/turnStarted","turnId":7}})");
    // Here the clientSeq is fine and comes back as 5. The turnId 7 should be a string, which makes
    // the action unreadable.
    auto unread = c.next_notification("action");
    ASSERT_TRUE(unread);
    EXPECT_EQ(
        text_of(at(*unread, {"params"})),
        R"({"channel":"ahp-root://","action":{"type":"chat/turnStarted","turnId":7},"serverSeq":)" +
            std::to_string(current) +
            R"(,"origin":{"clientId":"ide-1","clientSeq":5},"rejectionReason":"Invalid action"})");

    // A readable action on the root channel: numbered and seen by every subscriber.
    c.call(
        "dispatchAction",
        R"({"channel":"ahp-root://","clientSeq":-4,"action":{"type":"chat/isReadChanged","isRead":true}})");
    // This is the first action the second client receives. Its number is current + 1, so the two
    // unreadable ones before it neither reached this client nor took a number.
    auto seen = other.next_notification("action");
    ASSERT_TRUE(seen);
    const Value& params = at(*seen, {"params"});
    EXPECT_EQ(u64(at(params, {"serverSeq"})), current + 1);
    // A negative clientSeq is valid and comes back unchanged.
    EXPECT_EQ(text_of(at(params, {"origin"})), R"({"clientId":"ide-1","clientSeq":-4})");
    EXPECT_EQ(at(params, {"rejectionReason"}).as_string(), "Unknown or unsupported channel");
    auto own = c.next_notification("action");
    ASSERT_TRUE(own);
    // Sender and bystander get the same message to the letter, the sender's origin included.
    EXPECT_EQ(text_of(*own), text_of(*seen));
}

// Each number is sent in two ways, once without an action and once with a readable but unsupported
// one, because these two are rejected along different paths and must still agree on the origin.
TEST(AhpEndpoint, TheOriginEchoesTheClientSeqAsASigned64BitIntegerOrZero) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    // Needed for the second kind: a numbered rejection goes to the subscribers of the channel, so
    // the sender has to be one.
    ASSERT_TRUE(c.call("subscribe", R"({"channel":"ahp-root://"})"));
    // The numbers are kept as text, so that they reach the daemon exactly as written and no
    // conversion in the test can change them.
    struct Case {
        std::string sent;
        std::string echoed;
        const char* why;
    };
    // 9007199254740993 is 2^53 + 1; passed through a double it would come back as ...992.
    // 9223372036854775808 is 2^63, one more than the signed range holds, and becomes 0 without
    // wrapping to a negative number. 1.0 and 1e3 are whole in value, but their notation makes them
    // 0.
    const Case cases[] = {
        {"7", "7", "an integer"},
        {"-9223372036854775808", "-9223372036854775808", "the lowest signed 64-bit integer"},
        {"9223372036854775807", "9223372036854775807", "the highest"},
        {"9007199254740993", "9007199254740993", "above 2^53, kept to the unit"},
        {"9223372036854775808", "0", "above the signed range"},
        {"18446744073709551616", "0", "above the unsigned range too"},
        {"1.0", "0", "written with a fraction"},
        {"1e3", "0", "written with an exponent"},
        {R"("5")", "0", "a string"},
        {"null", "0", "null"},
    };
    // Without an action the sender alone hears of it; a readable one on the root channel is
    // rejected to every subscriber. Both echo the same origin.
    const std::string actions[] = {"", R"(,"action":{"type":"chat/isReadChanged","isRead":true})"};
    for (const Case& k : cases) {
        for (const std::string& action : actions) {
            c.call("dispatchAction",
                   R"({"channel":"ahp-root://","clientSeq":)" + k.sent + action + "}");
            auto echoed = c.next_notification("action");
            ASSERT_TRUE(echoed) << k.why;
            EXPECT_EQ(text_of(at(*echoed, {"params", "origin"})),
                      R"({"clientId":"ide-1","clientSeq":)" + k.echoed + "}")
                << k.why << (action.empty() ? ", no action" : ", rejected");
        }
    }
    // Params in an array are no params: nothing of them is read, not even by position.
    c.call("dispatchAction", R"(["ahp-root://",5,{"type":"chat/isReadChanged","isRead":true}])");
    // The channel comes back empty and the clientSeq as 0 although both stood in the array.
    auto unread = c.next_notification("action");
    ASSERT_TRUE(unread);
    EXPECT_EQ(
        text_of(at(*unread, {"params"})),
        R"({"channel":"","action":null,"serverSeq":)" +
            std::to_string(u64(at(*unread, {"params", "serverSeq"}))) +
            R"(,"origin":{"clientId":"ide-1","clientSeq":0},"rejectionReason":"Invalid action"})");
}

// One IDE client driving a whole turn on a session of its own, and what it saw.
struct WholeTurnRun {
    AhpDaemon& d;
    AhpClient& c;
    std::string id;
    // These three are built from id, and members are initialized in the order of their
    // declaration, so id has to stay above them. The test sets just d, c and id and leaves the
    // rest to these defaults.
    std::string session = "ahp-session:/" + id;
    std::string chat = "ahp-chat:/" + id;
    std::string turn = "turn-" + id;
    std::vector<Value> actions;  // every "action" params received, in order
    // Starts again for each run, so the action that starts the turn has clientSeq 1.
    std::int64_t client_seq = 0;

    void dispatch(const std::string& action) {
        auto reply = c.call("dispatchAction", R"({"channel":")" + chat + R"(","clientSeq":)" +
                                                  std::to_string(++client_seq) + R"(,"action":)" +
                                                  action + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"result"})), "null") << text_of(*reply);
    }
    // Subscribing is the way to get a snapshot, and it also makes the channel's later actions
    // arrive at this client. Without a reply the result is a null Value, as a function that
    // returns a value cannot use ASSERT.
    Value snapshot(const std::string& channel) {
        auto reply = c.call("subscribe", R"({"channel":")" + channel + R"("})");
        EXPECT_TRUE(reply);
        return reply ? at(*reply, {"result", "snapshot"}) : Value();
    }
    // Searches the JSON text of each collected action, so a fragment such as "kind":"reasoning"
    // must be spelled as the writer puts it out, without spaces.
    bool seen(std::string_view fragment) const {
        return std::any_of(actions.begin(), actions.end(), [&](const Value& a) {
            return text_of(a).find(fragment) != std::string::npos;
        });
    }
    // Searches from the back and returns null if there is no such action. The pointer refers into
    // the actions list and is no longer valid once another action is appended.
    const Value* last_of(std::string_view type) const {
        for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
            if (at(*it, {"action", "type"}).as_string() == type) return &*it;
        }
        return nullptr;
    }
};

// What the IDE or the app does once an action of type `after` has arrived; a toolCallReady
// counts only when it asks for a confirmation.
struct TurnStep {
    std::string after;
    // Called once for a step, with the params of the first action that fits, while the turn is
    // still running.
    std::function<void(WholeTurnRun&, const Value& action)> act;
};

struct WholeTurn {
    // Also names the session, its chat, its turn and its folder, so each entry needs an id of its
    // own.
    std::string id;
    std::string prompt;
    std::vector<TurnStep> steps;
    std::vector<std::string> shows;  // texts the turn's actions must show on the way
    // Runs after the folds have been compared and may be null. It is free to subscribe to further
    // channels, because the comparison is over by then.
    std::function<void(WholeTurnRun&)> check;
    const char* why;
};

// An approval has to carry a "confirmed" reason, without which the daemon rejects it; a denial is
// sent without one.
void answer_from_ide(WholeTurnRun& run, const Value& ready, bool approved) {
    run.dispatch(
        R"({"type":"chat/toolCallConfirmed","turnId":")" + run.turn + R"(","toolCallId":")" +
        at(ready, {"action", "toolCallId"}).as_string() +
        (approved ? R"(","approved":true,"confirmed":"user-action"})" : R"(","approved":false})"));
}

// Each entry runs a complete turn on a new session, with steps taken while it is under way. The
// test folds the actions into the snapshots from before the turn and compares the results with
// snapshots from after it, for the chat and for the session.
TEST(AhpEndpoint, WholeTurnsFoldIntoTheSnapshotTakenAfterwards) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    // The entries run one after another on the same daemon and connection, so each must finish its
    // turn, and leave no unread actions, before the next begins.
    const std::vector<WholeTurn> turns = {
        {"sh",
         "/approve echo hi",
         {{"chat/toolCallReady",
           [](WholeTurnRun& run, const Value& ready) { answer_from_ide(run, ready, true); }}},
         {R"("kind":"reasoning")", R"("toolName":"bash")", "chat/toolCallComplete"},
         [](WholeTurnRun& run) {
             // The shell command ran in a terminal of its own, which holds its output.
             const Value* done = run.last_of("chat/toolCallComplete");
             ASSERT_TRUE(done);
             const Value& part = at(*done, {"action", "result", "content"}).as_array().at(0);
             EXPECT_EQ(at(part, {"type"}).as_string(), "terminal") << text_of(*done);
             const std::string terminal = at(part, {"resource"}).as_string();
             // The terminal's channel is derived from the session id and the tool call id, so it
             // can be worked out without reading it from the result.
             EXPECT_EQ(terminal, ahp::terminal_channel_uri(
                                     run.id, at(*done, {"action", "toolCallId"}).as_string()));
             // The command has already ended, yet its terminal can still be subscribed and shows
             // the output and the status "exited".
             const Value snapshot = run.snapshot(terminal);
             const std::string state = text_of(at(snapshot, {"state"}));
             EXPECT_NE(state.find("$ echo hi"), std::string::npos) << state;
             EXPECT_EQ(at(snapshot, {"state", "lifecycle", "status"}).as_string(), "exited")
                 << state;
             // The command is known, so its output is a command part of its own, complete.
             const Value& content = at(snapshot, {"state", "content"});
             ASSERT_TRUE(content.is_array() && content.as_array().size() == 1u) << state;
             const Value& command = content.as_array()[0];
             EXPECT_EQ(at(command, {"type"}).as_string(), "command") << state;
             EXPECT_EQ(at(command, {"commandLine"}).as_string(), "echo hi") << state;
             EXPECT_EQ(at(command, {"output"}).as_string(), "$ echo hi\nexecuted (allow_once)\n")
                 << state;
             EXPECT_TRUE(at(command, {"isComplete"}).is_bool() &&
                         at(command, {"isComplete"}).as_bool())
                 << state;
         },
         "thinking, a shell tool approved from the IDE and its terminal"},
        {"wf",
         "/tools-mid build",
         // The mock's codemode question carries no options in its payload, so the IDE can
         // only turn it down.
         {{"chat/toolCallReady",
           [](WholeTurnRun& run, const Value& ready) { answer_from_ide(run, ready, false); }}},
         {R"("toolName":"workflow")", R"("toolName":"codemode")", "chat/toolCallComplete",
          "Rejected codemode for build (reject)."},
         nullptr,
         "a tool that needs no question, then one turned down from the IDE"},
        {"ed",
         "/edit notes.txt",
         {},
         {R"("toolName":"edit")", "chat/toolCallComplete", "Edited notes.txt."},
         [](WholeTurnRun& run) {
             // The session's changeset and the turn's both hold the edited file.
             for (const std::string& changeset :
                  {ahp::session_changeset_uri(run.id), ahp::turn_changeset_uri(run.id, run.turn)}) {
                 // Taken after the turn, so both changesets must still be available then, one
                 // addressed by the session alone and one by session and turn.
                 const std::string state = text_of(at(run.snapshot(changeset), {"state"}));
                 EXPECT_NE(state.find("notes.txt"), std::string::npos) << changeset << " " << state;
             }
         },
         "a file edit"},
        {"st",
         "/await-steer go",
         {{"chat/responsePart",
           [](WholeTurnRun& run, const Value&) {
               // Sent at the first piece of the response. The step is then marked done, so later
               // pieces do not send the steering message again.
               run.dispatch(
                   R"({"type":"chat/pendingMessageSet","kind":"steering","id":"steer-1","message":{"text":"turn left","origin":{"kind":"user"}}})");
           }}},
         {"chat/pendingMessageSet", "chat/pendingMessageRemoved", "[steered: turn left]"},
         [](WholeTurnRun& run) {
             const std::string all = text_of(run.snapshot(run.chat));
             EXPECT_NE(all.find("[steered: turn left]"), std::string::npos) << all;
         },
         "steering from the IDE while the turn runs"},
        {"bt",
         "/slow aside",
         {{"chat/responsePart",
           [](WholeTurnRun& run, const Value&) {
               // Opens a pipe of its own, as the app would, beside the IDE's connection. The reply
               // is awaited inside the step, and reading the turn's actions resumes afterwards.
               auto pipe = app_pipe(run.d.daemon);
               ASSERT_TRUE(pipe);
               pipe->send_all(
                   R"({"jsonrpc":"2.0","id":2,"method":"kavrel/session/btw","params":{"session_id":")" +
                   run.id +
                   R"(","btw_id":"btw-1","text":"what time is it","history":[]}})"
                   "\n");
               auto reply = pipe->read_line();
               ASSERT_TRUE(reply);
               EXPECT_NE(reply->find(R"("result")"), std::string::npos) << *reply;
           }}},
         {"step 4: aside"},
         nullptr,
         "a side question over the app pipe while the turn runs"},
    };
    for (const WholeTurn& t : turns) {
        SCOPED_TRACE(t.why);
        WholeTurnRun run{d, c, t.id};
        d.trusted_session(c, run.session, t.id);
        // Both snapshots are taken before the turn starts and are the bases of the two folds.
        // Taking them also subscribes the client to chat and session, so the actions of both
        // channels end up in the same list.
        const Value chat_at_start = run.snapshot(run.chat);
        const Value session_at_start = run.snapshot(run.session);
        std::string start =
            R"({"type":"chat/turnStarted","turnId":")" + run.turn + R"(","message":{"text":)";
        // Adds the quotes and escapes the prompt, which is why the text before it ends right after
        // the colon.
        json::write_string(start, t.prompt);
        run.dispatch(start + R"(,"origin":{"kind":"user"}}})");
        std::vector<bool> done(t.steps.size(), false);
        for (;;) {
            // Reads actions until the chat's turnComplete. Each one is recorded first and then
            // offered to the steps still open, so an action sent by a step arrives here later like
            // any other.
            auto n = c.next_notification("action");
            // When nothing more comes, the actions so far are printed, cut to 300 characters each,
            // to show where the turn stopped. The assertion below then ends the test.
            if (!n) {
                for (const Value& a : run.actions) ADD_FAILURE() << text_of(a).substr(0, 300);
            }
            ASSERT_TRUE(n) << d.daemon.process().err();
            const Value params = at(*n, {"params"});
            // Recorded before the check for the end, so that turnComplete itself is part of the
            // fold.
            run.actions.push_back(params);
            const std::string type = at(params, {"action", "type"}).as_string();
            if (at(params, {"channel"}).as_string() == run.chat && type == "chat/turnComplete") {
                break;
            }
            for (std::size_t i = 0; i < t.steps.size(); ++i) {
                // A step already taken is passed over, so a type that occurs many times triggers
                // it once.
                if (done[i] || t.steps[i].after != type) continue;
                // A tool call that asks nothing leaves the step open for a later one that does. In
                // the "wf" turn the workflow tool needs no question, and the answer is meant for
                // codemode.
                if (type == "chat/toolCallReady" && at(params, {"action", "options"}).is_null()) {
                    continue;
                }
                done[i] = true;
                t.steps[i].act(run, params);
            }
        }
        // A step that never came up would leave its case untested, so it counts as a failure even
        // though the turn completed.
        for (std::size_t i = 0; i < done.size(); ++i) EXPECT_TRUE(done[i]) << t.steps[i].after;
        for (const std::string& type : t.shows) EXPECT_TRUE(run.seen(type)) << type;

        // The fresh snapshots come after every action numbered up to their fromSeq.
        const Value chat_now = run.snapshot(run.chat);
        const Value session_now = run.snapshot(run.session);
        // Actions that arrived while the client waited for a reply are kept in c.seen. They may be
        // included in the new snapshots already, so the fold would come out short without them.
        for (const Value& m : c.seen) {
            if (AhpClient::method_of(m) == "action") run.actions.push_back(at(m, {"params"}));
        }
        // Emptied so that the next turn does not pick up this turn's actions.
        c.seen.clear();
        // Chat and session actions draw on one sequence of numbers, so the mixed list must grow
        // strictly across both channels.
        std::uint64_t last = 0;
        for (const Value& a : run.actions) {
            EXPECT_GT(u64(at(a, {"serverSeq"})), last) << text_of(a);
            last = u64(at(a, {"serverSeq"}));
        }
        // The fold is given the new snapshot's fromSeq as its limit, so that it covers the same
        // actions as that snapshot. The chat's reducer is built from the new snapshot, whereas the
        // session's needs nothing besides state and action.
        EXPECT_EQ(json::to_text(folded<ahp::ChatState>(chat_at_start, run.actions,
                                                       u64(at(chat_now, {"fromSeq"})),
                                                       chat_reducer(chat_now))),
                  text_of(at(chat_now, {"state"})));
        EXPECT_EQ(json::to_text(folded<ahp::SessionState>(session_at_start, run.actions,
                                                          u64(at(session_now, {"fromSeq"})),
                                                          &ahp::reduce_session)),
                  text_of(at(session_now, {"state"})));
        if (t.check) t.check(run);
    }
}

// The markdown of the turn's answer: its responsePart's content.
std::string answered_turn(AhpClient& c, const std::string& chat, const std::string& turn,
                          const std::string& text, int client_seq) {
    // Holds the text with its quotes, so a prompt may contain characters that need escaping.
    std::string quoted;
    json::write_string(quoted, text);
    auto reply =
        c.call("dispatchAction",
               R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(client_seq) +
                   R"(,"action":{"type":"chat/turnStarted","turnId":")" + turn +
                   R"(","message":{"text":)" + quoted + R"(,"origin":{"kind":"user"}}}})");
    EXPECT_TRUE(reply && at(*reply, {"result"}).is_null());
    std::string content;
    // An answer can arrive in several parts, which are joined in the order received. If the turn
    // never completes or has no parts, the text is shorter or empty and the caller's comparison
    // fails.
    for (const Value& a : actions_until(c, chat, "chat/turnComplete")) {
        if (at(a, {"action", "type"}).as_string() == "chat/responsePart") {
            content += at(a, {"action", "part", "content"}).as_string();
        }
    }
    return content;
}

// The first half checks answers given without the agent, the second half the settings: refused
// changes must leave the values as they were, and an accepted one must come back through the
// daemon's session.
TEST(AhpEndpoint, TheContextCardAndSettingsFromTheIde) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    d.trusted_session(c, "ahp-session:/cx", "cx");
    const std::string chat = "ahp-chat:/cx";
    const std::string session = "ahp-session:/cx";
    std::vector<Value> ignored;
    (void)resubscribed(c, chat, ignored);

    // "/context" never reaches the agent: the endpoint answers with the card of its report.
    const std::string card = answered_turn(c, chat, "t-1", "/context", 1);
    // rfind with position 0 can match only at the very start, so this tests how the card begins.
    EXPECT_EQ(card.rfind("**Context**: ", 0), 0u) << card;
    EXPECT_NE(card.find("| \U0001F7E6 Tool definitions (12 tools) |"), std::string::npos) << card;
    // Words after the command other than "exact" do not turn it into a prompt; the answer is the
    // usage line.
    EXPECT_EQ(answered_turn(c, chat, "t-2", "/context of what", 2),
              "Usage: /context, or /context exact for the provider's count.");

    // Settings: a refusal is numbered and seen by every watcher of the session; the daemon's
    // session keeps its mode. An accepted change reaches the daemon's session and comes back
    // in the values.
    auto [watcher, start] = watching(d, "ide-w", session);
    // The values before any change, compared once to show that the refusals did nothing and again
    // to notice when the accepted change has arrived.
    const std::string before = text_of(at(start, {"state", "config", "values"}));
    struct Refused {
        std::string action;
        std::string reason;
    };
    int seq = 10;
    // Names are case-sensitive, so "Ask" and "HIGH" are unknown. In the third case a valid mode
    // stands next to an unknown setting, and the change is refused as a whole. The text is spliced
    // in right after "config":, which lets the fourth case close the object and add "replace"
    // beside it.
    for (const Refused& r : std::vector<Refused>{
             {R"({"kavrel.permissionMode":"Ask"})",
              "kavrel.permissionMode: unknown permission mode"},
             {R"({"kavrel.thinkingLevel":"HIGH"})", "kavrel.thinkingLevel: unknown thinking level"},
             {R"({"kavrel.permissionMode":"ask","colour":"red"})", "colour: unknown setting"},
             {R"({"kavrel.permissionMode":"ask"},"replace":true)",
              "Replacing all settings is not supported"},
         }) {
        c.call("dispatchAction",
               R"({"channel":")" + session + R"(","clientSeq":)" + std::to_string(++seq) +
                   R"(,"action":{"type":"session/configChanged","config":)" + r.action + "}}");
        // Read from the watcher, a different client from the sender, so this shows that the
        // refusal reaches everyone following the session, with the sender's origin.
        auto seen = watcher.next_notification("action");
        ASSERT_TRUE(seen) << r.reason;
        EXPECT_EQ(at(*seen, {"params", "rejectionReason"}).as_string(), r.reason);
        EXPECT_EQ(text_of(at(*seen, {"params", "origin"})),
                  R"({"clientId":"ide-1","clientSeq":)" + std::to_string(seq) + "}");
    }
    EXPECT_EQ(text_of(at(resubscribed(watcher, session, ignored), {"state", "config", "values"})),
              before);

    c.call(
        "dispatchAction",
        R"({"channel":")" + session +
            R"(","clientSeq":20,"action":{"type":"session/configChanged","config":{"kavrel.permissionMode":"ask","kavrel.thinkingLevel":"low"}}})");
    std::string values;
    // The accepted change takes effect by way of the daemon's session, so it is polled for, up to
    // 100 times with 50 ms between, about 5 seconds. The loop stops at the first difference, which
    // relies on both settings appearing in the same snapshot.
    for (int i = 0; i < 100; ++i) {
        values =
            text_of(at(resubscribed(watcher, session, ignored), {"state", "config", "values"}));
        if (values != before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(values, R"({"kavrel.permissionMode":"ask","kavrel.thinkingLevel":"low"})") << before;
}

}  // namespace
}  // namespace kavrel::testing
