// Session events as the desktop program reads them: every kind from the daemon's own writer in
// every form, the exact texts of what fails, and what a failing event does to the next one.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/events.h"
#include "codec/replies.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "wire/session_events.h"
#include "wire_generator.h"
#include "wire_session_forms.h"

namespace kavrel::client::codec {
namespace {

using wire::EventEnvelope;
using wire::SessionEventKind;

// Session events in JSON are decoded and compared either with the envelope they were written from
// or with the exact text of the expected error. Small helpers produce the input: the daemon's
// notification line, the params cut out of it, and an event with its members reversed. Generated
// envelopes cover each kind in object and positional form, while tables of handwritten JSON pin
// down the error texts. Decoding has two entries, one from params text and one from a parsed
// value, and the last test feeds damaged input to both and requires the same outcome. Each test
// builds its own generators and data, so the tests do not depend on their order.
constexpr std::size_t kKinds = std::variant_size_v<SessionEventKind>;

// Parses handwritten JSON that is meant to be well formed. A failure is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns a value, and the test goes on with a
// default value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().text();
    return v ? std::move(v).value() : json::Value();
}

// The notification line as the session bus writes it for its pushers.
std::string notification_line(const EventEnvelope& e) {
    std::string line;
    // The session id and epoch are given once to the writer, while the sequence number, time stamp
    // and event go with each append.
    wire::EventNotificationWriter(e.session_id, e.daemon_epoch)
        .append(line, e.seq, e.timestamp_ms, e.event);
    return line;
}

// The params of that notification, as the client's reader hands them over.
std::string params_text(const EventEnvelope& e) {
    const std::string line = notification_line(e);
    const std::size_t at = wire::EventNotificationWriter::envelope_offset();
    // The params start at the writer's envelope offset and run to just before the last character,
    // which is the brace closing the notification. This relies on params being the last member and
    // on the line having no newline at its end.
    return line.substr(at, line.size() - at - 1);
}

// The same event object with its members in reverse order, "type" last.
json::Value reversed(const json::Value& event) {
    json::Object out;
    const auto& members = event.as_object().members();
    // Walks the members backwards and appends copies: {"type":"text_delta","delta":"hi"} becomes
    // {"delta":"hi","type":"text_delta"}. The decoder then meets the payload before it knows which
    // kind it belongs to. The source keys are distinct, so appending cannot produce a repeated
    // one.
    for (auto it = members.rbegin(); it != members.rend(); ++it) out.append_new(it->key, it->value);
    return json::Value(std::move(out));
}

TEST(CodecEvents, EveryKindFromTheDaemonsWriterInEveryForm) {
    wire::Generator gen(0x64657369'676e6564ULL);
    // The bound is a multiple of the number of kinds, so each kind comes up exactly 40 times with
    // fresh random contents.
    for (std::size_t i = 0; i < 40 * kKinds; ++i) {
        const EventEnvelope e = gen.envelope(i % kKinds);
        const std::string params = params_text(e);
        // Any failure in this round, including those in the inner loop, is printed together with
        // the params it came from.
        SCOPED_TRACE(params);

        auto from_text = envelope_from_params_text(params);
        ASSERT_TRUE(from_text) << from_text.error().text();
        EXPECT_TRUE(*from_text == e);

        // "type" anywhere among the members, members of other names ignored.
        json::Value object = wire::serialize_value(e);
        // This reference points into the object, so both changes to the event must happen before
        // the object is moved into the decoder.
        json::Value& event = *object.as_object().find("event");
        event = reversed(event);
        // The extra member holds an array with an object inside, so ignoring it means skipping a
        // nested value and not just a scalar.
        event.as_object().insert("added_later", parse(R"({"x":[1,{"y":null}]})"));
        auto from_object = envelope_from_params(std::move(object));
        ASSERT_TRUE(from_object) << from_object.error().text();
        EXPECT_TRUE(*from_object == e);

        // The positional forms, with and without their optional tail.
        for (bool trim : {false, true}) {
            // Both positional forms must decode to the same envelope, so a tail that was left off
            // has to come back as its default values.
            auto from_array = envelope_from_params(wire::forms::array_form(e, trim));
            ASSERT_TRUE(from_array) << from_array.error().text();
            EXPECT_TRUE(*from_array == e);
        }
    }
}

// Fills events and snapshot in the same reply, and fills nearly every part of the snapshot, so no
// member can be lost behind an empty default. The reply is then read as an object, the event list
// on its own, and the snapshot by position.
TEST(CodecEvents, AttachReplyCarriesEnvelopesAndASnapshotInBothForms) {
    wire::Generator gen(0x61747461'6368ULL);
    wire::AttachResponse attach;
    attach.current_epoch = "epoch-1";
    attach.snapshot_seq = 41;
    attach.gap = true;
    std::vector<EventEnvelope> events;
    // One envelope of each kind, in index order, so the list mixes all the event shapes.
    for (std::size_t k = 0; k < kKinds; ++k) events.push_back(gen.envelope(k));
    attach.events = events;
    wire::SessionStateSnapshot snapshot;
    snapshot.snapshot_seq = 41;
    snapshot.daemon_epoch = "epoch-1";
    snapshot.committed_messages = {gen.message(), gen.message()};
    snapshot.has_more_history = true;
    snapshot.total_messages = 250;
    snapshot.history_start_index = 50;
    snapshot.in_flight_assistant = wire::InFlightAssistant{"partial", "hm", {"t1"}};
    snapshot.running_tools = {{"t1", "Read", "running", "tail"}};
    snapshot.active_tool_calls = {gen.tool_call()};
    snapshot.pending_approvals = {gen.approval()};
    snapshot.pending_steers = {{"st1", "also this", 40}};
    snapshot.session_meta = gen.meta();
    attach.snapshot = snapshot;

    // The value goes straight from the writer to the decoder here; no line of text lies between
    // them.
    auto decoded = from_result<wire::AttachResponse>(json::to_value(attach));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_TRUE(*decoded == attach);

    auto listed = envelopes_from_value(json::to_value(events));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(*listed == events);

    for (bool trim : {false, true}) {
        auto positional =
            json::from_value<wire::SessionStateSnapshot>(wire::forms::array_form(snapshot, trim));
        ASSERT_TRUE(positional) << positional.error().text();
        EXPECT_TRUE(*positional == snapshot);
    }

    // One bad envelope fails the whole list with its own error.
    json::Value bad = json::to_value(events);
    // The fourth envelope gets the string "3" as its sequence number. Three good envelopes stand
    // before it, and the call must still fail as a whole instead of returning those three.
    bad.as_array()[3].as_object().insert("seq", json::Value("3"));
    auto refused = envelopes_from_value(std::move(bad));
    ASSERT_FALSE(refused);
    // The text names neither the index in the list nor the member, only the type found and the
    // type expected.
    EXPECT_EQ(refused.error().text(), R"(invalid type: string "3", expected u64)");
}

// The tail of the unknown-variant error, shared by two tests. The tags must stand here in the
// order in which the decoder lists them, so a new event kind needs its tag added at the matching
// place.
constexpr std::string_view kAllTags =
    "one of `session_status_changed`, `session_meta_updated`, `text_delta`, `thinking_delta`, "
    "`tool_start`, `tool_update`, `tool_end`, `message_committed`, `approval_requested`, "
    "`approval_resolved`, `steer_queued`, `steer_announced`, `steer_cleared`, `btw_delta`, "
    "`btw_done`, `context_usage_updated`, `turn_usage`, `turn_finished`, `error`";

// A session meta with just four members. The row that embeds it expects success, which means the
// members left out here may be absent from an object.
constexpr std::string_view kMeta =
    R"({"session_id":"s1","cwd":"/w","status":"busy","engine":"mock"})";

// One row of the table below. The event is raw JSON that is pasted into an otherwise valid
// envelope, so it must be a complete value by itself.
struct EventCase {
    std::string event;     // the envelope's member "event"
    std::string expected;  // the error text, or "" when it decodes
    // Appears only in the trace of a failing row and has no effect on the check.
    const char* why;
};

// The envelope's event is decoded into its variant or fails with exactly this text; the
// envelope passes the event's error on unchanged.
TEST(CodecEvents, EventErrorsAndWhatDecodes) {
    // A std::string copy, because the row that embeds it joins it to a literal with +, which a
    // string_view does not support here.
    const std::string meta(kMeta);
    // Lengths in errors about positional events leave out the tag: ["btw_done","b","end","e","x"]
    // has five elements and reports 4. Nested records have no tag, so a meta of 17 elements
    // reports 17. Numbers differ by range: 9223372036854775808 still reads as an integer and is an
    // invalid value for i64, whereas 18446744073709551616 no longer fits u64, becomes a double and
    // is an invalid type.
    const std::vector<EventCase> cases = {
        {R"({"type":"text_delta","delta":"hi"})", "", "type first"},
        {R"({"delta":"hi","x":{"deep":[1,2]},"type":"text_delta"})", "",
         "type last, others ignored"},
        {R"({"delta":"hi"})", "missing field `type`", "no tag"},
        {R"({"type":2,"delta":"hi"})", "invalid type: integer `2`, expected variant identifier",
         "a variant index is no tag"},
        {R"({"type":"tool_call"})",
         "unknown variant `tool_call`, expected " + std::string(kAllTags), "unknown tag"},
        {R"({"type":"text_delta"})", "missing field `delta`", "payload member missing"},
        {R"(["text_delta","hi"])", "", "array form"},
        {R"(["text_delta","hi","x"])", "invalid length 2, expected 1 element in sequence",
         "one element too many"},
        {R"(["btw_done","b","end","e","x"])", "invalid length 4, expected 3 elements in sequence",
         "elements after the tag are counted"},
        {R"(["text_delta"])",
         "invalid length 0, expected struct variant SessionEventKind::TextDelta with 1 element",
         "payload element missing"},
        {R"(["tool_end","t1"])",
         "invalid length 1, expected struct variant SessionEventKind::ToolEnd with 5 elements",
         "the position of the first element needed"},
        {R"([])", "missing field `type`", "empty array"},
        {R"("text_delta")",
         R"(invalid type: string "text_delta", expected internally tagged enum SessionEventKind)",
         "a string"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum SessionEventKind",
         "a number"},
        {R"(true)",
         "invalid type: boolean `true`, expected internally tagged enum SessionEventKind",
         "a boolean"},
        {R"(null)", "invalid type: null, expected internally tagged enum SessionEventKind", "null"},
        {R"({"type":"tool_end","tool_call_id":"t1","status":"ok"})", "", "diffs default to empty"},
        {R"({"type":"tool_end","tool_call_id":"t1","status":"ok","diffs":null})",
         "invalid type: null, expected a sequence", "diffs null is no empty list"},
        {R"({"type":"tool_end","tool_call_id":"t1","status":"ok","exit_code":null})", "",
         "exit code null"},
        {R"({"type":"tool_end","tool_call_id":"t1","status":"ok","exit_code":-1})", "",
         "exit code -1"},
        {R"({"type":"tool_end","tool_call_id":"t1","status":"ok","exit_code":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64", "exit code above i64"},
        {R"({"type":"tool_end","tool_call_id":"t1","status":"ok","exit_code":1.0})",
         "invalid type: floating point `1.0`, expected i64", "exit code a double"},
        {R"({"type":"tool_start","tool_call_id":"t1","name":"Read","raw_input":null})", "",
         "raw input null is absent"},
        {R"({"type":"session_status_changed","status":"busy"})", "", "status as a string"},
        {R"({"type":"session_status_changed","status":{"busy":null}})", "", "one member, null"},
        {R"({"type":"session_status_changed","status":{"busy":{}}})", "",
         "one member, an empty object: only inside events"},
        {R"({"type":"session_status_changed","status":"paused"})",
         "unknown variant `paused`, expected one of `idle`, `busy`, `aborting`", "unknown status"},
        {R"({"type":"session_status_changed","status":{}})",
         "invalid value: map, expected map with a single key", "no member"},
        {R"({"type":"session_status_changed","status":{"idle":null,"busy":null}})",
         "invalid value: map, expected map with a single key", "two members"},
        {R"({"type":"session_status_changed","status":{"busy":1}})",
         "invalid type: integer `1`, expected unit", "a member that carries something"},
        {R"({"type":"session_status_changed","status":1})",
         "invalid type: integer `1`, expected string or map", "a number is no status"},
        {R"({"type":"approval_requested","approval":{"request_id":"r","session_id":"s",)"
         R"("tool_name":"t","summary":"u","payload":null,"requested_at_ms":1,"seq":2,)"
         R"("kind":{"project_trust":{}}}})",
         "", "approval kind's one member, an empty object"},
        {R"({"type":"approval_requested","approval":{"request_id":"r","session_id":"s",)"
         R"("tool_name":"t","summary":"u","payload":null,"requested_at_ms":1,"seq":2,)"
         R"("kind":"tool"}})",
         "unknown variant `tool`, expected `tool_call` or `project_trust`",
         "unknown approval kind"},
        {R"({"type":"session_meta_updated","meta":)" + meta + "}", "", "meta"},
        {R"({"type":"session_meta_updated","meta":"s1"})",
         R"(invalid type: string "s1", expected struct SessionMeta)", "meta a string"},
        {R"({"type":"session_meta_updated","meta":null})",
         "invalid type: null, expected struct SessionMeta", "meta null"},
        {R"({"type":"session_meta_updated","meta":["s1","/w","busy","mock",null,"off","ask",)"
         R"(null,null,null,null,null,null,[],[],[],"x"]})",
         "invalid length 17, expected 16 elements in sequence", "meta one element too many"},
        {R"({"type":"session_meta_updated","meta":{"session_id":"s1","engine":"m"}})",
         "missing field `cwd`", "nested errors carry no path"},
        {R"({"type":"turn_usage","usage":[1,2,3,null,4]})", "", "usage by position"},
        {R"({"type":"turn_usage","usage":[1,2,3,4,5,6,7]})",
         "invalid length 7, expected 6 elements in sequence", "usage too long"},
        {R"({"type":"turn_usage","usage":[1,2]})",
         "invalid length 2, expected struct TokenUsage with 6 elements", "usage too short"},
        {R"({"type":"turn_usage","usage":{"input_tokens":-1,"output_tokens":0,"total_tokens":0}})",
         "invalid value: integer `-1`, expected u64", "a negative count"},
        {R"({"type":"turn_usage","usage":{"input_tokens":1,"output_tokens":0,"total_tokens":1.5}})",
         "invalid type: floating point `1.5`, expected u64", "a fractional count"},
        {R"({"type":"context_usage_updated","usage":[18446744073709551616,1]})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "beyond u64: a double, its exponent worded without a sign"},
        {R"({"type":"context_usage_updated","usage":[1e-7,1]})",
         "invalid type: floating point `1e-7`, expected u64", "a small double"},
        {R"({"type":"context_usage_updated","usage":null})",
         "invalid type: null, expected struct ContextUsage", "usage null"},
        {R"({"type":"message_committed","message":["m","user","hi"]})",
         "invalid length 4, expected struct CommittedMessage with 9 elements",
         "the time stamp may not be left off"},
        {R"({"type":"message_committed","message":["m","user","hi",null,5]})", "",
         "thinking null, the rest defaulted"},
        {R"({"type":"tool_end","tool_call_id":"t","status":"ok","diffs":[["p","n"]]})",
         "invalid length 2, expected struct FileDiff with 3 elements",
         "the old text's place must be held"},
        {R"({"type":"tool_end","tool_call_id":"t","status":"ok","diffs":[["p",null,"n"]]})", "",
         "no old text"},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.event);
        // The other envelope members are fixed and valid, so an error can come only from the
        // event.
        std::string params =
            R"({"session_id":"s1","daemon_epoch":"e","seq":1,"timestamp_ms":2,"event":)" + c.event +
            "}";
        auto decoded = envelope_from_params(parse(params));
        // A row with an empty expectation asks only that the event decodes. Whether the values are
        // right is checked by the tests that compare whole records.
        if (c.expected.empty()) {
            EXPECT_TRUE(decoded) << decoded.error().text();
        } else {
            // Reading an error needs a failed result, so a row that decodes against expectation
            // ends the test here. The EXPECT lines let the remaining rows run.
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().text(), c.expected);
            // The decoder works on a parsed value, which no longer knows lines and columns, so the
            // error must not claim a position.
            EXPECT_FALSE(decoded.error().has_position());
        }
    }
}

// Checks the decoded contents against literals instead of against a generator's record. The three
// inputs are an object with its members out of order, a positional envelope around an object
// event, and an envelope and event that are both positional.
TEST(CodecEvents, DecodedEventsHoldWhatWasSent) {
    auto first = envelope_from_params(
        parse(R"({"event":{"delta":"hi","type":"text_delta"},"seq":3,"timestamp_ms":4,)"
              R"("session_id":"s","daemon_epoch":"e"})"));
    ASSERT_TRUE(first) << first.error().text();
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_TRUE(*first == (EventEnvelope{"s", "e", 3, 4, wire::event::TextDelta{"hi"}}));

    auto tool = envelope_from_params(
        parse(R"(["s","e",1,2,{"type":"tool_start","tool_call_id":"t","name":"Read",)"
              R"("raw_input":{"b":[1,-2,1.5,null],"a":{}}}])"));
    ASSERT_TRUE(tool) << tool.error().text();
    const auto& start = std::get<wire::event::ToolStart>(tool->event);
    // raw_input is optional, so its presence is asserted before it is dereferenced below.
    ASSERT_TRUE(start.raw_input);
    // Comparing the compact text also checks member order: "b" was sent before "a" and must stay
    // there, with -2 and 1.5 still written the same way.
    EXPECT_EQ(json::to_compact(*start.raw_input), R"({"b":[1,-2,1.5,null],"a":{}})");

    auto end = envelope_from_params(parse(R"(["s","e",1,2,["tool_end","t","failed",[],-1]])"));
    ASSERT_TRUE(end) << end.error().text();
    // The event array stops after the exit code of -1, so the fifth payload element is absent and
    // must read as nullopt, while the empty array gives an empty diff list.
    EXPECT_TRUE(std::get<wire::event::ToolEnd>(end->event) ==
                (wire::event::ToolEnd{"t", "failed", {}, -1, std::nullopt}));
}

TEST(CodecEvents, EnvelopeErrors) {
    // The envelope words its length errors in two ways. Too few elements, such as 3, name the
    // struct and the 5 it needs; too many, such as 6, give the count and ask for fewer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"session_id":"s","daemon_epoch":"e","seq":"1","timestamp_ms":2,)"
         R"("event":{"type":"error","message":"m"}})",
         R"(invalid type: string "1", expected u64)"},
        {R"({"session_id":"s","daemon_epoch":"e","seq":1,"timestamp_ms":2})",
         "missing field `event`"},
        // The event's error wins over a bad member after it.
        {R"({"session_id":"s","daemon_epoch":"e","seq":1,"event":{"type":"text_delta"},)"
         R"("timestamp_ms":"late"})",
         "missing field `delta`"},
        {R"(["s","e",1])", "invalid length 3, expected struct EventEnvelope with 5 elements"},
        {R"(["s","e",1,2,{"type":"error","message":"m"},0])",
         "invalid length 6, expected fewer elements in array"},
        {R"("s")", R"(invalid type: string "s", expected struct EventEnvelope)"},
    };
    for (const auto& [params, expected] : cases) {
        auto decoded = envelope_from_params(parse(params));
        ASSERT_FALSE(decoded) << params;
        EXPECT_EQ(decoded.error().text(), expected) << params;
    }
}

