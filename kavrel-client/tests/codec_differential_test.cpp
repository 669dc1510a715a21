// Random records of every kind across the pipe: what the daemon side writes (its own writers,
// its own line), the desktop side reads into equal records, and the text it hands to
// JavaScript reads back equal. The other way, random requests the desktop side writes are read
// back equal by the daemon's params readers. Seeded, so a failure repeats.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codec/js_text.h"
#include "codec/replies.h"
#include "codec/requests.h"
#include "json/reader.h"
#include "rpc/frame.h"
#include "rpc/rpc.h"
#include "wire/control.h"
#include "wire/session_requests.h"
#include "wire/workspace_records.h"
#include "wire_generator.h"

namespace kavrel::client::codec {
namespace {

using namespace wire;

// Seeded random records make round trips through the codecs and must come back equal. The class
// draws the composite records from its generator base, and the helper templates below each take
// one finished record through one route: serialise, parse the line as the receiving side does,
// decode, compare. Replies and events go on from the decoded copy to JavaScript text and back,
// while requests take the opposite direction and end in the params readers. One test drives it all
// from a single generator, so the order of the draws decides which records a seed yields.
class Records : public Generator {
  public:
    using Generator::Generator;

    SessionStateSnapshot snapshot() {
        SessionStateSnapshot s;
        s.snapshot_seq = u64();
        s.daemon_epoch = text();
        s.committed_messages = list([&] { return message(); });
        s.has_more_history = coin();
        s.total_messages = u64();
        s.history_start_index = u64();
        s.in_flight_assistant = maybe<InFlightAssistant>([&] {
            return InFlightAssistant{text(), text(), texts()};
        });
        s.running_tools = list([&] { return RunningTool{text(), text(), text(), text()}; });
        s.active_tool_calls = list([&] { return tool_call(); });
        s.pending_approvals = list([&] { return approval(); });
        s.pending_steers = list([&] { return PendingSteer{text(), text(), u64()}; });
        s.session_meta = meta();
        return s;
    }
    AttachResponse attach() {
        AttachResponse a{coin(), text(), maybe_u64(), std::nullopt, std::nullopt};
        // At most one of events and snapshot is filled: the second coin is tossed only when the
        // first fails, and when both fail the reply carries neither. All three shapes therefore
        // cross the pipe.
        if (coin()) {
            // The kind of each event is drawn at random here, unlike in the test's main loop,
            // which steps through the kinds in turn.
            a.events = list([&] { return envelope(below(std::variant_size_v<SessionEventKind>)); });
        } else if (coin()) {
            a.snapshot = snapshot();
        }
        return a;
    }
    HandshakeResponse handshake() {
        // The last member is sometimes the fixed word "local" and otherwise random text, so the
        // reader meets both.
        return {text(), text(), text(), coin(), text(), coin() ? "local" : text()};
    }
    PersistedSessionSummary summary() { return {text(), text(), text(), text(), u64()}; }
    HistoryPageResponse page() {
        return {list([&] { return message(); }), u64(), coin(), u64()};
    }
    rpc::RpcError error() {
        rpc::RpcError e;
        // The cast keeps the low 32 bits, so codes of either sign turn up: 4294967295 becomes -1.
        e.code = static_cast<std::int32_t>(i64());
        e.message = text();
        e.data = maybe_value();
        return e;
    }
    PromptAttachment attachment() { return {text(), text(), text(), maybe_text()}; }
};

// The daemon's answer to request 7 as one line, parsed as the client's reader parses it.
json::Value reply_result(json::Value result) {
    std::string line;
    // The request id is a fixed 7 because only the result matters here; the id is not compared.
    rpc::rpc_success_response(json::Value(7), std::move(result)).serialize_text(line);
    auto parsed = json::parse(line);
    // EXPECT rather than ASSERT, because this function returns a value and the ASSERT macros work
    // only in functions returning void. The null pointer on the next line covers the failed parse.
    EXPECT_TRUE(parsed) << line;
    json::Value* found = parsed ? parsed->as_object().find("result") : nullptr;
    // The member is moved out of the parsed line, which dies with this function. With no result to
    // move, the caller gets a default value and goes on to decode that.
    return found ? std::move(*found) : json::Value();
}

// Writes the record as JavaScript text, reads that text back as the same type and compares whole
// records. A failed ASSERT leaves only this helper, so the calling test carries on with its next
// record; the number i in the message tells which round failed.
template <class T>
void expect_reads_back_from_js(const T& record, std::size_t i) {
    const std::string js = js_text(record);
    auto back = json::from_text<T>(js);
    ASSERT_TRUE(back) << "record " << i << ": " << back.error().text() << "\n" << js;
    ASSERT_TRUE(*back == record) << "record " << i << " from its JavaScript text\n" << js;
}

// One reply record: the daemon's value, the desktop's read, the text for JavaScript.
template <class T>
json::Value daemon_value(const T& record) {
    // Picks the writer at compile time by what the type offers: its own serialize_value first,
    // then into_value, and json::to_value for the rest. A type that gains one of the first two
    // members switches to that writer without a change here.
    if constexpr (requires { record.serialize_value(); }) {
        return record.serialize_value();
    } else if constexpr (requires { T(record).into_value(); }) {
        // into_value is called on a temporary copy because the caller still needs the untouched
        // record for the comparison and for the failure text.
        return T(record).into_value();
    } else {
        return json::to_value(record);
    }
}

// Takes one reply record through the daemon's value, a full response line and the desktop's
// decoder, then hands the result to the JavaScript check. T must have ==, since equality with the
// original is the whole verdict.
template <class T>
void expect_crosses(const T& record, std::size_t i) {
    auto decoded = from_result<T>(reply_result(daemon_value(record)));
    ASSERT_TRUE(decoded) << "record " << i << ": " << decoded.error().text() << "\n"
                         << json::to_text(record);
    ASSERT_TRUE(*decoded == record) << "record " << i << "\n" << json::to_text(record);
    // The decoded copy is passed on, not the original, so the text for JavaScript comes from what
    // the desktop side really holds.
    expect_reads_back_from_js(*decoded, i);
}

// Some replies wrap a list in an object with a single named member. The same member name is used
// to build the object and to read it, and T, deduced from the list, selects the element decoder.
template <class T>
void expect_list_crosses(const std::vector<T>& list, std::string_view member, std::size_t i) {
    json::Object result;
    result.insert(std::string(member), json::to_value(list));
    auto decoded = list_from_result<T>(reply_result(json::Value(std::move(result))), member);
    ASSERT_TRUE(decoded) << "list " << i << ": " << decoded.error().text();
    ASSERT_TRUE(*decoded == list) << "list " << i;
    // Here the type checked is the whole vector, so the JavaScript text is that of the list
    // without its wrapping object.
    expect_reads_back_from_js(*decoded, i);
}

// A request: the desktop side's line, read as the daemon reads requests and their params.
template <class R>
void expect_request_crosses(const R& request, std::size_t i) {
    // The round number serves as the request id, and the overload of method_of for R supplies the
    // method name.
    const std::string line =
        rpc::request_text(static_cast<std::int64_t>(i), method_of(request), to_params(request));
    auto parsed = rpc::RpcRequest::parse_text(line);
    ASSERT_TRUE(parsed) << "request " << i << ": " << parsed.error().text() << "\n" << line;
    // The method is compared as well as the params, because a request with readable params under
    // another name would still be a different request.
    ASSERT_EQ(parsed->method, method_of(request));
    // Only the params are moved out of the parsed request; the line is kept as text for the
    // failure messages.
    auto read = rpc::from_params<R>(std::move(parsed->params));
    ASSERT_TRUE(read) << "request " << i << ": " << read.error().message << "\n" << line;
    ASSERT_TRUE(*read == request) << "request " << i << "\n" << line;
}

TEST(CodecDifferential, EveryRecordCrossesThePipeAndReachesJavaScriptEqual) {
    // The event kind is the round number modulo the number of kinds. With 19 kinds, 1500 rounds
    // give each kind 78 or 79 turns.
    constexpr std::size_t kRounds = 1500;
    constexpr std::size_t kKinds = std::variant_size_v<SessionEventKind>;
    // The fixed seed makes every run draw the same records. Adding, removing or reordering a draw
    // below changes the records after it, so a reported round number holds only for unchanged
    // code.
    Records gen(0x636f646563ULL);
    for (std::size_t i = 0; i < kRounds; ++i) {
        // An event, as the bus sends it: the notification line's params.
        const EventEnvelope e = gen.envelope(i % kKinds);
        std::string line;
        append_event_notification(line, e);
        auto notification = json::parse(line);
        ASSERT_TRUE(notification) << line;
        auto envelope =
            from_result<EventEnvelope>(std::move(*notification->as_object().find("params")));
        ASSERT_TRUE(envelope) << "event " << i << ": " << envelope.error().text() << "\n" << line;
        ASSERT_TRUE(*envelope == e) << "event " << i << "\n" << line;
        expect_reads_back_from_js(*envelope, i);

        expect_crosses(gen.snapshot(), i);
        expect_crosses(gen.attach(), i);
        {
            // The handshake through the desktop side's own reader.
            const HandshakeResponse h = gen.handshake();
            // Only the last step differs from expect_crosses: handshake_from_result takes the
            // place of the generic from_result.
            auto decoded = handshake_from_result(reply_result(h.serialize_value()));
            ASSERT_TRUE(decoded && *decoded == h) << "handshake " << i;
            expect_reads_back_from_js(*decoded, i);
        }
        // Braces make the draws run from left to right, which plain function arguments would not
        // guarantee. The cast keeps the low 32 bits of the second draw.
        expect_crosses(DaemonStatusResponse{gen.text(), static_cast<std::uint32_t>(gen.u64()),
                                            gen.u64(), gen.u64(), gen.u64(), gen.u64()},
                       i);
        expect_crosses(DrainAndRestartResponse{gen.coin(), gen.u64(), gen.u64(), gen.text()}, i);
        expect_crosses(CreateSessionResponse{gen.text(), gen.text(), gen.text()}, i);
        expect_crosses(
            LoadSessionResponse{gen.text(), gen.text(), gen.text(), gen.text(), gen.coin()}, i);
        expect_crosses(gen.page(), i);
        expect_crosses(SteerResponse{gen.coin(), gen.text(), gen.maybe_text()}, i);
        expect_crosses(BtwResponse{gen.text(), gen.text(), gen.text(), gen.maybe_text()}, i);
        expect_crosses(ApprovalRespondResponse{gen.coin(), gen.text(), gen.text()}, i);
        expect_crosses(WorkspaceCreatePrResponse{gen.maybe_text(), gen.text()}, i);
        expect_crosses(WorktreeInfo{gen.text(), gen.maybe_text(), gen.maybe_text(), gen.coin()}, i);
        expect_crosses(GitStatusSummary{gen.text(), gen.texts(), gen.texts(), gen.texts()}, i);
        expect_crosses(WorkspaceRecord{gen.text(), gen.coin(), gen.u64()}, i);
        {
            // An error answer, through the client's reading of the "error" member.
            const rpc::RpcError error = gen.error();
            std::string line;
            rpc::rpc_error_response(json::Value(7), error).serialize_text(line);
            auto parsed = json::parse(line);
            ASSERT_TRUE(parsed) << line;
            const rpc::RpcError read = rpc_error_from_reply(*parsed->as_object().find("error"));
            // The error is compared member by member: code, message and data must each survive.
            ASSERT_TRUE(read.code == error.code && read.message == error.message &&
                        read.data == error.data)
                << "error " << i << "\n"
                << line;
            auto back = json::from_text<rpc::RpcError>(js_text(read));
            ASSERT_TRUE(back && back->code == error.code && back->message == error.message &&
                        back->data == error.data)
                << "error " << i << " from its JavaScript text";
        }
        // Summaries and metas travel under the same member name, so only the element type tells
        // the two lists apart.
        expect_list_crosses(gen.list([&] { return gen.summary(); }), kSessionsMember, i);
        expect_list_crosses(gen.list([&] { return gen.meta(); }), kSessionsMember, i);
        expect_list_crosses(gen.list([&] {
            return WorktreeInfo{gen.text(), gen.maybe_text(), gen.maybe_text(), gen.coin()};
        }),
                            kWorktreesMember, i);

        expect_request_crosses(
            PromptRequest{gen.text(), gen.text(), gen.list([&] { return gen.attachment(); })}, i);
        expect_request_crosses(SteerRequest{gen.text(), gen.text(), gen.text(),
                                            gen.list([&] { return gen.attachment(); })},
                               i);
        // The last member is a list of arbitrary JSON values, which must come through the params
        // unchanged.
        expect_request_crosses(
            BtwRequest{gen.text(), gen.text(), gen.text(), gen.list([&] { return gen.value(); })},
            i);
        expect_request_crosses(
            CreateSessionRequest{gen.text(), gen.maybe_text(), gen.maybe_text(), gen.maybe_text(),
                                 gen.maybe_text(), gen.maybe_text()},
            i);
        expect_request_crosses(AttachRequest{gen.text(), gen.maybe_text(), gen.maybe_u64()}, i);
        expect_request_crosses(HistoryPageRequest{gen.text(), gen.u64(), gen.maybe_u64()}, i);
        expect_request_crosses(WorkspaceCreatePrRequest{gen.text(), gen.text(), gen.text(),
                                                        gen.maybe_text(), gen.coin()},
                               i);
        expect_request_crosses(HandoffOpenRequest{gen.text(), gen.text(), gen.maybe_text(),
                                                  gen.maybe_text(), gen.maybe<std::uint32_t>([&] {
                                                      return static_cast<std::uint32_t>(gen.u64());
                                                  })},
                               i);
    }
}

}  // namespace
}  // namespace kavrel::client::codec
