// Session records and the snapshot: golden texts in a minimal and a full form, read back from
// both forms, and the presence rules of each member.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "support/golden.h"
#include "wire/session_records.h"
#include "wire_session_forms.h"

namespace kavrel::wire {
namespace {

using forms::expect_round_trip;
using forms::read_errors;
using kavrel::testing::parse_json;

// Sets just the three members that have no useful default. The status idle, thinking level "off"
// and permission mode "ask" in kMinimalMetaText come from the member defaults of SessionMeta, so
// changing one of those defaults breaks every test that uses this record.
SessionMeta minimal_meta() {
    SessionMeta m;
    m.session_id = "s1";
    m.cwd = "/w";
    m.engine = "mock";
    return m;
}

// Must stay one complete JSON object, since the snapshot tests splice it in after "session_meta":
// and add only the outer closing brace. It also fixes which members are written at their defaults:
// status, thinking_level and permission_mode appear, while the unset model, paths, usage and lists
// do not.
constexpr std::string_view kMinimalMetaText =
    R"({"session_id":"s1","cwd":"/w","status":"idle","engine":"mock","thinking_level":"off",)"
    R"("permission_mode":"ask"})";

// Gives each member a value that differs from its default, so each key has to show up in
// kFullMetaText. Two gaps are deliberate inside the nested records: last_usage leaves
// cache_read_tokens and thought_tokens absent, so the 4 must land under cache_write_tokens, and
// the first command has an empty description, which drops that key.
SessionMeta full_meta() {
    SessionMeta m;
    m.session_id = "s1";
    m.cwd = "C:/w";
    m.status = SessionStatus::aborting;
    m.engine = "python";
    m.model = "gpt";
    m.thinking_level = "high";
    m.permission_mode = "always-approve";
    m.worktree_path = "/w/.wt";
    m.workspace_root = "/w";
    m.context_usage = ContextUsage{10, 200};
    m.last_usage = TokenUsage{1, 2, 3, std::nullopt, 4, std::nullopt};
    m.last_error = "boom";
    m.last_stop_reason = "end_turn";
    m.models = {{"gpt", "GPT"}, {"o", "O"}};
    m.thinking_levels = {"off", "high"};
    m.commands = {{"compact", ""}, {"init", "Set up"}};
    return m;
}

constexpr std::string_view kFullMetaText =
    R"({"session_id":"s1","cwd":"C:/w","status":"aborting","engine":"python","model":"gpt",)"
    R"("thinking_level":"high","permission_mode":"always-approve","worktree_path":"/w/.wt",)"
    R"("workspace_root":"/w","context_usage":{"used":10,"size":200},)"
    R"("last_usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_write_tokens":4},)"
    R"("last_error":"boom","last_stop_reason":"end_turn",)"
    R"("models":[{"id":"gpt","name":"GPT"},{"id":"o","name":"O"}],)"
    R"("thinking_levels":["off","high"],)"
    R"("commands":[{"name":"compact"},{"name":"init","description":"Set up"}]})";

// The raw input lists "path" before "n", so a writer that sorted keys would not match
// kFullToolCallText. Its numbers mix an integer, a negative, a small exponent form and a null. The
// first diff has no old text and the second has one, which covers both shapes within one list.
ToolCallRecord full_tool_call() {
    ToolCallRecord t;
    t.tool_call_id = "t1";
    t.title = "Edit a.txt";
    t.tool_name = "edit";
    t.raw_input = parse_json(R"({"path":"a.txt","n":[1,-2,2.5e-7,null]})");
    t.status = "completed";
    t.exit_code = -1;
    t.output = "done\n";
    t.diffs = {{"a.txt", std::nullopt, "x"}, {"b.txt", "old", "new"}};
    t.progress_lines = {"1/2", "2/2"};
    t.started_at_ms = 1700000000000;
    t.finished_at_ms = 1700000000500;
    return t;
}

// Compared directly with the written tool call and also spliced into the full CommittedMessage
// text, so any change to full_tool_call() has to be made here too, in the order in which the
// members are written.
constexpr std::string_view kFullToolCallText =
    R"({"tool_call_id":"t1","title":"Edit a.txt","tool_name":"edit",)"
    R"("raw_input":{"path":"a.txt","n":[1,-2,2.5e-7,null]},"status":"completed","exit_code":-1,)"
    R"("output":"done\n","diffs":[{"path":"a.txt","new_text":"x"},)"
    R"({"path":"b.txt","old_text":"old","new_text":"new"}],"progress_lines":["1/2","2/2"],)"
    R"("started_at_ms":1700000000000,"finished_at_ms":1700000000500})";

// The payload keys stand as command, b, a, an order that sorting would change, and the quotes in
// the summary need escaping. The snapshot test inserts json::to_text of this record into its
// expected text, so the exact wording is pinned only in PendingApprovalMinimalAndFull.
PendingApproval full_approval() {
    PendingApproval a;
    a.request_id = "r1";
    a.session_id = "s1";
    a.tool_name = "bash";
    a.summary = "run \"ls\"";
    a.payload = parse_json(R"({"command":"ls","b":1,"a":2})");
    a.requested_at_ms = 5;
    a.seq = 7;
    a.kind = ApprovalKind::project_trust;
    a.options = {{"allow", "Allow", "allow_once"}, {"reject", "Reject", "reject_once"}};
    return a;
}

// The records are built by position, so these cases depend on the declaration order of the members
// as well as on their names. Each call goes through the object form, the whole array and the
// trimmed array.
TEST(WireSessionRecords, SmallRecordsMinimalAndFull) {
    expect_round_trip(ContextUsage{0, 0}, R"({"used":0,"size":0})");
    // 18446744073709551615 is the largest 64-bit unsigned number. It does not fit a signed 64-bit
    // integer and a double would round it, so it has to stay an unsigned integer through the text,
    // the value and both readers.
    expect_round_trip(ContextUsage{std::numeric_limits<std::uint64_t>::max(), 1},
                      R"({"used":18446744073709551615,"size":1})");

    expect_round_trip(TokenUsage{1, 2, 3, std::nullopt, std::nullopt, std::nullopt},
                      R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})");
    // Six different numbers, so that two swapped members would show up in the text.
    expect_round_trip(TokenUsage{1, 2, 3, 4, 5, 6},
                      R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,)"
                      R"("cache_read_tokens":4,"cache_write_tokens":5,"thought_tokens":6})");