// What the client's reader may hand over that is no envelope: each fails with the text
// reader's own error, positions included.
TEST(CodecEvents, ParamsTextsThatAreNoEnvelope) {
    // Looks like the event table's row type, but every row here must fail, so an empty expectation
    // has no special meaning.
    struct Case {
        std::string params;
        std::string expected;
        const char* why;
    };
    // In the second row the object ends at column 48, a blank follows, and the x stands at column
    // 50. The same object without the x is a later row and fails for its missing session_id, so
    // trailing text is reported ahead of a missing member.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0",
         "an event notification without params hands over an empty text"},
        {R"({"jsonrpc":"2.0","method":"kavrel/daemon/event"} x)",
         "trailing characters at line 1 column 50", "text after the value"},
        {R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":{}})",
         "missing field `session_id`", "another notification whole"},
        {R"({"jsonrpc":"2.0","method":"kavrel/daemon/event"})", "missing field `session_id`",
         "a notification whole"},
        {R"({"jsonrpc":"2.0","id":1,"result":null})", "missing field `session_id`", "a reply"},
        {R"([])", "invalid length 0, expected struct EventEnvelope with 5 elements",
         "an empty array"},
    };
    for (const Case& c : cases) {
        // These rows enter through the text reader, since an empty text or trailing characters
        // would never become a parsed value.
        auto decoded = envelope_from_params_text(c.params);
        ASSERT_FALSE(decoded) << c.why;
        EXPECT_EQ(decoded.error().text(), c.expected) << c.why;
    }
}

