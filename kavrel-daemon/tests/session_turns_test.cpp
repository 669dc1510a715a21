// Turns on the real daemon's mock engine, seen through attached clients: every event in order,
// replay and gaps on reattach, approvals (also from a remote WebSocket client), steering, side
// questions, compaction, cancellation and a client that stops reading.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "runtime/task.h"
#include "session_bus/session_bus.h"
#include "session_harness.h"

namespace kavrel::daemon::testing {
namespace {

using kavrel::testing::RawSocket;

// The event at index i must carry first + i, so a lost, repeated or swapped event shows up as a
// mismatch, labelled with its type. An empty list passes, so callers need another check that
// events arrived at all.
void expect_consecutive(const std::vector<wire::EventEnvelope>& events, std::uint64_t first) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].seq, first + i) << wire::event_type(events[i].event);
    }
}

// GoogleTest builds a new fixture for each test, so each one has its own daemon. That is why the
// tests can expect exact sequence numbers and session counts.
class SessionTurns : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a daemon
    // that did not start.
    void SetUp() override { ASSERT_TRUE(daemon.started()); }
    MockDaemon daemon;
};

TEST_F(SessionTurns, APromptStreamsEveryEventOfItsTurnInOrderToEveryAttachedClient) {
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // this statement ends. run_bounded therefore has to finish the coroutine before it returns.
    // The other tests have the same shape.
    run_bounded([&]() -> asio::awaitable<void> {
        auto first = co_await daemon.connect("first");
        auto second = co_await daemon.connect("second");
        std::string id = co_await create_session(first);
        const std::string known =
            ",\"last_epoch\":\"" + daemon.record().daemon_epoch + "\",\"after_seq\":0";
        SessionEventStream a, b;
        json::Value attached = co_await attach(first, a, id, known);
        EXPECT_EQ(json::to_text(attached), "{\"gap\":false,\"current_epoch\":\"" +
                                               daemon.record().daemon_epoch + "\",\"events\":[]}");
        (void)co_await attach(second, b, id, known);

        // The reply arrives when the turn has ended. The events are read from the two streams
        // afterwards, so they have to be kept there until then.
        json::Value reply = co_await ok(first, "kavrel/session/prompt", prompt_params(id, "hi"));
        EXPECT_EQ(json::to_text(reply),
                  "{\"session_id\":\"" + id + "\",\"stop_reason\":\"end_turn\"}");

        // A plain prompt gives these five events: the first message_committed is the user's
        // message, the second the assistant's answer. Other tests count on this number when they
        // work out sequence numbers.
        const std::vector<std::string> turn{"session_status_changed", "message_committed",
                                            "text_delta", "message_committed", "turn_finished"};
        for (SessionEventStream* stream : {&a, &b}) {
            std::vector<wire::EventEnvelope> events =
                co_await events_through(*stream, "turn_finished");
            EXPECT_EQ(types_of(events), turn);
            // Numbering starts at 1 for a new session, and both clients see the same numbers,
            // because they belong to the session and not to the connection.
            expect_consecutive(events, 1);
            EXPECT_EQ(as<wire::event::TextDelta>(events[2]).delta, "mock-echo: hi");
            EXPECT_EQ(as<wire::event::MessageCommitted>(events[1]).message.role, "user");
            EXPECT_EQ(as<wire::event::TurnFinished>(events[4]).stop_reason, "end_turn");
            for (const wire::EventEnvelope& e : events) {
                EXPECT_EQ(e.session_id, id);
                EXPECT_EQ(e.daemon_epoch, daemon.record().daemon_epoch);
            }
        }
    }());
}