    expect_round_trip(ModelChoice{"", ""}, R"({"id":"","name":""})");
    expect_round_trip(ModelChoice{"gpt-5", "GPT \u00e9"},
                      "{\"id\":\"gpt-5\",\"name\":\"GPT \xC3\xA9\"}");

    // An empty description is left out and reads back empty.
    expect_round_trip(SlashCommand{"compact", ""}, R"({"name":"compact"})");
    expect_round_trip(SlashCommand{"compact", "Shrink the history"},
                      R"({"name":"compact","description":"Shrink the history"})");

    // An absent old_text loses its key, but new_text is written even when empty. In the array form
    // this record is ["a",null,""]: the null is not last, so trimming leaves it in place to keep
    // new_text in third position.
    expect_round_trip(FileDiff{"a", std::nullopt, ""}, R"({"path":"a","new_text":""})");
    // An empty old text is a text, not an absent one.
    expect_round_trip(FileDiff{"a", "", "b"}, R"({"path":"a","old_text":"","new_text":"b"})");

    // With both optional members absent, the whole array form is ["image","image/png",null,null].
    // Trimming works from the end and drops those nulls as far as the descriptor lets the reader
    // default them.
    expect_round_trip(MessageAttachment{"image", "image/png", std::nullopt, std::nullopt},
                      R"({"kind":"image","mime_type":"image/png"})");
    // A size of 0 is a present value and is written; only an absent optional leaves the key out.
    expect_round_trip(MessageAttachment{"file", "text/plain", "a.txt", 0},
                      R"({"kind":"file","mime_type":"text/plain","name":"a.txt","size_bytes":0})");

    // Here the empty list is written as [], unlike the diffs and progress lines of ToolCallRecord,
    // which vanish when empty.
    expect_round_trip(InFlightAssistant{}, R"({"text":"","thinking":"","partial_tool_calls":[]})");
    expect_round_trip(InFlightAssistant{"Hel", "hm", {"t1", "t2"}},
                      R"({"text":"Hel","thinking":"hm","partial_tool_calls":["t1","t2"]})");

