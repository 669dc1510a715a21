// The nineteen session events, the envelope and the event notification.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "rpc/rpc.h"
#include "support/golden.h"
#include "wire/session_events.h"
#include "wire_session_forms.h"

namespace kavrel::wire {
namespace {

using forms::expect_round_trip;
using forms::read_errors;
using kavrel::testing::parse_json;

// Sets only part of the record. The thinking level and permission mode keep their defaults, which
// the expected text in `event_cases` pins as `off` and `ask`; the optional members stay absent and
// are not written.
SessionMeta meta() {
    SessionMeta m;
    m.session_id = "s1";
    m.cwd = "/w";
    m.engine = "mock";
    m.status = SessionStatus::busy;
    return m;
}

// An event and the exact compact text it must produce, so member order and left-out members are
// both part of the expectation.
struct EventCase {
    SessionEventKind event;
    std::string text;
};

// Each kind with the least it can hold, and with everything.
std::vector<EventCase> event_cases() {
    // The empty options list at the end is left out of the text, while `kind` is written even for
    // an ordinary tool call.
    PendingApproval approval{
        "r1", "s1", "bash", "run ls", parse_json(R"({"cmd":"ls"})"), 5, 6, ApprovalKind::tool_call,
        {}};
    // A copy that differs only in kind and options, so the two expected texts differ only there: a
    // list that is not empty adds the `options` member after `kind`.
    PendingApproval trust = approval;
    trust.kind = ApprovalKind::project_trust;
    trust.options = {{"yes", "Trust", "allow_once"}};
    // Nine fields but four members in the text: the absent optionals, the false flag and both
    // empty lists are left out, and only id, role, text and timestamp remain.
    CommittedMessage message{"m1", "assistant", "ok", std::nullopt, 9, false, std::nullopt, {}, {}};
    return {
        {event::SessionStatusChanged{SessionStatus::idle},
         R"({"type":"session_status_changed","status":"idle"})"},
        {event::SessionStatusChanged{SessionStatus::aborting},
         R"({"type":"session_status_changed","status":"aborting"})"},
        {event::SessionMetaUpdated{meta()},
         R"({"type":"session_meta_updated","meta":{"session_id":"s1","cwd":"/w","status":"busy",)"
         R"("engine":"mock","thinking_level":"off","permission_mode":"ask"}})"},
        {event::TextDelta{""}, R"({"type":"text_delta","delta":""})"},
        {event::TextDelta{"a \"b\"\n"}, R"({"type":"text_delta","delta":"a \"b\"\n"})"},
        {event::ThinkingDelta{"hm"}, R"({"type":"thinking_delta","delta":"hm"})"},
        {event::ToolStart{"t1", "Read", std::nullopt, std::nullopt},
         R"({"type":"tool_start","tool_call_id":"t1","name":"Read"})"},
        {event::ToolStart{"t1", "Read", "read", parse_json(R"({"path":"a","lines":[1,2]})")},
         R"({"type":"tool_start","tool_call_id":"t1","name":"Read","tool_name":"read",)"
         R"("raw_input":{"path":"a","lines":[1,2]}})"},
        {event::ToolUpdate{"t1", "chunk\t1"},
         R"({"type":"tool_update","tool_call_id":"t1","chunk":"chunk\t1"})"},
        {event::ToolEnd{"t1", "completed", {}, std::nullopt, std::nullopt},
         R"({"type":"tool_end","tool_call_id":"t1","status":"completed"})"},
        // An empty output is written: it is present.
        {event::ToolEnd{"t1", "failed", {}, std::nullopt, ""},
         R"({"type":"tool_end","tool_call_id":"t1","status":"failed","output":""})"},
        {event::ToolEnd{"t1", "failed", {{"a", "x", "y"}}, -2, "err"},
         R"({"type":"tool_end","tool_call_id":"t1","status":"failed",)"
         R"("diffs":[{"path":"a","old_text":"x","new_text":"y"}],"exit_code":-2,"output":"err"})"},
        {event::MessageCommitted{message},
         R"({"type":"message_committed","message":{"id":"m1","role":"assistant","text":"ok",)"
         R"("timestamp_ms":9}})"},
        {event::ApprovalRequested{approval},
         R"({"type":"approval_requested","approval":{"request_id":"r1","session_id":"s1",)"
         R"("tool_name":"bash","summary":"run ls","payload":{"cmd":"ls"},"requested_at_ms":5,)"
         R"("seq":6,"kind":"tool_call"}})"},
        {event::ApprovalRequested{trust},
         R"({"type":"approval_requested","approval":{"request_id":"r1","session_id":"s1",)"
         R"("tool_name":"bash","summary":"run ls","payload":{"cmd":"ls"},"requested_at_ms":5,)"
         R"("seq":6,"kind":"project_trust","options":[{"option_id":"yes","name":"Trust",)"
         R"("kind":"allow_once"}]}})"},
        {event::ApprovalResolved{"r1", "cancelled"},
         R"({"type":"approval_resolved","request_id":"r1","decision":"cancelled"})"},
        {event::SteerQueued{"st1", "look"},
         R"({"type":"steer_queued","steer_id":"st1","preview":"look"})"},
        {event::SteerAnnounced{"st1"}, R"({"type":"steer_announced","steer_id":"st1"})"},
        {event::SteerCleared{"st1", "turn_ended"},
         R"({"type":"steer_cleared","steer_id":"st1","reason":"turn_ended"})"},
        {event::BtwDelta{"b1", "x"}, R"({"type":"btw_delta","btw_id":"b1","delta":"x"})"},
        {event::BtwDone{"b1", "end_turn", std::nullopt},
         R"({"type":"btw_done","btw_id":"b1","stop_reason":"end_turn"})"},
        {event::BtwDone{"b1", "error", "worker gone"},
         R"({"type":"btw_done","btw_id":"b1","stop_reason":"error","error":"worker gone"})"},
        {event::ContextUsageUpdated{{1, 2}},
         R"({"type":"context_usage_updated","usage":{"used":1,"size":2}})"},
        {event::TurnUsage{{1, 2, 3, std::nullopt, std::nullopt, std::nullopt}},
         R"({"type":"turn_usage","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}})"},
        {event::TurnUsage{{1, 2, 3, 4, 5, 6}},
         R"({"type":"turn_usage","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,)"
         R"("cache_read_tokens":4,"cache_write_tokens":5,"thought_tokens":6}})"},
        {event::TurnFinished{"end_turn"}, R"({"type":"turn_finished","stop_reason":"end_turn"})"},
        {event::Error{"worker exited"}, R"({"type":"error","message":"worker exited"})"},
    };
}