TEST_F(SessionTurns, ReattachReplaysWhatIsMissingAndAGapOrAnotherEpochGetsASnapshot) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        std::string id = co_await create_session(client);
        (void)co_await ok(client, "kavrel/session/prompt", prompt_params(id, "one"));
        (void)co_await ok(client, "kavrel/session/prompt", prompt_params(id, "two"));

        const std::string epoch = daemon.record().daemon_epoch;
        SessionEventStream stream;
        // Two turns of five events have used the numbers 1 to 10. A client that has seen up to 3
        // is missing 4 to 10, which makes the seven events expected below.
        json::Value replay = co_await attach(client, stream, id,
                                             ",\"last_epoch\":\"" + epoch + "\",\"after_seq\":3");
        EXPECT_FALSE(replay.find("gap")->as_bool());
        const json::Array& events = replay.find("events")->as_array();
        // The ASSERT macros of GoogleTest leave by a plain return, which a coroutine may not
        // contain, so a check that must stop the test uses this macro instead.
        KAVREL_REQUIRE_EQ(events.size(), 7u);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].find("seq")->as_u64(), 4 + i);
        }
        // Live events continue right after the replay, none twice.
        (void)co_await ok(client, "kavrel/session/prompt", prompt_params(id, "three"));
        // The third turn takes the numbers 11 to 15. Getting 11 first shows that the stream
        // neither repeats the replayed 10 nor skips ahead.
        wire::EventEnvelope next = co_await next_event(stream);
        EXPECT_EQ(next.seq, 11u);

        struct Case {
            std::string why;
            std::string known;
        };
        // A replay needs both the current epoch and a position the session has reached. Each case
        // breaks one of these: a wrong or absent epoch, an absent position, or 99 when the newest
        // event is 15.
        const Case gaps[] = {
            {"another epoch", ",\"last_epoch\":\"other\",\"after_seq\":3"},
            {"no epoch", ",\"after_seq\":3"},
            {"no after_seq", ",\"last_epoch\":\"" + epoch + "\""},
            {"ahead of the bus", ",\"last_epoch\":\"" + epoch + "\",\"after_seq\":99"},
        };
        for (const Case& c : gaps) {
            SessionEventStream s;
            json::Value gap = co_await attach(client, s, id, c.known);
            EXPECT_TRUE(gap.find("gap")->as_bool()) << c.why;
            // The snapshot stands for everything up to event 15, the last of three turns with five
            // events each. It holds six messages, one from the user and one from the assistant per
            // turn, and "events" is left out altogether.
            EXPECT_EQ(gap.find("snapshot_seq")->as_u64(), 15u) << c.why;
            EXPECT_EQ(gap.find("snapshot")->find("committed_messages")->as_array().size(), 6u)
                << c.why;
            EXPECT_EQ(gap.find("events"), nullptr) << c.why;
        }
    }());
}

TEST_F(SessionTurns, EventsEvictedFromTheReplayLogGiveAGap) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        std::string id = co_await create_session(client);
        // The user message, its echo and the assistant message: about 9 MiB, past the 8 MiB log.
        (void)co_await ok(client, "kavrel/session/prompt",
                          prompt_params(id, std::string(3 << 20, 'x')));
        const std::string epoch = ",\"last_epoch\":\"" + daemon.record().daemon_epoch + "\"";
        SessionEventStream stream;
        // Position 0 needs event 1, which the log has dropped, so the client gets a gap although
        // its epoch is right.
        json::Value gap = co_await attach(client, stream, id, epoch + ",\"after_seq\":0");
        EXPECT_TRUE(gap.find("gap")->as_bool());
        EXPECT_EQ(gap.find("snapshot_seq")->as_u64(), 5u);
        // Position 5 is the newest event of the one turn, so nothing is missing. Dropped events
        // cause a gap just for a client that still needs them.
        json::Value current = co_await attach(client, stream, id, epoch + ",\"after_seq\":5");
        EXPECT_FALSE(current.find("gap")->as_bool());
        EXPECT_TRUE(current.find("events")->as_array().empty());
    }());
}