    expect_round_trip(RunningTool{"t1", "bash", "running", ""},
                      R"({"tool_call_id":"t1","name":"bash","status":"running","output_tail":""})");
    // The record holds a real carriage return and line feed, while the raw string literal holds
    // the four characters \r\n as JSON escapes. An empty status is written too.
    expect_round_trip(
        RunningTool{"t1", "bash", "", "line\r\n"},
        R"({"tool_call_id":"t1","name":"bash","status":"","output_tail":"line\r\n"})");

    expect_round_trip(ApprovalOption{"a", "Allow", "allow_always"},
                      R"({"option_id":"a","name":"Allow","kind":"allow_always"})");

    expect_round_trip(PendingSteer{"st1", "", 0}, R"({"steer_id":"st1","preview":"","seq":0})");
    expect_round_trip(PendingSteer{"st1", "look at b", 12},
                      R"({"steer_id":"st1","preview":"look at b","seq":12})");
}

TEST(WireSessionRecords, EnumerationsAreStrings) {
    const std::pair<SessionStatus, std::string> statuses[] = {
        {SessionStatus::idle, "idle"},
        {SessionStatus::busy, "busy"},
        {SessionStatus::aborting, "aborting"}};
    for (const auto& [status, name] : statuses) {
        std::string out;
        // out is new in each pass, so the comparison sees one quoted name alone, and the same
        // quoted text is then read back below.
        serialize_text(out, status);
        EXPECT_EQ(out, "\"" + name + "\"");
        EXPECT_EQ(serialize_value(status), json::Value(name));
        EXPECT_EQ(json::from_text<SessionStatus>(out).value(), status);
    }
    std::string out;
    serialize_text(out, ApprovalKind::project_trust);
    EXPECT_EQ(out, R"("project_trust")");
    EXPECT_EQ(serialize_value(ApprovalKind::tool_call), json::Value("tool_call"));
}

TEST(WireSessionRecords, ToolCallRecordOmitsEmptyOutputDiffsAndProgress) {
    // The positions are id, title, tool name, raw input, status, exit code, output, diffs,
    // progress lines, start and finish. Adding a member in the middle shifts the values after it,
    // here and in the other positional initializers of this type.
    ToolCallRecord t{"t1", "Read", std::nullopt, std::nullopt, "", std::nullopt, "", {},
                     {},   0,      std::nullopt};
    // status and started_at_ms are written even when empty or zero.
    expect_round_trip(t, R"({"tool_call_id":"t1","title":"Read","status":"","started_at_ms":0})");
    expect_round_trip(full_tool_call(), kFullToolCallText);

    // Reuses the minimal record. The magnitude of the smallest signed 64-bit number,
    // 9223372036854775808, is one above the largest positive one, so a reader that parsed the
    // digits as signed and negated afterwards would overflow. The raw input is now a bare string,
    // since a free value need not be an object.
    t.exit_code = std::numeric_limits<std::int64_t>::min();
    t.raw_input = json::Value("just a text");
    expect_round_trip(t, R"({"tool_call_id":"t1","title":"Read","raw_input":"just a text",)"
                         R"("status":"","exit_code":-9223372036854775808,"started_at_ms":0})");
}

TEST(WireSessionRecords, CommittedMessageMinimalSteeredAndFull) {
    // A false steered, the absent thinking and steer_id, and the two empty lists all lose their
    // keys, which leaves four of the nine members in the text.
    CommittedMessage m{"m1", "user", "hi", std::nullopt, 42, false, std::nullopt, {}, {}};
    expect_round_trip(m, R"({"id":"m1","role":"user","text":"hi","timestamp_ms":42})");

    // steered stands between timestamp_ms and steer_id.
    m.steered = true;
    m.steer_id = "st1";
    expect_round_trip(
        m,
        R"({"id":"m1","role":"user","text":"hi","timestamp_ms":42,"steered":true,"steer_id":"st1"})");

    // Fills all nine members, with thinking placed between text and timestamp_ms, and nests two
    // kinds of record in lists, so the array form also has to convert the attachment and the tool
    // call inside them.
    CommittedMessage full{"m2",
                          "assistant",
                          "Done.",
                          "first I look",
                          43,
                          true,
                          "st2",
                          {{"image", "image/png", "a.png", 3}},
                          {full_tool_call()}};
    expect_round_trip(full,
                      std::string(R"({"id":"m2","role":"assistant","text":"Done.",)"
                                  R"("thinking":"first I look","timestamp_ms":43,"steered":true,)"
                                  R"("steer_id":"st2","attachments":[{"kind":"image",)"
                                  R"("mime_type":"image/png","name":"a.png","size_bytes":3}],)"
                                  R"("tool_calls":[)") +
                          std::string(kFullToolCallText) + "]}");
}