// An event that does not decode is dropped; the next one still arrives.
TEST(CodecEvents, AnUndecodableEventIsDroppedAndTheNextArrives) {
    // Three events in sequence, of which the middle one is damaged below. The third has another
    // kind than the first, so the two delivered envelopes cannot be mistaken for each other.
    const EventEnvelope one{"s1", "e", 1, 10, wire::event::TextDelta{"a"}};
    const EventEnvelope three{"s1", "e", 3, 30, wire::event::TurnFinished{"end_turn"}};
    std::string bad = params_text({"s1", "e", 2, 20, wire::event::TextDelta{"b"}});
    // The 10 is the length of text_delta. The result is still well-formed JSON with a tag no
    // variant has, so it fails in the decoder and not in the parser.
    bad.replace(bad.find("text_delta"), 10, "text_delta_v2");
    std::vector<EventEnvelope> delivered;
    std::vector<std::string> dropped;
    // Each text is decoded by a separate call that shares nothing with the one before, and a
    // failure only adds to the dropped list without leaving the loop.
    for (const std::string& params : {params_text(one), bad, params_text(three)}) {
        auto decoded = envelope_from_params_text(params);
        if (decoded) {
            delivered.push_back(std::move(decoded).value());
        } else {
            dropped.push_back(decoded.error().text());
        }
    }
    // The size is asserted first because the next lines index into the vector.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(delivered[0] == one);
    EXPECT_TRUE(delivered[1] == three);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], "unknown variant `text_delta_v2`, expected " + std::string(kAllTags));
}