TEST_F(SessionTurns, AnApprovalIsAnsweredByAClientAndCountsAsActivityWhileItWaits) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        // The turn cannot end before the approval is answered, so waiting for the prompt's reply
        // here would block for good. start() sends the request and finished() collects the reply
        // later.
        auto prompt =
            co_await start(client, "kavrel/session/prompt", prompt_params(id, "/approve  ls "));
        // This passes over the events that come before the question. The request_id in it is what
        // ties an answer to this approval.
        wire::EventEnvelope asked = co_await next_of_type(stream, "approval_requested");
        const std::string request_id =
            as<wire::event::ApprovalRequested>(asked).approval.request_id;

        // Asked while the turn is still waiting, so the turn and its approval both count; after
        // the turn has ended the same request has to give 0 for both.
        json::Value status = co_await ok(client, "kavrel/daemon/status", "null");
        EXPECT_EQ(status.find("active_turns")->as_u64(), 1u);
        EXPECT_EQ(status.find("pending_approvals")->as_u64(), 1u);
        EXPECT_EQ(status.find("session_count")->as_u64(), 1u);

        const std::string answer = "{\"session_id\":\"" + id + "\",\"request_id\":\"" + request_id +
                                   "\",\"decision\":\"allow-once\"}";
        json::Value claimed = co_await ok(client, "kavrel/approval/respond", answer);
        EXPECT_EQ(json::to_text(claimed), "{\"claimed\":true,\"request_id\":\"" + request_id +
                                              "\",\"decision\":\"allow-once\"}");
        json::Value reply = co_await finished(prompt);
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "end_turn");

        // The approval_requested event was already taken from the stream, so this list starts with
        // what the answer set off.
        std::vector<wire::EventEnvelope> rest = co_await events_through(stream, "turn_finished");
        EXPECT_EQ(types_of(rest), (std::vector<std::string>{"approval_resolved", "tool_start",
                                                            "tool_update", "tool_end", "text_delta",
                                                            "message_committed", "turn_finished"}));
        // The prompt was "/approve  ls " with extra spaces, and the command comes out as "ls". The
        // client answers "allow-once" with a hyphen, while the engine's texts spell it allow_once.
        EXPECT_EQ(as<wire::event::ToolUpdate>(rest[2]).chunk, "$ ls\nexecuted (allow_once)\n");
        EXPECT_EQ(as<wire::event::TextDelta>(rest[4]).delta, "Approved (allow_once) and ran `ls`.");

        // Answered once only; an unknown session is an error.
        json::Value again = co_await ok(client, "kavrel/approval/respond", answer);
        // A late answer is no error: the call succeeds and reports that it claimed nothing.
        EXPECT_FALSE(again.find("claimed")->as_bool());
        ClientError unknown = co_await refused(
            client, "kavrel/approval/respond",
            "{\"session_id\":\"nope\",\"request_id\":\"r\",\"decision\":\"allow\"}");
        EXPECT_EQ(error_text(unknown), "{\"code\":-32020,\"message\":\"unknown session: nope\"}");
        status = co_await ok(client, "kavrel/daemon/status", "null");
        EXPECT_EQ(status.find("active_turns")->as_u64(), 0u);
        EXPECT_EQ(status.find("pending_approvals")->as_u64(), 0u);
    }());
}

// A WebSocket connection that handshakes as a remote client; replies are matched by id.
class RemoteClient {
  public:
    // The token is sent twice, in the upgrade request and again in the handshake. A failure at any
    // step throws, so a constructed object has a connection on which calls can be made.
    RemoteClient(std::uint16_t port, const std::string& token) {
        std::optional<RawSocket> connected = RawSocket::connect_tcp(port);
        if (connected) socket_.emplace(std::move(*connected));
        if (!socket_ || !socket_->send_all(
                            kavrel::testing::upgrade_request({"Authorization: Bearer " + token}))) {
            throw std::runtime_error("no WebSocket connection");
        }
        auto response = socket_->read_http_response();
        // Status 101 is HTTP's sign that the connection has switched to WebSocket; after any other
        // answer, frames could not be read from it.
        if (!response || response->first.find(" 101 ") == std::string::npos) {
            throw std::runtime_error("the upgrade was refused");
        }
        // The "client_scope" field is what declares this client remote. The local clients in these
        // tests come through daemon.connect() instead.
        json::Value handshake =
            call("kavrel/daemon/handshake",
                 "{\"token\":\"" + token +
                     "\",\"client_name\":\"remote\",\"client_version\":\"1\","
                     "\"protocol_version\":\"0.2.0\",\"client_scope\":\"remote\"}");
        if (!handshake.find("result")) throw std::runtime_error("remote handshake failed");
    }