TEST(WireSessionRecords, PendingApprovalMinimalAndFull) {
    // The payload is a free value rather than an optional one, so a null payload is written as
    // null instead of being left out.
    PendingApproval a{"r1", "s1", "bash", "run", json::Value(), 1, 2, ApprovalKind::tool_call, {}};
    // The kind is always written; no options leaves the key out.
    expect_round_trip(a, R"({"request_id":"r1","session_id":"s1","tool_name":"bash",)"
                         R"("summary":"run","payload":null,"requested_at_ms":1,"seq":2,)"
                         R"("kind":"tool_call"})");
    expect_round_trip(full_approval(),
                      R"({"request_id":"r1","session_id":"s1","tool_name":"bash",)"
                      R"("summary":"run \"ls\"","payload":{"command":"ls","b":1,"a":2},)"
                      R"("requested_at_ms":5,"seq":7,"kind":"project_trust","options":[)"
                      R"({"option_id":"allow","name":"Allow","kind":"allow_once"},)"
                      R"({"option_id":"reject","name":"Reject","kind":"reject_once"}]})");
}

TEST(WireSessionRecords, SessionMetaMinimalAndFull) {
    expect_round_trip(minimal_meta(), kMinimalMetaText);
    expect_round_trip(full_meta(), kFullMetaText);

    // An empty thinking level is written as it is, not replaced by the reader's default.
    SessionMeta m = minimal_meta();
    m.thinking_level = "";
    m.permission_mode = "";
    expect_round_trip(m, R"({"session_id":"s1","cwd":"/w","status":"idle","engine":"mock",)"
                         R"("thinking_level":"","permission_mode":""})");
}

TEST(WireSessionRecords, SnapshotMinimalAndFull) {
    SessionStateSnapshot s;
    // The sequence number, counts and flag stay at their defaults and are still written, as 0 and
    // false.
    s.daemon_epoch = "e1";
    s.session_meta = minimal_meta();
    // No in-flight message is null; the empty lists are written, active_tool_calls is not.
    expect_round_trip(s, std::string(R"({"snapshot_seq":0,"daemon_epoch":"e1",)"
                                     R"("committed_messages":[],"has_more_history":false,)"
                                     R"("total_messages":0,"history_start_index":0,)"
                                     R"("in_flight_assistant":null,"running_tools":[],)"
                                     R"("pending_approvals":[],"pending_steers":[],)"
                                     R"("session_meta":)") +
                             std::string(kMinimalMetaText) + "}");

    s.snapshot_seq = 99;
    s.committed_messages = {{"m1", "user", "hi", std::nullopt, 1, false, std::nullopt, {}, {}}};
    s.has_more_history = true;
    s.total_messages = 201;
    s.history_start_index = 1;
    // A present but empty in-flight message must be written as an object with three empty members,
    // distinct from the null written when there is none.
    s.in_flight_assistant = InFlightAssistant{};
    s.running_tools = {{"t1", "bash", "running", "..."}};
    // One entry is enough to make the active_tool_calls key appear, between running_tools and
    // pending_approvals. Its start of 9 is the only member beyond id and title that is not empty.
    s.active_tool_calls = {
        {"t1", "Run", std::nullopt, std::nullopt, "", std::nullopt, "", {}, {}, 9, std::nullopt}};
    s.pending_approvals = {full_approval()};
    s.pending_steers = {{"st1", "p", 98}};
    s.session_meta = full_meta();
    expect_round_trip(
        s, std::string(R"({"snapshot_seq":99,"daemon_epoch":"e1","committed_messages":[)"
                       R"({"id":"m1","role":"user","text":"hi","timestamp_ms":1}],)"
                       R"("has_more_history":true,"total_messages":201,"history_start_index":1,)"
                       R"("in_flight_assistant":{"text":"","thinking":"","partial_tool_calls":[]},)"
                       R"("running_tools":[{"tool_call_id":"t1","name":"bash","status":"running",)"
                       R"("output_tail":"..."}],"active_tool_calls":[{"tool_call_id":"t1",)"
                       R"("title":"Run","status":"","started_at_ms":9}],"pending_approvals":[)") +
               json::to_text(full_approval()) +
               R"(],"pending_steers":[{"steer_id":"st1","preview":"p","seq":98}],"session_meta":)" +
               std::string(kFullMetaText) + "}");
}

