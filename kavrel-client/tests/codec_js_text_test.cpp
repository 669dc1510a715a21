// The texts handed to JavaScript for session state: exact bytes, member order, members left
// out, null where JavaScript expects it; and the value face of each record (what the bridge
// nests in a listener event) writes the same bytes as its text face.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "codec/js_text.h"
#include "json/writer.h"
#include "wire/config_documents.h"
#include "wire/session_events.h"

namespace kavrel::client::codec {
namespace {

using namespace wire;

// Holds one record to one golden text through both faces. The second check prints the value
// compactly, so equal bytes also pin the value's member order and which members it leaves out.
// Both are EXPECT checks, so a wrong text face does not hide a wrong value face, and later cases
// still run.
template <class T>
void expect_js(const char* why, const T& record, std::string_view golden) {
    EXPECT_EQ(js_text(record), golden) << why;
    EXPECT_EQ(json::to_compact(json::to_value(record)), golden) << why << " (value face)";
}

// Leaves thinking_level, permission_mode and last_usage untouched. The goldens that contain this
// record therefore depend on the struct's defaults, "off" and "ask", and on an unset usage being
// left out. A change here must be carried into the texts of the record and snapshot tests.
SessionMeta meta() {
    SessionMeta m;
    m.session_id = "s";
    m.cwd = "/w";
    m.status = SessionStatus::aborting;
    m.engine = "mock";
    return m;
}

TEST(CodecJsText, SessionRecords) {
    // The description is a plain string, and empty counts as absent for it.
    expect_js("empty description", SlashCommand{"/compact", ""}, R"({"name":"/compact"})");
    // Presence decides for exit_code, so -1 is written like another number. Output is judged by
    // emptiness: "" disappears together with the two empty lists and the unset optionals.
    expect_js(
        "a tool call with exit code -1 and no output",
        ToolCallRecord{
            "t", "Run", std::nullopt, std::nullopt, "failed", -1, "", {}, {}, 5, std::nullopt},
        R"({"tool_call_id":"t","title":"Run","status":"failed","exit_code":-1,)"
        R"("started_at_ms":5})");
    // An object keeps the order of insertion. With "z" put in before "a", a writer that sorted
    // keys would fail the next case. The two values also differ in kind: the integer prints as 1
    // and the double as 1.0, so the fraction mark survives.
    json::Object input;
    input.insert("z", json::Value(1));
    input.insert("a", json::Value(1.0));
    // The unset exit code leaves no trace between status and output, and the diff without an old
    // text writes just path and new_text.
    expect_js(
        "raw input in its own order; output, diffs, lines in that order",
        ToolCallRecord{"t",
                       "Edit",
                       "edit",
                       json::Value(input),
                       "done",
                       std::nullopt,
                       "ok",
                       {FileDiff{"f", std::nullopt, "new"}},
                       {"l1"},
                       5,
                       6},
        R"({"tool_call_id":"t","title":"Edit","tool_name":"edit","raw_input":{"z":1,"a":1.0},)"
        R"("status":"done","output":"ok","diffs":[{"path":"f","new_text":"new"}],)"
        R"("progress_lines":["l1"],"started_at_ms":5,"finished_at_ms":6})");
    // A false steered flag is left out rather than written as false, so JavaScript has to read a
    // missing member as not steered.
    expect_js("not steered",
              CommittedMessage{"m", "user", "hi", std::nullopt, 1, false, {}, {}, {}},
              R"({"id":"m","role":"user","text":"hi","timestamp_ms":1})");
    // The attachment's third field is unset and vanishes, while the 10 behind it still lands under
    // size_bytes.
    expect_js(
        "steered between timestamp_ms and steer_id",
        CommittedMessage{
            "m", "user", "hi", "th", 1, true, "st", {{"image", "image/png", std::nullopt, 10}}, {}},
        R"({"id":"m","role":"user","text":"hi","thinking":"th","timestamp_ms":1,)"
        R"("steered":true,"steer_id":"st","attachments":[{"kind":"image",)"
        R"("mime_type":"image/png","size_bytes":10}]})");
    json::Object payload;
    payload.insert("command", json::Value("rm -rf build"));
    payload.insert("cwd", json::Value("/w"));
    // The payload is nested as JSON, not as a quoted string, and keeps its own member order. The
    // empty options list is left out, which differs from the lists of a snapshot.
    expect_js("an approval without options",
              PendingApproval{"r",
                              "s",
                              "bash",
                              "Run rm",
                              json::Value(payload),
                              7,
                              8,
                              ApprovalKind::project_trust,
                              {}},
              R"({"request_id":"r","session_id":"s","tool_name":"bash","summary":"Run rm",)"
              R"("payload":{"command":"rm -rf build","cwd":"/w"},"requested_at_ms":7,"seq":8,)"
              R"("kind":"project_trust"})");
    // Of the six counts the fourth and the last are unset. The 4 must therefore come out as
    // cache_write_tokens, directly after total_tokens.
    SessionMeta m = meta();
    m.last_usage = TokenUsage{1, 2, 3, std::nullopt, 4, std::nullopt};
    expect_js("meta: defaults written, nested usage without its absent counts", m,
              R"({"session_id":"s","cwd":"/w","status":"aborting","engine":"mock",)"
              R"("thinking_level":"off","permission_mode":"ask","last_usage":{"input_tokens":1,)"
              R"("output_tokens":2,"total_tokens":3,"cache_write_tokens":4}})");
}

TEST(CodecJsText, Snapshots) {
    // The message counts and the history flag are not set here, so 0 and false in the golden come
    // from the struct's defaults and show that such values are written.
    SessionStateSnapshot s;
    s.snapshot_seq = 3;
    s.daemon_epoch = "e";
    s.session_meta = meta();
    // Kept apart because both goldens below end with it: session_meta is the last member of a
    // snapshot, after the lists.
    const std::string meta_text =
        R"("session_meta":{"session_id":"s","cwd":"/w","status":"aborting","engine":"mock",)"
        R"("thinking_level":"off","permission_mode":"ask"})";
    // The adjacent literals are joined before the + applies, so meta_text follows the whole
    // prefix. The resulting temporary string lives until the call returns, which is long enough
    // for the string_view parameter.
    expect_js("no in-flight message: null; empty lists written, no active tool calls", s,
              R"({"snapshot_seq":3,"daemon_epoch":"e","committed_messages":[],)"
              R"("has_more_history":false,"total_messages":0,"history_start_index":0,)"
              R"("in_flight_assistant":null,"running_tools":[],"pending_approvals":[],)"
              R"("pending_steers":[],)" +
                  meta_text + "}");
    // Empty thinking and an empty partial_tool_calls are written here, although a committed
    // message leaves out its unset thinking and empty lists. The same goes for the running tool's
    // empty output_tail, while a tool call record drops an empty output.
    s.in_flight_assistant = InFlightAssistant{"par", "", {}};
    s.running_tools = {RunningTool{"t", "bash", "running", ""}};
    s.pending_steers = {PendingSteer{"st", "pre", 2}};
    expect_js("an in-flight message is written whole", s,
              R"({"snapshot_seq":3,"daemon_epoch":"e","committed_messages":[],)"
              R"("has_more_history":false,"total_messages":0,"history_start_index":0,)"
              R"("in_flight_assistant":{"text":"par","thinking":"","partial_tool_calls":[]},)"
              R"("running_tools":[{"tool_call_id":"t","name":"bash","status":"running",)"
              R"("output_tail":""}],"pending_approvals":[],"pending_steers":[{"steer_id":"st",)"
              R"("preview":"pre","seq":2}],)" +
                  meta_text + "}");
}

TEST(CodecJsText, Events) {
    // The event field has the common event type, so each alternative is converted on the way in
    // and the calls below take the path that puts "type" in front of the event's own members. In
    // tool_end an output that is set but empty is written, since there presence decides and not
    // emptiness.
    const struct {
        const char* why;
        SessionEventKind event;
        const char* golden;
    } cases[] = {
        {"status as its name", event::SessionStatusChanged{SessionStatus::busy},
         R"({"type":"session_status_changed","status":"busy"})"},
        {"tool_end with nothing optional",
         event::ToolEnd{"t", "ok", {}, std::nullopt, std::nullopt},
         R"({"type":"tool_end","tool_call_id":"t","status":"ok"})"},
        {"tool_end: diffs before exit_code, an empty output written",
         event::ToolEnd{"t", "ok", {FileDiff{"f", "old", "new"}}, 0, ""},
         R"({"type":"tool_end","tool_call_id":"t","status":"ok","diffs":[{"path":"f",)"
         R"("old_text":"old","new_text":"new"}],"exit_code":0,"output":""})"},
        {"btw_done without error", event::BtwDone{"b", "end_turn", std::nullopt},
         R"({"type":"btw_done","btw_id":"b","stop_reason":"end_turn"})"},
        {"tool_start", event::ToolStart{"t", "Bash", std::nullopt, json::Value(json::Array{})},
         R"({"type":"tool_start","tool_call_id":"t","name":"Bash","raw_input":[]})"},
    };
    for (const auto& c : cases) expect_js(c.why, c.event, c.golden);
    expect_js(
        "the envelope holds the flat event",
        EventEnvelope{"s", "e", 1, 2, event::TextDelta{"x\"\\\n\x1b/\x7f\xc3\xa9"}},
        "{\"session_id\":\"s\",\"daemon_epoch\":\"e\",\"seq\":1,\"timestamp_ms\":2,"
        "\"event\":{\"type\":\"text_delta\",\"delta\":\"x\\\"\\\\\\n\\u001b/\x7f\xc3\xa9\"}}");
}

TEST(CodecJsText, AttachResult) {
    // The events list is set but empty and so appears as [], telling an empty replay from none.
    // The missing snapshot is left out inside "attach" but is null in the outer object.
    AttachResponse replay{false, "e", 4, std::vector<EventEnvelope>{}, std::nullopt};
    EXPECT_EQ(attach_result_text(replay, std::nullopt),
              R"({"attach":{"gap":false,"current_epoch":"e","snapshot_seq":4,"events":[]},)"
              R"("snapshot":null})");
    SessionStateSnapshot s;
    s.daemon_epoch = "e";
    s.session_meta = meta();
    // The expected text is built by nesting the two value faces and printing them, so the directly
    // written text has to match that byte for byte without a long golden here.
    AttachResponse gap{true, "e", std::nullopt, std::nullopt, s};
    json::Object whole;
    whole.insert("attach", json::to_value(gap));
    whole.insert("snapshot", json::to_value(s));
    EXPECT_EQ(attach_result_text(gap, s), json::to_compact(json::Value(whole)));
}

// The value model's rules as they reach JavaScript through records.
TEST(CodecJsText, NumbersAndMaps) {
    // A tool call's exit code of 5 is an unsigned number, -5 a negative one.
    json::Value five = json::to_value(event::ToolEnd{"t", "ok", {}, 5, std::nullopt});
    // The kind follows the sign of the number, not the type of the field, as the same exit_code
    // gives both kinds.
    EXPECT_EQ(five.find("exit_code")->kind(), json::Kind::unsigned_int);
    json::Value minus = json::to_value(event::ToolEnd{"t", "ok", {}, -5, std::nullopt});
    EXPECT_EQ(minus.find("exit_code")->kind(), json::Kind::negative_int);
    // A non-finite double is null in both faces.
    ComputerUseConfigSummary cu;
    // JSON has no spelling for NaN or infinity, so both have to become null for the text to stay
    // parseable.
    cu.startup_timeout_seconds = std::numeric_limits<double>::quiet_NaN();
    cu.call_timeout_seconds = std::numeric_limits<double>::infinity();
    const std::string text = js_text(cu);
    // Searches for a piece instead of comparing the whole, so the summary's other members may
    // change freely. The piece spans two members and thereby also fixes their order.
    EXPECT_NE(text.find(R"("startup_timeout_seconds":null,"call_timeout_seconds":null)"),
              std::string::npos)
        << text;
    EXPECT_EQ(json::to_compact(json::to_value(cu)), text);
    // Text maps in byte order of their keys; absent command and url leave six members.
    McpServerConfig server;
    // Inserted as b, B, a. By bytes B is 0x42, a is 0x61 and b is 0x62, so the capital comes
    // first; an order that ignores case would not give the golden. The empty args and headers are
    // still written.
    server.name = "fs";
    server.env = {{"b", "1"}, {"B", "2"}, {"a", "3"}};
    expect_js("an MCP server without command and url", server,
              R"({"name":"fs","transport":"stdio","enabled":true,"args":[],)"
              R"("env":{"B":"2","a":"3","b":"1"},"headers":{}})");
}

}  // namespace
}  // namespace kavrel::client::codec