    // Sends one request and waits for its reply without co_await, so the calling coroutine stands
    // still meanwhile. The params are pasted in as they are and must already be JSON text. The
    // whole message is returned, so a caller can look at "error" as well as "result".
    json::Value call(const std::string& method, const std::string& params) {
        const std::uint64_t id = ++last_id_;
        const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                                    ",\"method\":\"" + method + "\",\"params\":" + params + "}";
        // 0x1 is the WebSocket opcode for a text frame.
        if (!socket_->send_all(kavrel::testing::client_frame(0x1, request))) {
            throw std::runtime_error("remote send failed");
        }
        for (;;) {
            auto frame = kavrel::testing::read_server_frame(*socket_);
            if (!frame) throw std::runtime_error("the remote connection ended");
            json::Value message = parse_json(frame->second);
            const json::Value* reply_id = message.find("id");
            // Messages without this id, such as notifications, are dropped. The type is checked
            // before the number is read, because an id may also be a string or null.
            if (reply_id && reply_id->is_number() && reply_id->as_u64() == id) return message;
        }
    }

  private:
    // Empty until the constructor has connected; later calls rely on it being filled.
    std::optional<RawSocket> socket_;
    std::uint64_t last_id_ = 0;
};

TEST_F(SessionTurns, ARemoteClientMayNotAnswerTrustOrAllowAlwaysButMayAllowOnce) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto local = co_await daemon.connect();
        RemoteClient remote(daemon.record().ws_port, daemon.token());
        std::string id = co_await create_session(local);
        SessionEventStream stream;
        (void)co_await attach(local, stream, id);
        // Both clients build their answers with this, so a refusal comes from who is asking and
        // what is chosen, not from a difference in the request.
        auto respond = [&](const std::string& request_id, const std::string& decision) {
            return "{\"session_id\":\"" + id + "\",\"request_id\":\"" + request_id +
                   "\",\"decision\":\"" + decision + "\"}";
        };

        auto trust = co_await start(local, "kavrel/session/prompt",
                                    prompt_params(id, "/trust-approve /srv/p"));
        wire::EventEnvelope asked = co_await next_of_type(stream, "approval_requested");
        std::string request_id = as<wire::event::ApprovalRequested>(asked).approval.request_id;
        // The refusal must leave the question open: the local client answers the same request_id
        // right after it, and the turn then ends normally.
        json::Value refusal =
            remote.call("kavrel/approval/respond", respond(request_id, "trust-project"));
        EXPECT_EQ(json::to_text(*refusal.find("error")),
                  "{\"code\":-32060,\"message\":\"a remote client may not answer the project trust "
                  "question\",\"data\":{\"reason\":\"remote_client_forbidden\"}}");
        (void)co_await ok(local, "kavrel/approval/respond", respond(request_id, "trust-project"));
        json::Value reply = co_await finished(trust);
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "end_turn");
        // The trust turn's text has to be taken before the next prompt, since the stream is read
        // in order and the next search goes on from here.
        wire::EventEnvelope answer = co_await next_of_type(stream, "text_delta");
        EXPECT_EQ(as<wire::event::TextDelta>(answer).delta,
                  "Trusted project /srv/p (trust-project).");

        auto command =
            co_await start(local, "kavrel/session/prompt", prompt_params(id, "/approve ls"));
        asked = co_await next_of_type(stream, "approval_requested");
        request_id = as<wire::event::ApprovalRequested>(asked).approval.request_id;
        // Here it is the choice that is refused, not the question. The approval stays open, and
        // the same remote client then claims it with "allow-once".
        refusal = remote.call("kavrel/approval/respond", respond(request_id, "allow_always"));
        EXPECT_EQ(refusal.find("error")->find("message")->as_string(),
                  "a remote client may not choose an allow-always option");
        json::Value allowed =
            remote.call("kavrel/approval/respond", respond(request_id, "allow-once"));
        EXPECT_TRUE(allowed.find("result")->find("claimed")->as_bool());
        reply = co_await finished(command);
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "end_turn");
    }());
}