TEST(WireSessionRecords, FreeValuesAreWrittenBackUnchanged) {
    // Each entry must already be in the writer's own compact spelling, because it is searched for
    // literally in the output. The number entries check that 1.0 does not become 1, that -0.0
    // keeps its sign and that the largest unsigned 64-bit number stays exact.
    const char* payloads[] = {
        "null",
        "true",
        "0",
        "-5",
        "1.0",
        "100.0",
        "1e+16",
        "\"x\"",
        "[]",
        "{}",
        R"({"b":1,"a":[{"z":null,"y":-0.0}]})",
        "18446744073709551615",
    };
    for (const char* p : payloads) {
        PendingApproval a{"r", "s", "t", "u", parse_json(p), 1, 2, ApprovalKind::tool_call, {}};
        ToolCallRecord t{"t", "T", std::nullopt, parse_json(p), "", std::nullopt, "", {},
                         {},  0,   std::nullopt};
        std::string approval_text = json::to_text(a);
        // The trailing comma pins the end of the value: without it, an expected 0 would also match
        // 0.5. There is always a comma, because requested_at_ms follows the payload and status
        // follows raw_input, and both are written whatever they hold.
        EXPECT_NE(approval_text.find(std::string("\"payload\":") + p + ","), std::string::npos)
            << approval_text;
        std::string tool_text = json::to_text(t);
        // The record holds a present null, but reading gives an absent raw_input, so the two are
        // not equal and expect_round_trip would fail. The skip also passes over the approval,
        // whose null payload is round-tripped in PendingApprovalMinimalAndFull.
        if (std::string_view(p) == "null") {
            // A null input written is read as absent, like a missing one.
            auto back = json::from_text<ToolCallRecord>(tool_text);
            ASSERT_TRUE(back);
            EXPECT_FALSE(back->raw_input.has_value());
            continue;
        }
        EXPECT_NE(tool_text.find(std::string("\"raw_input\":") + p + ","), std::string::npos)
            << tool_text;
        expect_round_trip(a, approval_text);
        expect_round_trip(t, tool_text);
    }
}

