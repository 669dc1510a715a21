// The daemon-level and session arms of the method table, on an authenticated local connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admission_harness.h"
#include "platform/process_id.h"
#include "transport/dispatch.h"
#include "transport/pushers.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::daemon::testing {
namespace {

// Exercises the daemon, session, approval and attach methods over an authenticated connection and
// compares replies mostly as exact JSON text. Requests normally go through the harness's `call`,
// while tests about state kept between messages use one lasting handler. Session methods run
// against a scripted service that records its calls and returns prepared answers, so it has to be
// installed before such a request. The attach tests build on this with an event bus of their own:
// they offer a bus, attach, publish events, then close the producers and read which sequence
// numbers came through.
class DispatchTest : public AdmissionFixture {
  protected:
    void SetUp() override { handshake(); }

    // Hands the message to one handler that lives across the test's messages, as a
    // connection's read loop keeps its handler, and lets it flush what it holds.
    void handle_on_one_handler(std::string text) {
        // Built at the first message, after the handshake, and kept for the later messages of the
        // same test.
        if (!lasting_handler) {
            lasting_peer = std::make_shared<rpc::Peer>(outgoing, rpc::Incoming::requests);
            lasting_handler.emplace(state, connection, lasting_peer);
        }
        // Peer, handler and text are parameters and not captures, because parameters are stored in
        // the coroutine's frame while captures stay in the lambda object. The text is moved in, so
        // the frame owns it across the suspension.
        runtime.run([](rpc::Peer& p, AppHandler& h, std::string t) -> asio::awaitable<bool> {
            co_await p.handle(t, h);
            co_return true;
        }(*lasting_peer, *lasting_handler, std::move(text)));
    }

  private:
    std::shared_ptr<rpc::Peer> lasting_peer;
    // Declared after the peer, so it is destroyed before the peer it was built with.
    std::optional<AppHandler> lasting_handler;
};

TEST_F(DispatchTest, TheTableHoldsFortyNineDistinctNames) {
    auto names = app_method_names();
    EXPECT_EQ(names.size(), 49u);
    // The set drops duplicates, so an equal size proves that the names are distinct.
    std::set<std::string_view> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), 49u);
    for (std::string_view name : names) {
        // The bounds are the lengths of real names: `kavrel/config/get` has 17 characters and
        // `kavrel/session/set_permission_mode` has 34. A shorter or longer new name needs these
        // numbers changed.
        EXPECT_GE(name.size(), 17u) << name;
        EXPECT_LE(name.size(), 34u) << name;
    }
}

TEST_F(DispatchTest, StatusOfADaemonWithoutSessions) {
    // Set straight on the state, so the 3 in the reply shows that the count is read from there.
    state->attached_clients = 3;
    json::Value reply = call("kavrel/daemon/status", "{\"ignored\":true}");
    EXPECT_EQ(result_text(reply), "{\"daemon_epoch\":\"" + std::string(kEpoch) + "\",\"pid\":" +
                                      std::to_string(platform::current_process_id()) +
                                      ",\"active_turns\":0,\"pending_approvals\":0,"
                                      "\"attached_clients\":3,\"session_count\":0}");
}