// The client's reader gets each event's params as text, read straight from it where it can:
// random bytes and damaged params decode or fail with a text, never crash or hang (run under
// the sanitizers too), and land where the free value's way does, envelope or error.
TEST(CodecEvents, AParamsTextReadsAsItsFreeValueDoes) {
    // Envelopes and damage come from separate seeded generators. The number of draws a kind of
    // damage takes therefore does not alter the envelopes of later rounds.
    wire::Generator gen(0x7061'7261'6d73ULL);
    std::mt19937_64 rng(0x7465'7874ULL);
    // Fragments that strain a reader at its edges: unbalanced brackets and quotes, half an escape,
    // a lone surrogate, a number too large for a double, 2 to the power of 64, a byte that is
    // never valid in UTF-8, and names that the envelope itself uses.
    static constexpr std::string_view kPieces[] = {
        "{",
        "}",
        "[",
        "]",
        ",",
        ":",
        "\"",
        "\\",
        "\\u",
        "\\ud800",
        "null",
        "true",
        "-",
        "0",
        "1e400",
        "18446744073709551616",
        "\"type\"",
        "\"event\"",
        "\"text_delta\"",
        "\xff",
        " ",
    };
    // Counts the texts that decoded. Without the check on it after the loop, a run in which
    // everything was refused would pass while comparing error texts only.
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < 50000; ++i) {
        // From the daemon's notification writer and from the record's own writer.
        std::string text;
        // Odd rounds use the notification writer and even rounds the record's own. When the number
        // of kinds is odd, as with 19, each kind meets both writers: kind 0 comes up in rounds 0,
        // 19, 38 and so on.
        if (i % 2) {
            text = params_text(gen.envelope(i % kKinds));
        } else {
            wire::serialize_text(text, gen.envelope(i % kKinds));
        }
        // Five of the six outcomes damage the text; the sixth leaves it as written, so the
        // undamaged path is compared as well.
        switch (rng() % 6) {
            case 0:  // shapes only a free value takes: a repeated member, an empty unit object
                // Position 1 is just behind the opening brace, so the added member comes first and
                // the real one of the same name repeats it later. Both ways of reading must treat
                // the repeat alike.
                text.insert(1, rng() % 2 ? R"("seq":7,)" : R"("event":null,)");
                if (text.find(R"("status":"busy")") != std::string::npos && rng() % 2) {
                    // The 15 is the length of "status":"busy" with its quotes and colon. The
                    // replacement says the same in the form with one member and an empty object.
                    text.replace(text.find(R"("status":"busy")"), 15, R"("status":{"busy":{}})");
                }
                break;
            case 1:  // flip bytes
                // Between one and four bytes are overwritten. A place may be hit twice, or get the
                // byte it already had, so some texts survive unchanged.
                for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) {
                    text[rng() % text.size()] = static_cast<char>(rng());
                }
                break;
            case 2:  // cut short
                // The new length is below the old one, so at least one character goes, and the
                // text may end up empty.
                text.resize(rng() % text.size());
                break;
            case 3:  // insert pieces
                for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
                    // The + 1 allows a position at the very end, so a piece can also land behind
                    // the closing brace as trailing text.
                    text.insert(rng() % (text.size() + 1), kPieces[rng() % std::size(kPieces)]);
                }
                break;
            case 4:  // random bytes
                text.clear();
                // From 0 to 63 bytes of any value, which includes the empty text and zero bytes.
                for (std::size_t k = 0, n = rng() % 64; k < n; ++k) {
                    text += static_cast<char>(rng());
                }
                break;
            default:  // as written
                break;
        }
        auto fast = envelope_from_params_text(text);
        if (!fast) {
            // A refusal must say something: an error without a message would tell the caller
            // nothing about the dropped event.
            EXPECT_FALSE(fast.error().message.empty()) << text;
        }
        auto value = json::parse(text);
        // The slow way has two places to fail. A parse error is wrapped in the same result type
        // that the decoder returns, so the comparisons below need not know which step refused the
        // text.
        auto slow = value ? envelope_from_params(std::move(*value))
                          : Result<EventEnvelope, json::ReadError>(fail(value.error()));
        // Acceptance is compared first, since the next lines read either both records or both
        // errors. A mismatch ends the test and prints the text that caused it.
        ASSERT_EQ(bool(fast), bool(slow)) << text;
        if (fast) {
            ++decoded;
            ASSERT_TRUE(*fast == *slow) << text;
        } else {
            // The texts must match in full. Parse errors carry a position, while errors from
            // decoding a value have none, so the fast way has to make the same distinction
            // although it still has the text at hand.
            ASSERT_EQ(fast.error().text(), slow.error().text()) << text;
        }
    }
    // Some damage leaves a text readable (a flipped letter inside a string).
    EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace kavrel::client::codec