TEST_F(SessionTurns, SteerSideQuestionAndCompaction) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        auto steer = [&](const std::string& steer_id, const std::string& text) {
            return "{\"session_id\":\"" + id + "\",\"steer_id\":\"" + steer_id + "\",\"text\":\"" +
                   text + "\",\"attachments\":[]}";
        };

        // With no turn running there is nothing to steer, so the text is not queued. The call
        // still succeeds and gives the reason.
        json::Value idle = co_await ok(client, "kavrel/session/steer", steer("st-0", "early"));
        EXPECT_EQ(json::to_text(idle),
                  "{\"queued\":false,\"steer_id\":\"st-0\",\"reason\":\"idle\"}");

        auto turn =
            co_await start(client, "kavrel/session/prompt", prompt_params(id, "/await-steer x"));
        // Waiting for the first step makes sure the turn is running before the steer is sent; sent
        // too early, it would be answered as idle, like the one above.
        wire::EventEnvelope step = co_await next_of_type(stream, "text_delta");
        EXPECT_EQ(as<wire::event::TextDelta>(step).delta, "step 1: x\n");
        json::Value queued = co_await ok(client, "kavrel/session/steer", steer("st-1", "go left"));
        EXPECT_EQ(json::to_text(queued), "{\"queued\":true,\"steer_id\":\"st-1\"}");
        json::Value reply = co_await finished(turn);
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "end_turn");
        std::vector<wire::EventEnvelope> rest = co_await events_through(stream, "turn_finished");
        // The steer is queued at once but announced after further text, and then committed as a
        // user message inside the same turn. One turn_finished therefore covers both the prompt
        // and the steer.
        EXPECT_EQ(types_of(rest),
                  (std::vector<std::string>{"steer_queued", "text_delta", "text_delta",
                                            "text_delta", "steer_announced", "message_committed",
                                            "text_delta", "message_committed", "turn_finished"}));
        EXPECT_EQ(as<wire::event::SteerQueued>(rest[0]).preview, "go left");
        // Index 5 is the message made from the steer, marked as steered so that it can be told
        // from an ordinary prompt.
        EXPECT_TRUE(as<wire::event::MessageCommitted>(rest[5]).message.steered);
        EXPECT_EQ(as<wire::event::TextDelta>(rest[6]).delta, "\n[steered: go left]");

        json::Value btw = co_await ok(
            client, "kavrel/session/btw",
            "{\"session_id\":\"" + id + "\",\"btw_id\":\"b1\",\"text\":\" why? \",\"history\":[]}");
        // The text is passed on untrimmed: the space after the colon and the one that begins "
        // why? " give two in a row.
        EXPECT_EQ(json::to_text(btw),
                  "{\"btw_id\":\"b1\",\"text\":\"mock-btw:  why? \",\"stop_reason\":\"end_turn\"}");
        std::vector<wire::EventEnvelope> side = co_await events_through(stream, "btw_done");
        // A side question brings its own two events and none of those of a turn, so no message is
        // committed for it.
        EXPECT_EQ(types_of(side), (std::vector<std::string>{"btw_delta", "btw_done"}));
        // The side question b1 is already over, yet the cancel reports true and publishes a
        // btw_done. With nothing to name, that event has an empty btw_id.
        json::Value cancelled =
            co_await ok(client, "kavrel/session/btw_cancel", "{\"session_id\":\"" + id + "\"}");
        EXPECT_EQ(json::to_text(cancelled), "{\"cancelled\":true}");
        wire::EventEnvelope done = co_await next_event(stream);
        EXPECT_EQ(as<wire::event::BtwDone>(done).stop_reason, "cancelled");
        EXPECT_TRUE(as<wire::event::BtwDone>(done).btw_id.empty());

        struct Case {
            const char* instructions;
            const char* user_text;
        };
        // Instructions are trimmed and put after "/compact". When they are blank or absent, the
        // command stands alone, without a trailing space.
        const std::vector<Case> compactions = {
            {",\"instructions\":\"  keep it short \"", "/compact keep it short"},
            {",\"instructions\":\"   \"", "/compact"},
            {"", "/compact"},
        };
        for (const Case& c : compactions) {
            json::Value compacted =
                co_await ok(client, "kavrel/session/compact",
                            "{\"session_id\":\"" + id + "\"" + std::string(c.instructions) + "}");
            EXPECT_EQ(json::to_text(compacted),
                      "{\"session_id\":\"" + id + "\",\"stop_reason\":\"end_turn\"}");
            std::vector<wire::EventEnvelope> events =
                co_await events_through(stream, "turn_finished");
            // Compaction runs as a turn of five events. Index 1 is the committed user message with
            // the command text and index 2 the engine's answer, so the count is checked before
            // they are read.
            KAVREL_REQUIRE_EQ(events.size(), 5u);
            EXPECT_EQ(as<wire::event::MessageCommitted>(events[1]).message.text, c.user_text);
            EXPECT_EQ(as<wire::event::TextDelta>(events[2]).delta, "Context compacted.");
        }
    }());
}