TEST(WireSessionEvents, EveryKindMinimalAndFull) {
    // One flag per alternative of the variant, so a kind added to SessionEventKind without a case
    // in `event_cases` fails the loop at the end.
    std::vector<bool> seen(std::variant_size_v<SessionEventKind>);
    for (const EventCase& c : event_cases()) {
        SCOPED_TRACE(c.text);
        seen[c.event.index()] = true;
        expect_round_trip(c.event, c.text);
        // The buffer starts with other bytes to show that writing an event appends and leaves them
        // in place.
        std::string out = "prefix";
        serialize_text(out, c.event);
        EXPECT_EQ(out, "prefix" + c.text);
        EXPECT_EQ(json::to_compact(serialize_value(c.event)), c.text);
        // Position 0 means the text opens with the tag, and the tag agrees with `event_type`. The
        // closing quote makes the match exact: a name cut short to `tool` would not be found at
        // the start of `{"type":"tool_end"`.
        EXPECT_EQ(
            c.text.find(std::string(R"({"type":")") + std::string(event_type(c.event)) + "\""), 0u);
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i;
}

// The two types share several fields but not their order or their rule for an empty output, so
// neither layout can stand in for the other. Both are given an exit code of 0 and an empty output
// to show the difference.
TEST(WireSessionEvents, ToolEndAndToolCallRecordOrderTheirMembersDifferently) {
    event::ToolEnd end{"t1", "completed", {{"a", std::nullopt, "b"}}, 0, ""};
    ToolCallRecord record{"t1",        "T", std::nullopt, std::nullopt,
                          "completed", 0,   "",           {{"a", std::nullopt, "b"}},
                          {},          0,   std::nullopt};
    // Wrapped in SessionEventKind so that the text begins with the `type` tag. The exit code of 0
    // is written because the optional holds a value; the missing old text of the diff is left out.
    EXPECT_EQ(json::to_text(SessionEventKind(end)),
              R"({"type":"tool_end","tool_call_id":"t1","status":"completed",)"
              R"("diffs":[{"path":"a","new_text":"b"}],"exit_code":0,"output":""})");
    // The record puts exit_code and output before diffs, and leaves an empty output out.
    EXPECT_EQ(json::to_text(record),
              R"({"tool_call_id":"t1","title":"T","status":"completed","exit_code":0,)"
              R"("diffs":[{"path":"a","new_text":"b"}],"started_at_ms":0})");
}

// Pins the order of the envelope's members and then repeats the check with values that are easy to
// damage on the way through the writers and readers.
TEST(WireSessionEvents, EnvelopeWritesFiveMembersInOrder) {
    EventEnvelope e{"s1", "0190e1c2-epoch", 1, 1700000000000,
                    event::SessionStatusChanged{SessionStatus::busy}};
    const std::string text =
        R"({"session_id":"s1","daemon_epoch":"0190e1c2-epoch","seq":1,)"
        R"("timestamp_ms":1700000000000,"event":{"type":"session_status_changed","status":"busy"}})";
    expect_round_trip(e, text);
    std::string out;
    serialize_text(out, e);
    EXPECT_EQ(out, text);
    EXPECT_EQ(json::to_compact(serialize_value(e)), text);

    // The largest 64-bit value must come out with all its digits. A path through a double would
    // lose them, as a double holds only 53 bits of precision.
    e.seq = std::numeric_limits<std::uint64_t>::max();
    // The free value keeps `b` ahead of `a`, so members stay in the order they were given and are
    // not sorted; -1 and 0.1 check a negative integer and a fraction that has no exact binary
    // form.
    e.event = event::ToolStart{"t", "n", "x", parse_json(R"([{"b":2,"a":1},-1,0.1])")};
    expect_round_trip(e, R"({"session_id":"s1","daemon_epoch":"0190e1c2-epoch",)"
                         R"("seq":18446744073709551615,"timestamp_ms":1700000000000,)"
                         R"("event":{"type":"tool_start","tool_call_id":"t","name":"n",)"
                         R"("tool_name":"x","raw_input":[{"b":2,"a":1},-1,0.1]}})");
}

// Worker output may hold bytes that are not UTF-8; both writers replace them alike, so the
// size the bus measures is the size of what is sent.
TEST(WireSessionEvents, BothWritersReplaceInvalidUtf8Alike) {
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte character but is followed by a
    // space. Each of them becomes one replacement character of three bytes, so the text grows by
    // four bytes.
    EventEnvelope e{"s", "e", 1, 2, event::ToolUpdate{"t", "ok \xFF\xC3 end"}};
    std::string text;
    serialize_text(text, e);
    EXPECT_EQ(text, json::to_compact(serialize_value(e)));
    EXPECT_NE(text.find("ok \xEF\xBF\xBD\xEF\xBF\xBD end"), std::string::npos) << text;
    // The original bytes are gone once written, so the envelope read back differs from `e`; the
    // check is against the replaced text.
    auto back = json::from_text<EventEnvelope>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<event::ToolUpdate>(back->event).chunk, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(WireSessionEvents, ReadingEvents) {
    // The tag comes last here, so the members before it must be kept until the kind is known. The
    // missing diffs read as an empty list and the missing output as absent.
    auto last = json::from_text<SessionEventKind>(
        R"({"tool_call_id":"t1","status":"done","exit_code":3,"type":"tool_end"})");
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(*last, SessionEventKind(event::ToolEnd{"t1", "done", {}, 3, std::nullopt}));

    // In the array form the tag is the first element and the members follow in their order. The
    // null in the last place leaves the optional error absent.
    auto array = json::from_text<SessionEventKind>(R"(["btw_done","b","end_turn",null])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, SessionEventKind(event::BtwDone{"b", "end_turn", std::nullopt}));

    // A null for an optional member reads the same as leaving it out, even for the free value
    // `raw_input`. The list `diffs` has no such reading: null is an error there, as one of the
    // cases below shows.
    auto nulls = json::from_text<SessionEventKind>(
        R"({"type":"tool_start","tool_call_id":"t","name":"n","tool_name":null,"raw_input":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, SessionEventKind(event::ToolStart{"t", "n", std::nullopt, std::nullopt}));

    // Error texts name the kinds in this order, so a kind that is added or moved changes the
    // expected message.
    const std::string all_kinds =
        "`session_status_changed`, `session_meta_updated`, `text_delta`, `thinking_delta`, "
        "`tool_start`, `tool_update`, `tool_end`, `message_committed`, `approval_requested`, "
        "`approval_resolved`, `steer_queued`, `steer_announced`, `steer_cleared`, `btw_delta`, "
        "`btw_done`, `context_usage_updated`, `turn_usage`, `turn_finished`, `error`";
    // The same input read in two ways: straight from the text, where errors end with a position,
    // and through a value tree, which has no positions to report. A reading that succeeds is given
    // as `ok`.
    struct Case {
        std::string input;
        std::string from_text;
        std::string from_value;
    };
    // Columns count from 1 and point at the last byte read: in `{"type":"text",...}` the closing
    // quote of `text` is column 14. A repeated `type` is an error only from text, where both are
    // seen. For an event in array form the lengths leave out the tag, so `["tool_end","t1"]` has
    // length 1 out of 5.
    const Case cases[] = {
        {R"({"type":"text","delta":"x"})",
         "unknown variant `text`, expected one of " + all_kinds + " at line 1 column 14",
         "unknown variant `text`, expected one of " + all_kinds},
        {R"({"delta":"x"})", "missing field `type` at line 1 column 13", "missing field `type`"},
        {R"({"type":"text_delta","type":"text_delta","delta":"x"})",
         "duplicate field `type` at line 1 column 27", "ok"},
        {R"({"type":1})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 9",
         "invalid type: integer `1`, expected variant identifier"},
        {"[]", "missing field `type` at line 1 column 2", "missing field `type`"},
        {R"(["tool_end","t1"])",
         "invalid length 1, expected struct variant SessionEventKind::ToolEnd with 5 elements at "
         "line 1 column 17",
         "invalid length 1, expected struct variant SessionEventKind::ToolEnd with 5 elements"},
        {R"(["steer_announced"])",
         "invalid length 0, expected struct variant SessionEventKind::SteerAnnounced with 1 "
         "element at line 1 column 19",
         "invalid length 0, expected struct variant SessionEventKind::SteerAnnounced with 1 "
         "element"},
        {R"({"type":"tool_end","tool_call_id":"t","status":"s","diffs":null})",
         "invalid type: null, expected a sequence at line 1 column 63",
         "invalid type: null, expected a sequence"},
        {R"({"type":"tool_end","tool_call_id":"t","status":"s","exit_code":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 83",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {R"("text_delta")",
         "invalid type: string \"text_delta\", expected internally tagged enum SessionEventKind at "
         "line 1 column 12",
         "invalid type: string \"text_delta\", expected internally tagged enum SessionEventKind"},
        {R"({"type":"session_status_changed","status":"paused"})",
         "unknown variant `paused`, expected one of `idle`, `busy`, `aborting` at line 1 column 50",
         "unknown variant `paused`, expected one of `idle`, `busy`, `aborting`"},
    };
    for (const Case& c : cases) {
        // Both messages are compared at once, so a failure shows the two readings side by side.
        EXPECT_EQ(read_errors<SessionEventKind>(c.input), std::make_pair(c.from_text, c.from_value))
            << c.input;
    }

    // Only the message from the value tree is checked for the envelope, hence `.second`.
    EXPECT_EQ(read_errors<EventEnvelope>(R"({"session_id":"s","daemon_epoch":"e","seq":1,)"
                                         R"("timestamp_ms":2})")
                  .second,
              "missing field `event`");
    // An envelope has no tag, so here all the elements count: three given, five expected.
    EXPECT_EQ(read_errors<EventEnvelope>(R"(["s","e",1])").second,
              "invalid length 3, expected struct EventEnvelope with 5 elements");
}

TEST(WireSessionEvents, NotificationCarriesTheEnvelopeAsParams) {
    // The quote in the session id and the newline in the delta both need escaping, so the test
    // covers the head of the notification as well as the event inside it.
    EventEnvelope e{"s\"1", "e", 7, 8, event::TextDelta{"line\nnext"}};
    std::string direct;
    append_event_notification(direct, e);
    EXPECT_EQ(direct,
              R"({"jsonrpc":"2.0","method":"kavrel/daemon/event","params":{"session_id":"s\"1",)"
              R"("daemon_epoch":"e","seq":7,"timestamp_ms":8,"event":{"type":"text_delta",)"
              R"("delta":"line\nnext"}}})");
    // A raw newline would split the notification in two for a receiver that reads line by line;
    // the one in the delta must appear only as an escape.
    EXPECT_EQ(direct.find('\n'), std::string::npos);

    std::string general;
    // The general route builds a value tree and writes it as an ordinary notification. The direct
    // writer has to give the same bytes, or the output would depend on the route taken.
    rpc::rpc_notification(std::string(event_notification_method), serialize_value(e))
        .serialize_text(general);
    EXPECT_EQ(direct, general);

    // Around the bytes the bus shares, appended after what the buffer already holds.
    std::string shared;
    serialize_text(shared, e);
    std::string framed = "earlier\n";
    // This overload takes an envelope that is already text and only puts the notification around
    // it, so one serialized envelope can be used again without being written a second time.
    append_event_notification(framed, shared);
    EXPECT_EQ(framed, "earlier\n" + direct);

    // A notification has no id, so one is spliced in to parse it as a request: `substr(1)` drops
    // the opening brace, and the prefix supplies a new one followed by the id.
    auto back = rpc::RpcRequest::parse_text(R"({"id":0,)" + direct.substr(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->method, event_notification_method);
    // Reading the params back as an envelope closes the circle: the escapes in the session id and
    // the delta are undone, and the record equals the one written.
    auto params = json::from_value<EventEnvelope>(back->params);
    ASSERT_TRUE(params);
    EXPECT_EQ(*params, e);
}

}  // namespace
}  // namespace kavrel::wire