// The reply the reader writes from the status record is, byte for byte, the one built through
// a JSON value (which the remote path still takes).
TEST_F(DispatchTest, StatusReplyTextIsThatOfTheValueReply) {
    struct Case {
        const char* id;
        const char* epoch;
        std::uint32_t pid;
        std::uint64_t attached;
        std::uint64_t ending_turns;
    };
    // The rows aim at places where two writers could differ: ids that are negative, fractional,
    // empty or escaped strings, epochs with quotes, backslashes and control characters, and the
    // largest 32-bit and 64-bit unsigned numbers.
    const Case cases[] = {
        {"7", "01900000-0000-7000-8000-000000000000", 1, 0, 0},
        {"0", "", 0, 1, 1},
        {"-3", "short", 4294967295u, 18446744073709551615ull, 2},
        {"\"a\\\"b\\u00e9\"", "e\"p\\och\n\x01\u00e9", 42, 5, 0},
        {"\"\"", "0123456789abcdef0123456789abcdef", 77, 16, 3},
        {"1.5", "x", 9, 0, 0},
        {"123456789012345", "tab\tand/slash", 2, 2, 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        state->daemon_epoch = c.epoch;
        state->pid = c.pid;
        state->attached_clients = c.attached;
        state->ending_turns->store(c.ending_turns);
        // Uses `send` and not `call`, because the comparison needs the reply's raw text and not a
        // parsed value.
        ASSERT_TRUE(send(std::string("{\"jsonrpc\":\"2.0\",\"id\":") + c.id +
                         ",\"method\":\"kavrel/daemon/status\"}"));
        wire::DaemonStatusResponse status;
        status.daemon_epoch = c.epoch;
        status.pid = c.pid;
        // There are no sessions here, so the ending turns are the whole count: 3 of them must give
        // `active_turns` 3. The fields not set keep their defaults.
        status.active_turns = c.ending_turns;
        status.attached_clients = c.attached;
        // Parsed from the same text that went into the request, so the expected reply repeats the
        // id as the parser understood it.
        rpc::RequestId id = *json::from_text<rpc::RequestId>(c.id);
        EXPECT_EQ(next_text(), rpc::reply_text(std::move(id), status.serialize_value())) << c.id;
    }
}

// One connection's statuses, each in a read of its own: a count taken for the replies of one
// read is not the answer to a status read after them.
TEST_F(DispatchTest, EachReadsStatusCountsAfresh) {
    const std::string status = R"({"jsonrpc":"2.0","id":5,"method":"kavrel/daemon/status"})";
    // The counts rise, fall, repeat and return to zero, so a value kept from an earlier message
    // shows up as a mismatch.
    for (std::uint64_t turns : {0u, 2u, 1u, 1u, 0u}) {
        state->ending_turns->store(turns);
        handle_on_one_handler(status);
        json::Value reply = *json::from_text<json::Value>(next_text());
        EXPECT_EQ(reply.find("result")->find("active_turns")->as_u64(), turns);
    }
}

// Lookups on several threads that never let the registry's queue empty: each holds the lock
// across a yield and queues again at once. The statuses take their turn among them, off the
// reader, so that the detach read between them is answered meanwhile; a drain's count takes
// its turn as well. Every reply comes while the lookups go on.
TEST_F(DispatchTest, StatusesAndDrainsCountInTheirTurnWhileTheRegistryStaysBusy) {
    state->ending_turns->store(1);  // a turn goes on: the drain answers and drains nothing
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> lookups = 0;
    // Takes its state by reference, so `stop` and `lookups` must outlive the tasks. That is why
    // the test joins them before it ends.
    auto look_up = [](DaemonState& s, std::atomic<bool>& stop,
                      std::atomic<std::uint64_t>& lookups) -> asio::awaitable<void> {
        while (!stop.load()) {
            auto sessions = co_await s.sessions.lock();
            lookups.fetch_add(1);
            co_await kavrel::testing::yield();
        }
    };
    std::vector<runtime::TaskHandle<void>> lookers;
    for (int i = 0; i < 4; ++i) {
        // A strand for each task lets the four run on different threads, while each one alone
        // stays sequential.
        lookers.push_back(runtime::spawn_task(asio::make_strand(runtime.executor()),
                                              look_up(*state, stop, lookups), "lookups"));
    }
    // Bounds the wait, so a registry that never grants its lock fails the assertion below instead
    // of hanging here.
    const auto deadline = std::chrono::steady_clock::now() + kavrel::testing::kHangLimit;
    // A thousand finished lookups show that the contention is under way before the first request
    // is sent.
    while (lookups.load() < 1000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(lookups.load(), 1000u);

    // All four messages go in before any reply is read, so they are outstanding together on one
    // connection.
    handle_on_one_handler(R"({"jsonrpc":"2.0","id":5,"method":"kavrel/daemon/status"})");
    handle_on_one_handler(
        R"({"jsonrpc":"2.0","id":6,"method":"kavrel/daemon/detach","params":{"session_id":"s"}})");
    handle_on_one_handler(R"({"jsonrpc":"2.0","id":7,"method":"kavrel/daemon/status"})");
    handle_on_one_handler(R"({"jsonrpc":"2.0","id":8,"method":"kavrel/daemon/drain_and_restart"})");
    // Replies may arrive in another order than the requests, so they are stored by id and compared
    // after all four are in.
    std::map<std::uint64_t, std::string> results;
    while (results.size() < 4) {
        json::Value reply = next_message();
        results[reply.find("id")->as_u64()] = result_text(reply);
    }
    stop = true;  // only now: every reply came while the lookups went on
    for (auto& looker : lookers) {
        runtime.run([](runtime::TaskHandle<void>& t) -> asio::awaitable<bool> {
            co_return (co_await t.join()).ok();
        }(looker));
    }

    // Both statuses must give this text, since the turn count stays at 1 from start to end.
    const std::string status = "{\"daemon_epoch\":\"" + std::string(kEpoch) +
                               "\",\"pid\":" + std::to_string(platform::current_process_id()) +
                               ",\"active_turns\":1,\"pending_approvals\":0,"
                               "\"attached_clients\":0,\"session_count\":0}";
    EXPECT_EQ(results[5], status);
    EXPECT_EQ(results[6], "{\"detached\":true,\"session_id\":\"s\"}");
    EXPECT_EQ(results[7], status);
    // The one active turn blocks the drain: it answers `drained` false with the counts that
    // stopped it.
    EXPECT_EQ(results[8],
              "{\"drained\":false,\"active_turns\":1,\"pending_approvals\":0,"
              "\"daemon_epoch\":\"" +
                  std::string(kEpoch) + "\"}");
}

TEST_F(DispatchTest, DrainWithNothingActiveDrainsWhateverItsParams) {
    // With no turn active, `force` makes no difference, so a wrong type, null, an array and a real
    // true give the same answer. The loop reuses one state, so a repeated drain must answer the
    // same way too.
    for (const char* params : {"{\"force\":\"yes\"}", "null", "[]", "{\"force\":true}"}) {
        json::Value reply = call("kavrel/daemon/drain_and_restart", params);
        EXPECT_EQ(
            result_text(reply),
            "{\"drained\":true,\"active_turns\":0,\"pending_approvals\":0,\"daemon_epoch\":\"" +
                std::string(kEpoch) + "\"}")
            << params;
    }
    // The drain sets the shutdown signal after its reply.
    runtime.run([](std::shared_ptr<DaemonState> s) -> asio::awaitable<bool> {
        // Waits before the check, because a check straight after the reply could run before the
        // signal is set.
        co_await s->shutdown.wait();
        co_return true;
    }(state));
    EXPECT_TRUE(state->shutdown.is_set());
}

TEST_F(DispatchTest, ParamsReadersRefuseWithTheirTexts) {
    // With a service in place, a request can't end in the "session service not available" error,
    // so what is seen is the parameter refusal.
    use_sessions();
    struct Case {
        const char* method;
        const char* params;
        std::string message;
    };
    // Takes the expected message from the request type's own reader, so the test doesn't copy its
    // wording. If the reader accepts the input the text is "(read)", which the prefix check
    // further down turns into a failure.
    auto reader_text = [](auto r) { return r ? std::string("(read)") : r.error().message; };
    // A value of the wrong type, such as level 3 or a null `session_id`, is reported as missing.
    // With two parameters absent, as in the first row, `session_id` is the one named. Detach
    // refuses a positional list.
    const Case cases[] = {
        {"kavrel/session/set_model", "{}", "missing string parameter 'session_id'"},
        {"kavrel/session/set_model", "{\"session_id\":\"s\"}", "missing string parameter 'model'"},
        {"kavrel/session/set_thinking_level", "{\"session_id\":\"s\",\"level\":3}",
         "missing string parameter 'level'"},
        {"kavrel/session/set_permission_mode", "{\"mode\":\"ask\"}",
         "missing string parameter 'session_id'"},
        {"kavrel/session/cancel", "null", "missing string parameter 'session_id'"},
        {"kavrel/session/close", "{\"session_id\":null}", "missing string parameter 'session_id'"},
        {"kavrel/daemon/detach", "[\"s\"]", "missing string parameter 'session_id'"},
        {"kavrel/session/create", "{}",
         reader_text(wire::CreateSessionRequest::from_params(json::Value(json::Object())))},
        {"kavrel/session/prompt", "{\"session_id\":\"s\"}",
         reader_text(wire::PromptRequest::from_params(
             *json::from_text<json::Value>("{\"session_id\":\"s\"}")))},
        {"kavrel/daemon/attach", "{\"session_id\":\"s\",\"after_seq\":-1}",
         reader_text(wire::AttachRequest::from_params(
             *json::from_text<json::Value>("{\"session_id\":\"s\",\"after_seq\":-1}")))},
        {"kavrel/approval/respond", "{\"session_id\":\"s\",\"request_id\":\"r\"}",
         reader_text(wire::ApprovalRespondRequest::from_params(
             *json::from_text<json::Value>("{\"session_id\":\"s\",\"request_id\":\"r\"}")))},
    };
    // The message passes through `json::to_text`, so quotes inside it are escaped as they are in
    // the reply.
    for (const Case& c : cases) {
        json::Value reply = call(c.method, c.params);
        EXPECT_EQ(error_text(reply),
                  "{\"code\":-32602,\"message\":" + json::to_text(c.message) + "}")
            << c.method << " " << c.params;
    }
    // The reader's texts were compared with themselves above, so this loop checks their form
    // separately. Rows that start with "missing" are plain texts without the prefix and are
    // skipped.
    for (const Case& c : cases) {
        if (std::string_view(c.message).rfind("missing", 0) == 0) continue;
        EXPECT_EQ(c.message.rfind("invalid params: ", 0), 0u) << c.message;
    }
}

TEST_F(DispatchTest, SessionArmsShapeTheServicesAnswers) {
    auto sessions = use_sessions();
    struct Case {
        const char* method;
        const char* params;
        const char* call;
        const char* result;
    };
    // Each row pairs a request with the call the service must receive and the result sent back. A
    // "-" in the call stands for an absent option, so a `cwd` of 7 counts as none. Load takes a
    // positional list, list ignores its parameters, and an empty model is passed on as it is.
    // Cancelling without a `btw_id` gives `[]`, with one `[b]`.
    const Case cases[] = {
        {"kavrel/session/create", "{\"cwd\":\"/w\"}", "create /w -",
         "{\"session_id\":\"s-new\",\"daemon_epoch\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\","
         "\"engine\":\"mock\"}"},
        {"kavrel/session/list", "[1,2]", "list", "{\"sessions\":[]}"},
        {"kavrel/session/history", "null", "history - -", "{\"sessions\":[]}"},
        {"kavrel/session/history", "{\"cwd\":\"/w\",\"limit\":5}", "history /w 5",
         "{\"sessions\":[]}"},
        {"kavrel/session/history", "{\"cwd\":7}", "history - -", "{\"sessions\":[]}"},
        {"kavrel/session/load", "[\"s1\"]", "load s1 -",
         "{\"session_id\":\"s1\",\"daemon_epoch\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\","
         "\"engine\":\"mock\",\"cwd\":\"/w\",\"already_open\":true}"},
        {"kavrel/session/prompt", "{\"session_id\":\"s\",\"text\":\"go\"}", "prompt s go",
         "{\"session_id\":\"s\",\"stop_reason\":\"end_turn\"}"},
        {"kavrel/session/history_page", "{\"session_id\":\"s\",\"before_index\":4}",
         "history_page s",
         "{\"messages\":[],\"start_index\":0,\"has_more\":false,\"total_messages\":0}"},
        {"kavrel/session/cancel", "{\"session_id\":\"s\"}", "cancel s", "{\"cancelled\":true}"},
        {"kavrel/session/close", "{\"session_id\":\"s\"}", "close s",
         "{\"closed\":true,\"session_id\":\"s\"}"},
        {"kavrel/session/delete", "{\"session_id\":\"s\"}", "delete s",
         "{\"deleted\":false,\"session_id\":\"s\"}"},
        {"kavrel/session/compact", "{\"session_id\":\"s\",\"instructions\":\"short\"}",
         "compact s short", "{\"session_id\":\"s\",\"stop_reason\":\"compacted\"}"},
        {"kavrel/session/context", "{\"session_id\":\"s\",\"count\":\"provider\"}",
         "context s provider", "{\"sessionId\":\"s\"}"},
        {"kavrel/session/steer", "{\"session_id\":\"s\",\"steer_id\":\"st\",\"text\":\"t\"}",
         "steer s st t", "{\"queued\":true,\"steer_id\":\"st\"}"},
        {"kavrel/session/btw", "{\"session_id\":\"s\",\"btw_id\":\"b\",\"text\":\"q\"}",
         "btw s b q 0", "{\"btw_id\":\"b\",\"text\":\"answer\",\"stop_reason\":\"end_turn\"}"},
        {"kavrel/session/btw_cancel", "{\"session_id\":\"s\"}", "btw_cancel s []",
         "{\"cancelled\":false}"},
        {"kavrel/session/btw_cancel", "{\"session_id\":\"s\",\"btw_id\":\"b\"}", "btw_cancel s [b]",
         "{\"cancelled\":false}"},
        {"kavrel/session/set_permission_mode", "{\"session_id\":\"s\",\"mode\":\"auto\"}",
         "set_permission_mode s auto", "{\"session_id\":\"s\",\"mode\":\"auto\"}"},
        {"kavrel/session/set_thinking_level", "{\"session_id\":\"s\",\"level\":\"high\"}",
         "set_thinking_level s high", "{\"session_id\":\"s\",\"level\":\"high\"}"},
        {"kavrel/session/set_model", "{\"session_id\":\"s\",\"model\":\"\"}", "set_model s ",
         "{\"session_id\":\"s\",\"model\":\"\"}"},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so the comparison below proves that the request made exactly one
        // service call.
        sessions->calls.clear();
        json::Value reply = call(c.method, c.params);
        EXPECT_EQ(result_text(reply), c.result) << c.method << " " << error_text(reply);
        EXPECT_EQ(sessions->recorded(), (std::vector<std::string>{c.call})) << c.method;
    }
}

TEST_F(DispatchTest, HandlerErrorsPassUnchanged) {
    auto sessions = use_sessions();
    // The third argument is the reason, which comes out in the reply as `data.reason`.
    sessions->error = rpc::rpc_error(-32010,
                                     "cannot enable always-approve in an untrusted "
                                     "workspace",
                                     "untrusted_project");
    // Both methods get the same parameters. Cancel has no use for `mode`, and its extra member
    // must not change the error.
    for (const char* method : {"kavrel/session/set_permission_mode", "kavrel/session/cancel"}) {
        json::Value reply = call(method, "{\"session_id\":\"s\",\"mode\":\"always-approve\"}");
        EXPECT_EQ(error_text(reply),
                  "{\"code\":-32010,\"message\":\"cannot enable always-approve in an untrusted "
                  "workspace\",\"data\":{\"reason\":\"untrusted_project\"}}");
    }
}

TEST_F(DispatchTest, WithoutASessionServiceSessionMethodsAreUnavailable) {
    // No service is installed here. The parameters are sufficient for attach, so the refusal comes
    // from the absent service and not from reading them.
    for (const char* method : {"kavrel/session/list", "kavrel/daemon/attach"}) {
        json::Value reply = call(method, "{\"session_id\":\"s\"}");
        EXPECT_EQ(error_text(reply),
                  "{\"code\":-32603,\"message\":\"session service not available\"}");
    }
}

TEST_F(DispatchTest, ApprovalRespondEchoesTheAnswer) {
    auto sessions = use_sessions();
    wire::PendingApproval approval;
    approval.request_id = "perm-1";
    // One approval, perm-1, is pending in session "s". The three requests below cover an unknown
    // request, a known one and an unknown session.
    sessions->approvals["s"] = {{"perm-1", approval}};
    // An unknown request id isn't an error: the answer says `claimed` false and repeats the id and
    // decision.
    EXPECT_EQ(result_text(call("kavrel/approval/respond",
                               "{\"session_id\":\"s\",\"request_id\":\"perm-9\",\"decision\":"
                               "\"allow_once\"}")),
              "{\"claimed\":false,\"request_id\":\"perm-9\",\"decision\":\"allow_once\"}");
    // The same parameters as a list, in the order session, request, decision. The decision comes
    // back as it was sent.
    EXPECT_EQ(result_text(call("kavrel/approval/respond", "[\"s\",\"perm-1\",\"always\"]")),
              "{\"claimed\":true,\"request_id\":\"perm-1\",\"decision\":\"always\"}");
    // An unknown session does fail, with code -32020, even though the request id exists in another
    // session.
    EXPECT_EQ(error_text(call("kavrel/approval/respond",
                              "{\"session_id\":\"x\",\"request_id\":\"perm-1\",\"decision\":"
                              "\"no\"}")),
              "{\"code\":-32020,\"message\":\"unknown session: x\"}");
}

TEST_F(DispatchTest, DetachAnswersTrueWithoutAPusher) {
    // Detach works without a session service and is harmless to repeat: a session that was never
    // attached gets the same answer as one that was.
    EXPECT_EQ(result_text(call("kavrel/daemon/detach", "{\"session_id\":\"never\"}")),
              "{\"detached\":true,\"session_id\":\"never\"}");
}

// Attach on a bus the test drives: which envelopes the started pusher sends.
class AttachTest : public DispatchTest {
  protected:
    // Everything that varies comes from the sequence number: 5 gives the timestamp 1005 and the
    // text "d5". The epoch is the one the attach answers carry.
    wire::EventEnvelope envelope(std::uint64_t seq) {
        wire::EventEnvelope e;
        e.session_id = "s";
        e.daemon_epoch = std::string(kEpoch);
        e.seq = seq;
        e.timestamp_ms = 1000 + seq;
        e.event = wire::event::TextDelta{"d" + std::to_string(seq)};
        return e;
    }

    // Offers a bus for "s" whose attach answers `response`, with its fan-out as a bus has one;
    // returns its sending side.
    runtime::Broadcast<PublishedEvent>::Sender offer(wire::AttachResponse response) {
        // The capacity of 64 is well above the four events that the longest case sends, so no
        // event is lost to a full channel.
        auto [tx, rx] = runtime::Broadcast<PublishedEvent>::make(64);
        // The receiver exists before the attach request is made and travels inside the attachment,
        // ready for the pusher.
        BusAttachment attachment{
            std::move(response), {}, std::move(rx), std::make_shared<EventFanout>(64, 1 << 20)};
        // As a bus gives a replay: the published records, and the response's list left empty.
        if (attachment.response.events) {
            for (const wire::EventEnvelope& e : *attachment.response.events) {
                attachment.replayed.push_back(make_shared_event(e));
            }
            // Clearing keeps the optional list present but empty. An absent list means something
            // else: the gap answer carries none.
            attachment.response.events->clear();
        }
        // Storing under "s" replaces an earlier offer, which is how a test gives a second attach
        // its own bus.
        std::lock_guard lock(sessions->mutex);
        sessions->attachable["s"] = std::move(attachment);
        // A structured binding isn't moved implicitly on return, so the move has to be written
        // out.
        return std::move(tx);
    }

    // Ends every producer of the queue and returns the seqs of the event notifications, each
    // line of a batch of them on its own. The bus goes first, and each pusher still attached
    // ends after it has queued what it holds: the connection's end would abort them, perhaps
    // before the events on their way through the fan-out reached them.
    std::vector<std::uint64_t> delivered_after_close(
        runtime::Broadcast<PublishedEvent>::Sender bus) {
        { runtime::Broadcast<PublishedEvent>::Sender gone = std::move(bus); }
        runtime.run([](SharedConnection c) -> asio::awaitable<bool> {
            // The lock is held through the joins so that the attachments can't change under the
            // loop. A pusher must therefore be able to finish without taking this lock.
            auto record = co_await c->lock();
            for (auto& [session_id, pusher] : record->attachments) {
                (void)co_await pusher.task.join();
            }
            co_return true;
        }(connection));
        // This and the next line let go of the test's own ends of the queue, without which the
        // reading loop could wait forever. Afterwards the fixture can't take another request until
        // both are set up again.
        connection.reset();
        outgoing = OutgoingSender();
        std::vector<std::uint64_t> seqs;
        for (;;) {
            std::optional<std::string> text = runtime.run(next());
            if (!text) return seqs;
            // A view into `text`, which stays alive until the inner loop has used up every line.
            std::string_view rest = *text;
            while (!rest.empty()) {
                // The last line has no newline, so `npos` is cut down to the remaining size. For
                // "a\nb" the first feed is 1 and two characters are removed; then `rest` is "b",
                // the feed is again 1, and the removal is cut to 1, which ends the loop.
                const std::size_t feed = std::min(rest.find('\n'), rest.size());
                auto message = json::from_text<json::Value>(rest.substr(0, feed));
                rest.remove_prefix(std::min(feed + 1, rest.size()));
                EXPECT_TRUE(message.ok()) << *text;
                if (!message) continue;
                // A reply in the queue has no `method`, so it is passed over and event
                // notifications alone are counted.
                const json::Value* method = message->find("method");
                if (method && method->as_string() == "kavrel/daemon/event") {
                    seqs.push_back(message->find("params")->find("seq")->as_u64());
                }
            }
        }
    }

    // The handshake comes first, through the base class, and the scripted service is installed
    // afterwards for every attach test.
    void SetUp() override {
        DispatchTest::SetUp();
        sessions = use_sessions();
    }

    std::shared_ptr<ScriptedSessions> sessions;

  private:
    asio::awaitable<std::optional<std::string>> next() {
        std::optional<runtime::OutgoingItem> item = co_await incoming.recv();
        // An empty item means that the queue is closed and drained, and the caller takes it as the
        // end.
        if (!item) co_return std::nullopt;
        // Copied into a string because the item is destroyed when this coroutine finishes.
        co_return std::string(item->text());
    }
};

TEST_F(AttachTest, TheThresholdFollowsTheAttachAnswer) {
    struct Case {
        const char* params;
        wire::AttachResponse response;
        std::vector<std::uint64_t> sent;
        std::vector<std::uint64_t> delivered;
        const char* why;
    };
    // The gap answer names 17 and has no event list, while the two below have a list, filled or
    // empty. That difference decides where the pusher starts.
    wire::AttachResponse gap{true, std::string(kEpoch), 17, std::nullopt, std::nullopt};
    wire::AttachResponse replay{false, std::string(kEpoch), std::nullopt,
                                std::vector<wire::EventEnvelope>{envelope(5), envelope(6)},
                                std::nullopt};
    wire::AttachResponse empty{false, std::string(kEpoch), std::nullopt,
                               std::vector<wire::EventEnvelope>{}, std::nullopt};
    // The pusher sends events above a threshold. A gap at 17 drops 16 and 17 and sends 18 and 19.
    // A replay of 5 and 6 sets it to 6, so 6 isn't repeated and 7 goes out. With an empty replay
    // `after_seq` 9 is the threshold, and without `after_seq` event 1 already passes.
    std::vector<Case> cases = {
        {"{\"session_id\":\"s\"}", gap, {16, 17, 18, 19}, {18, 19}, "gap at 17"},
        {"{\"session_id\":\"s\",\"after_seq\":4}", replay, {6, 7}, {7}, "replay up to 6"},
        {"{\"session_id\":\"s\",\"after_seq\":9}", empty, {9, 10}, {10}, "nothing to replay"},
        {"{\"session_id\":\"s\"}", empty, {1}, {1}, "no after_seq"},
    };
    for (Case& c : cases) {
        // A fresh connection and queue for each case.
        connection = share_connection(new_connection_record(true));
        // Needed on every pass, because `delivered_after_close` gave up the connection and the
        // sender of the case before.
        auto [tx, rx] = OutgoingQueue::make();
        outgoing = std::move(tx);
        incoming = std::move(rx);
        auto bus = offer(c.response);
        json::Value reply = call("kavrel/daemon/attach", c.params);
        // The expected text still holds the replayed events although `offer` emptied the
        // response's list, so the reply must take them from the published records.
        EXPECT_EQ(result_text(reply), json::to_text(json::to_value(c.response))) << c.why;
        // Published after the attach has answered, so they reach the client through the pusher and
        // not through the reply.
        for (std::uint64_t seq : c.sent) bus.send(make_shared_event(envelope(seq)));
        EXPECT_EQ(delivered_after_close(std::move(bus)), c.delivered) << c.why;
    }
}

TEST_F(AttachTest, AttachingTwiceLeavesOnePusher) {
    wire::AttachResponse empty{false, std::string(kEpoch), std::nullopt,
                               std::vector<wire::EventEnvelope>{}, std::nullopt};
    auto first = offer(empty);
    EXPECT_TRUE(call("kavrel/daemon/attach", "{\"session_id\":\"s\"}").find("result"));
    // A new bus for the same session. The second attach must replace the first pusher and not add
    // one beside it.
    auto second = offer(empty);
    EXPECT_TRUE(call("kavrel/daemon/attach", "{\"session_id\":\"s\"}").find("result"));
    {
        auto record = runtime.run([](SharedConnection c) -> asio::awaitable<std::size_t> {
            auto r = co_await c->lock();
            co_return r->attachments.size();
        }(connection));
        EXPECT_EQ(record, 1u);
    }
    // Sent on the second bus alone. One delivery of event 1 shows that the remaining pusher is the
    // one listening there.
    second.send(make_shared_event(envelope(1)));
    { auto gone = std::move(first); }
    EXPECT_EQ(delivered_after_close(std::move(second)), (std::vector<std::uint64_t>{1}));
}

TEST_F(AttachTest, UnknownSessionsLeaveTheConnectionAsItWas) {
    EXPECT_EQ(error_text(call("kavrel/daemon/attach", "{\"session_id\":\"nobody\"}")),
              "{\"code\":-32020,\"message\":\"unknown session: nobody\"}");
    // A failed attach must leave no entry behind. The record is read under its lock, as the
    // handlers share it.
    auto count = runtime.run([](SharedConnection c) -> asio::awaitable<std::size_t> {
        auto r = co_await c->lock();
        co_return r->attachments.size();
    }(connection));
    EXPECT_EQ(count, 0u);
}

TEST_F(AttachTest, DetachStopsThePusher) {
    wire::AttachResponse empty{false, std::string(kEpoch), std::nullopt,
                               std::vector<wire::EventEnvelope>{}, std::nullopt};
    // The bus stays open until the test ends, so the pusher can't have gone merely because its
    // source closed.
    auto bus = offer(empty);
    EXPECT_TRUE(call("kavrel/daemon/attach", "{\"session_id\":\"s\"}").find("result"));
    EXPECT_EQ(result_text(call("kavrel/daemon/detach", "{\"session_id\":\"s\"}")),
              "{\"detached\":true,\"session_id\":\"s\"}");
    auto count = runtime.run([](SharedConnection c) -> asio::awaitable<std::size_t> {
        auto r = co_await c->lock();
        co_return r->attachments.size();
    }(connection));
    // Detach has to remove the entry itself and not just stop the task, or the session would still
    // count as attached.
    EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace kavrel::daemon::testing