TEST_F(SessionTurns, CancelEndsAHeldTurnAndAnApprovalWait) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        std::string id = co_await create_session(client);
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        const std::string cancel = "{\"session_id\":\"" + id + "\"}";

        auto held = co_await start(client, "kavrel/session/prompt", prompt_params(id, "/hold"));
        (void)co_await next_of_type(stream, "message_committed");
        // The user's message has been seen by now, so the turn is under way and the cancel has
        // something to end.
        json::Value cancelled = co_await ok(client, "kavrel/session/cancel", cancel);
        EXPECT_EQ(json::to_text(cancelled), "{\"cancelled\":true}");
        json::Value reply = co_await finished(held);
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "cancelled");
        // next_event takes whatever comes next, so this also shows that nothing is published
        // between the user's message and the end of the cancelled turn.
        wire::EventEnvelope end = co_await next_event(stream);
        EXPECT_EQ(as<wire::event::TurnFinished>(end).stop_reason, "cancelled");

        auto waiting =
            co_await start(client, "kavrel/session/prompt", prompt_params(id, "/approve rm"));
        // The cancel must wait for this event; otherwise it could end the turn before there is an
        // approval to resolve.
        wire::EventEnvelope asked = co_await next_of_type(stream, "approval_requested");
        (void)co_await ok(client, "kavrel/session/cancel", cancel);
        reply = co_await finished(waiting);
        EXPECT_EQ(reply.find("stop_reason")->as_string(), "cancelled");
        std::vector<wire::EventEnvelope> rest = co_await events_through(stream, "turn_finished");
        // The open approval is resolved before the turn finishes, under its own request_id and
        // with the decision "cancelled". A client showing the question thus learns that it no
        // longer needs an answer.
        EXPECT_EQ(types_of(rest), (std::vector<std::string>{"approval_resolved", "turn_finished"}));
        EXPECT_EQ(as<wire::event::ApprovalResolved>(rest[0]).request_id,
                  as<wire::event::ApprovalRequested>(asked).approval.request_id);
        EXPECT_EQ(as<wire::event::ApprovalResolved>(rest[0]).decision, "cancelled");

        // On an idle mock session a cancel changes nothing; an unknown one is an error.
        (void)co_await ok(client, "kavrel/session/cancel", cancel);
        json::Value listed = co_await ok(client, "kavrel/session/list", "null");
        // The first entry is the session under test, since this daemon has no other.
        EXPECT_EQ(listed.find("sessions")->as_array()[0].find("status")->as_string(), "idle");
        ClientError unknown =
            co_await refused(client, "kavrel/session/cancel", "{\"session_id\":\"x\"}");
        EXPECT_EQ(error_text(unknown), "{\"code\":-32020,\"message\":\"unknown session: x\"}");
    }());
}