// What a reader takes for a missing member, and what it refuses.
TEST(WireSessionRecords, ReadingDefaultsAndRefusals) {
    auto meta = json::from_text<SessionMeta>(
        R"({"session_id":"s","cwd":"/w","status":"busy","engine":"rust"})");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->thinking_level, "off");
    EXPECT_EQ(meta->permission_mode, "ask");
    EXPECT_EQ(meta->status, SessionStatus::busy);

    auto approval = json::from_text<PendingApproval>(
        R"({"request_id":"r","session_id":"s","tool_name":"t","summary":"u","payload":[1],)"
        R"("requested_at_ms":1,"seq":2})");
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->kind, ApprovalKind::tool_call);
    EXPECT_TRUE(approval->options.empty());

    // The keys are out of order, one is unknown and raw_input is an explicit null; none of this is
    // refused. status and started_at_ms, though always written, may be missing and read as empty
    // and 0.
    auto tool = json::from_text<ToolCallRecord>(
        R"({"title":"T","raw_input":null,"tool_call_id":"t","unknown":{"x":[1]}})");
    ASSERT_TRUE(tool);
    EXPECT_EQ(
        *tool,
        (ToolCallRecord{
            "t", "T", std::nullopt, std::nullopt, "", std::nullopt, "", {}, {}, 0, std::nullopt}));

    // An array may stop early when the remaining members have defaults: one element fills text,
    // and thinking and the list come out empty.
    auto in_flight = json::from_value<InFlightAssistant>(parse_json(R"(["so far"])"));
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(*in_flight, (InFlightAssistant{"so far", "", {}}));

    auto snapshot = json::from_text<SessionStateSnapshot>(
        std::string(R"({"snapshot_seq":3,"daemon_epoch":"e","committed_messages":[],)"
                    R"("running_tools":[],"pending_approvals":[],"pending_steers":[],)"
                    R"("session_meta":)") +
        std::string(kMinimalMetaText) + "}");
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->in_flight_assistant.has_value());
    EXPECT_FALSE(snapshot->has_more_history);
    EXPECT_EQ(snapshot->total_messages, 0u);

    // The four elements fill session_id, cwd, status and engine by position; everything after
    // engine takes its default.
    auto shortened = json::from_value<SessionMeta>(parse_json(R"(["s","/w","busy","python"])"));
    ASSERT_TRUE(shortened);
    EXPECT_EQ(shortened->thinking_level, "off");
    EXPECT_EQ(shortened->permission_mode, "ask");

    // The two expected errors differ only in the position: reading from text adds line and column,
    // while a parsed value no longer knows where it came from.
    struct Case {
        std::string input;
        std::string from_text;
        std::string from_value;
    };
    // Columns count from 1 and point at the last character consumed: "paused" with its quotes is 8
    // characters long, hence column 8.
    const Case status_cases[] = {
        {R"("paused")",
         "unknown variant `paused`, expected one of `idle`, `busy`, `aborting` at line 1 column 8",
         "unknown variant `paused`, expected one of `idle`, `busy`, `aborting`"},
        {"1", "invalid type: integer `1`, expected string or map at line 1 column 1",
         "invalid type: integer `1`, expected string or map"},
    };
    for (const Case& c : status_cases) {
        // read_errors gives "ok" for a successful read, so input that is wrongly accepted fails
        // here as a plain mismatch.
        EXPECT_EQ(read_errors<SessionStatus>(c.input), std::make_pair(c.from_text, c.from_value))
            << c.input;
    }
    // With two known names the message joins them with "or"; the three statuses above use the "one
    // of" form.
    EXPECT_EQ(read_errors<ApprovalKind>(R"("always")").second,
              "unknown variant `always`, expected `tool_call` or `project_trust`");

    // A nested record fails at its own closing brace, before the outer record checks for missing
    // members. The second input also lacks running_tools, yet the error names session_id at column
    // 121, the inner brace, not 122. In the array case the length 7 is the index of running_tools:
    // three elements are given and the next four members have defaults.
    const Case snapshot_cases[] = {
        // Lists other than active_tool_calls must be given; the array form names the first
        // required member it lacks (running_tools), past the defaulted ones.
        {R"({"snapshot_seq":1,"daemon_epoch":"e"})",
         "missing field `committed_messages` at line 1 column 37",
         "missing field `committed_messages`"},
        {R"({"snapshot_seq":1,"daemon_epoch":"e","committed_messages":[],"pending_approvals":[],)"
         R"("pending_steers":[],"session_meta":{}})",
         "missing field `session_id` at line 1 column 121", "missing field `session_id`"},
        {R"([1,"e",[]])",
         "invalid length 7, expected struct SessionStateSnapshot with 12 elements at line 1 column "
         "10",
         "invalid length 7, expected struct SessionStateSnapshot with 12 elements"},
        {R"({"snapshot_seq":1,"daemon_epoch":"e","committed_messages":[],"in_flight_assistant":{}})",
         "missing field `text` at line 1 column 85", "missing field `text`"},
    };
    for (const Case& c : snapshot_cases) {
        EXPECT_EQ(read_errors<SessionStateSnapshot>(c.input),
                  std::make_pair(c.from_text, c.from_value))
            << c.input;
    }

    const Case record_cases[] = {
        {"[]", "invalid length 0, expected struct ContextUsage with 2 elements at line 1 column 2",
         "invalid length 0, expected struct ContextUsage with 2 elements"},
        {R"({"used":-1,"size":1})", "invalid value: integer `-1`, expected u64 at line 1 column 10",
         "invalid value: integer `-1`, expected u64"},
        {"null", "invalid type: null, expected struct ContextUsage at line 1 column 4",
         "invalid type: null, expected struct ContextUsage"},
    };
    for (const Case& c : record_cases) {
        EXPECT_EQ(read_errors<ContextUsage>(c.input), std::make_pair(c.from_text, c.from_value))
            << c.input;
    }
    // A whole number written with a fraction is still a floating point value and is not converted
    // to an integer.
    EXPECT_EQ(
        read_errors<ToolCallRecord>(R"({"tool_call_id":"t","title":"T","exit_code":1.0})").second,
        "invalid type: floating point `1.0`, expected i64");
    // The null is accepted as an absent thinking, so the error comes one place later, at index 4,
    // where the required timestamp_ms is missing.
    EXPECT_EQ(read_errors<CommittedMessage>(R"(["m","user","t",null])").second,
              "invalid length 4, expected struct CommittedMessage with 9 elements");
}

}  // namespace
}  // namespace kavrel::wire