TEST_F(SessionTurns, AClientThatStopsReadingHoldsUpNeitherTheSessionNorAnotherClient) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto reader = co_await daemon.connect();
        std::string id = co_await create_session(reader);
        SessionEventStream stream;
        (void)co_await attach(reader, stream, id);

        // A pipe client that attaches and then never reads again.
        std::optional<RawSocket> stalled = RawSocket::connect_pipe(daemon.record().ipc_endpoint);
        if (!stalled) throw std::runtime_error("no pipe connection");
        // Two requests in one write, one per line, with the handshake first because the attach
        // depends on it. Their replies stay unread until the loop at the end of the test.
        const std::string lines =
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"kavrel/daemon/handshake\",\"params\":"
            "{\"token\":\"" +
            daemon.token() +
            "\",\"client_name\":\"stalled\",\"client_version\":"
            "\"1\",\"protocol_version\":\"0.2.0\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"kavrel/daemon/attach\",\"params\":"
            "{\"session_id\":\"" +
            id + "\"}}\n";
        if (!stalled->send_all(lines)) throw std::runtime_error("stalled client could not write");

        // Far more than all that can be held for it, whatever the batching: its socket's
        // buffers, the write its writer is in, its connection's queue and the session's
        // fan-out each hold a few MiB at most. Each turn carries its text three times (the
        // user's message, the echo's delta and the answer).
        const std::string text(64 * 1024, 'x');
        const std::size_t published = 8 * SessionBus::kBroadcastBytes;
        // A turn carries 3 * 65536 = 196608 bytes of text. The division rounds down, and the added
        // turn takes the total past the amount wanted.
        const int turns = static_cast<int>(published / (3 * text.size())) + 1;
        // Each reply is awaited before the next prompt goes out. If the stalled client could hold
        // up the session, one of these calls would not return and the test would not get through
        // the loop.
        for (int i = 0; i < turns; ++i) {
            (void)co_await ok(reader, "kavrel/session/prompt", prompt_params(id, text));
        }
        std::vector<wire::EventEnvelope> seen;
        for (int i = 0; i < turns; ++i) {
            std::vector<wire::EventEnvelope> turn =
                co_await events_through(stream, "turn_finished");
            seen.insert(seen.end(), turn.begin(), turn.end());
        }
        // The reading client must have lost nothing, from the first event to the last, although
        // the other one was stuck all the while. Its list is also the measure for what the stalled
        // client gets.
        expect_consecutive(seen, 1);

        // The stalled client gets its events in order, skipping what it lost: the gap shows
        // in the sequence numbers.
        std::uint64_t last = 0;
        std::uint64_t received = 0;
        bool gap = false;
        // Runs until the stalled client has received the session's newest event. This relies on
        // older events being the ones dropped: if the last one were lost, the loop would wait for
        // it in vain.
        while (last < seen.back().seq) {
            std::optional<std::string> line = stalled->read_line();
            if (!line) throw std::runtime_error("the stalled client's stream ended");
            json::Value message = parse_json(*line);
            const json::Value* method = message.find("method");
            // Skips the replies to the handshake and the attach, which have no "method".
            if (!method || method->as_string() != "kavrel/daemon/event") continue;
            const json::Value* params = message.find("params");
            const std::uint64_t seq = params->find("seq")->as_u64();
            // Strictly rising numbers rule out both repeats and a changed order, while still
            // allowing for skipped events.
            EXPECT_GT(seq, last);
            // Compared before last moves on: after 5, the number 6 is no gap but 7 is. As last
            // starts at 0, a first event above 1 counts as a gap too.
            gap = gap || seq > last + 1;
            last = seq;
            ++received;
        }
        EXPECT_TRUE(gap);
        // Fewer events than the other client saw confirms that some were dropped for this one
        // instead of being stored without limit.
        EXPECT_LT(received, seen.size());
    }());
}

}  // namespace
}  // namespace kavrel::daemon::testing
