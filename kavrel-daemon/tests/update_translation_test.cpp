// Worker notifications in, session events out: each case drives the translation on a real
// session bus and reads back what a client attached to the session would receive.

#include "engine/acp/update_translation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker_bus_probe.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using testing::BusProbe;
using testing::parse_json;
using testing::run_to_end;

// Runs one notification the way that parses the params first. The strings are taken by value so
// that they live in the coroutine's frame across suspensions, while the probe is a reference and
// has to outlive the run. No held deltas are passed here, so the events reach the bus without a
// publish step by the caller.
asio::awaitable<void> translate(BusProbe& probe, std::string method, std::string params) {
    co_await translate_worker_notification(std::move(method), parse_json(params), *probe.bus,
                                           probe.tables);
}

// One notification and the full list of events it must cause on a fresh bus. The same row serves
// two tests when its method is "session/update", so its events must hold for both ways of reading
// the params.
struct Case {
    const char* name;
    // Copied into the probe's tables before the translation starts. It decides the outcome for the
    // same text: a message chunk gives a text_delta while a turn runs, and a committed system
    // notice, or nothing if blank, while none does.
    bool turn_running;
    const char* method;
    // Kept as raw JSON text, because the reading from text has to see repeated members, escapes
    // and member order just as a worker would send them.
    const char* params;
    // Compared as exact text and in order, so member order within an event counts too. An empty
    // list demands silence. "<uuid>" and "<now>" hold the place of values that differ from run to
    // run, and the probe's output has to carry the same marks.
    std::vector<std::string> events;
};

// Puts a body into the params of a "session/update" for the tests outside the table. The body is
// pasted in without escaping, so it must be a complete JSON value.
std::string update(const std::string& body) {
    return R"({"sessionId":"w1","update":)" + body + "}";
}

// The table shared by the parsed and the text tests. Most groups pair a well-formed notification
// with near misses: a wrong JSON type, a missing member, or the turn in the other state. A row
// with the wrong type shows whether the value is dropped, as with a numeric text, or replaced, as
// with toolCallId 5, which becomes "tool".
const std::vector<Case>& cases() {
    // The finished tool calls have the least obvious rules. Terminal data "x" beside a text item
    // "y" gives a chunk "x" and an output "y"; a terminal item without data gives the output
    // alone. With no terminal item, the texts "a" and "b" become one chunk "a\nb" and tool_end has
    // no output. A diff is listed when the call completed, not when it failed. Exit code -1 is
    // kept, while 1.5 and 9223372036854775808, one past the largest signed 64-bit value, are left
    // out.
    static const std::vector<Case> all = {
        // Method dispatch
        {"unknown method",
         true,
         "session/other",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})",
         {}},
        {"underscored session/update is not ours",
         true,
         "_session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})",
         {}},
        {"no update member", true, "session/update", R"({"sessionId":"w1"})", {}},
        {"unknown kind",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"plan","entries":[]}})",
         {}},
        {"no kind",
         true,
         "session/update",
         R"({"update":{"content":{"type":"text","text":"x"}}})",
         {}},

        // Agent text and thinking
        // Odd shapes a worker may send: read as a free value reads them.
        {"params as an array",
         true,
         "session/update",
         R"([{"sessionUpdate":"agent_message_chunk"}])",
         {}},
        {"update as an array", true, "session/update", R"({"update":["agent_message_chunk"]})", {}},
        {"content as an array",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":["x"]}})",
         {}},
        {"a repeated text takes the last",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a","text":"b"}}})",
         {R"({"type":"text_delta","delta":"b"})"}},
        {"a repeated update takes the last",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"plan"},"update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"t"}}})",
         {R"({"type":"thinking_delta","delta":"t"})"}},
        {"a kind that is no text",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":1,"content":{"text":"x"}}})",
         {}},
        {"a text that is no text",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":5}}})",
         {}},
        {"a replay flag that is no boolean is no replay",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","_meta":{"isReplay":1},"content":{"text":"x"}}})",
         {R"({"type":"text_delta","delta":"x"})"}},
        {"an escaped text",
         true,
         "session/update",
         R"({"update":{"content":{"text":"a\n\u00e9"},"sessionUpdate":"agent_message_chunk"}})",
         {R"({"type":"text_delta","delta":"a\né"})"}},

        {"text while running",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})",
         {R"({"type":"text_delta","delta":"hi"})"}},
        {"empty text while running is still a delta",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}})",
         {R"({"type":"text_delta","delta":""})"}},
        {"text without a text member",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"QUJD"}}})",
         {}},
        {"text outside a turn is a notice",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" note "}}})",
         {R"({"type":"message_committed","message":{"id":"notice-<uuid>","role":"system","text":" note ","timestamp_ms":"<now>"}})"}},
        {"blank text outside a turn",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" \n\u3000"}}})",
         {}},
        {"thinking while running",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}})",
         {R"({"type":"thinking_delta","delta":"hmm"})"}},
        {"thinking outside a turn",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}})",
         {}},

        // Tool calls
        {"tool call",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a.txt","rawInput":{"path":"a.txt"},"_meta":{"tolv/toolName":"read"}}})",
         {R"({"type":"tool_start","tool_call_id":"t1","name":"Read a.txt","tool_name":"read","raw_input":{"path":"a.txt"}})"}},
        {"tool call without id, title or input",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call","toolCallId":5,"_meta":{"tolv/toolName":7}}})",
         {R"({"type":"tool_start","tool_call_id":"tool","name":"tool"})"}},
        {"tool call with a null input and an empty tool name",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"x","rawInput":null,"_meta":{"tolv/toolName":""}}})",
         {R"({"type":"tool_start","tool_call_id":"t1","name":"x","tool_name":"","raw_input":null})"}},
        {"tool call outside a turn",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"x"}})",
         {}},
        {"update in progress with raw output",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress","rawOutput":"line"}})",
         {R"({"type":"tool_update","tool_call_id":"t1","chunk":"line"})"}},
        {"update without status, empty raw output",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","rawOutput":""}})",
         {}},
        {"update in progress ignores content",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","content":[{"type":"content","content":{"type":"text","text":"y"}}]}})",
         {}},
        {"update outside a turn",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"x"}})",
         {}},
        {"completed with terminal data, exit code and a terminal item",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"terminal","terminalId":"term"},{"type":"content","content":{"type":"text","text":"y"}}],"_meta":{"terminal_output":{"data":"x"},"terminal_exit":{"exit_code":0}}}})",
         {R"({"type":"tool_update","tool_call_id":"t1","chunk":"x"})",
          R"({"type":"tool_end","tool_call_id":"t1","status":"completed","exit_code":0,"output":"y"})"}},
        {"completed with a terminal item and no data: no chunk",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"terminal"},{"type":"content","content":{"type":"text","text":"y"}}]}})",
         {R"({"type":"tool_end","tool_call_id":"t1","status":"completed","output":"y"})"}},
        {"failed with text items and a diff",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff","path":"/p","newText":"n"},{"type":"content","content":{"type":"text","text":"b"}}],"_meta":{"terminal_exit":{"exit_code":-1}}}})",
         {R"({"type":"tool_update","tool_call_id":"t1","chunk":"a\nb"})",
          R"({"type":"tool_end","tool_call_id":"t1","status":"failed","exit_code":-1})"}},
        {"completed with a diff",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"diff","path":"/p","oldText":"o","newText":"n"}],"rawOutput":"ignored"}})",
         {R"({"type":"tool_end","tool_call_id":"t1","status":"completed","diffs":[{"path":"/p","old_text":"o","new_text":"n"}]})"}},
        {"completed without content, fractional exit code",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","status":"completed","_meta":{"terminal_exit":{"exit_code":1.5}}}})",
         {R"({"type":"tool_end","tool_call_id":"tool","status":"completed"})"}},
        {"exit code beyond i64",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","_meta":{"terminal_exit":{"exit_code":9223372036854775808}}}})",
         {R"({"type":"tool_end","tool_call_id":"t1","status":"failed"})"}},
        {"a status other than the two terminal ones",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"cancelled","rawOutput":"r"}})",
         {R"({"type":"tool_update","tool_call_id":"t1","chunk":"r"})"}},

        // Live user chunks: only delivered steers
        {"steered user chunk",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"go left"},"_meta":{"tolv/steered":true,"tolv/steerId":"st1"}}})",
         {R"({"type":"steer_announced","steer_id":"st1"})",
          R"({"type":"message_committed","message":{"id":"steer-u-<uuid>","role":"user","text":"go left","timestamp_ms":"<now>","steered":true,"steer_id":"st1"}})"}},
        {"steered user chunk without text",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"user_message_chunk","content":{"type":"image"},"_meta":{"tolv/steered":true,"tolv/steerId":"st1"}}})",
         {R"({"type":"steer_announced","steer_id":"st1"})"}},
        {"steered user chunk with an empty steer id",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"},"_meta":{"tolv/steered":true,"tolv/steerId":""}}})",
         {}},
        {"user chunk not steered",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"},"_meta":{"tolv/steered":"true","tolv/steerId":"st1"}}})",
         {}},

        // Usage
        {"usage",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"usage_update","used":5,"size":100}})",
         {R"({"type":"context_usage_updated","usage":{"used":5,"size":100}})"}},
        {"replayed usage",
         false,
         "session/update",
         R"({"update":{"sessionUpdate":"usage_update","used":0,"size":0,"_meta":{"isReplay":true}}})",
         {R"({"type":"context_usage_updated","usage":{"used":0,"size":0}})"}},
        {"usage with a negative size",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"usage_update","used":5,"size":-1}})",
         {}},
        {"usage with a fractional count",
         true,
         "session/update",
         R"({"update":{"sessionUpdate":"usage_update","used":5.5,"size":10}})",
         {}},

        // Steer-queue reports
        {"queue report cleared by abort",
         true,
         "_tolv/queue_update",
         R"({"clearedSteerIds":["a","",3,"b"],"clearedByAbort":true})",
         {R"({"type":"steer_cleared","steer_id":"a","reason":"aborted"})",
          R"({"type":"steer_cleared","steer_id":"b","reason":"aborted"})"}},
        {"queue report without underscore",
         true,
         "tolv/queue_update",
         R"({"clearedSteerIds":["a"],"clearedByAbort":"yes"})",
         {R"({"type":"steer_cleared","steer_id":"a","reason":"cleared"})"}},
        {"queue report without ids", true, "_tolv/queue_update", R"({"clearedSteerIds":"a"})", {}},

        // Side questions
        {"btw delta without an entry",
         false,
         "_tolv/btw_update",
         R"({"btwId":"b1","kind":"delta","delta":"par"})",
         {R"({"type":"btw_delta","btw_id":"b1","delta":"par"})"}},
        {"btw text_delta without underscore",
         false,
         "tolv/btw_update",
         R"({"btwId":"b1","kind":"text_delta","delta":"t"})",
         {R"({"type":"btw_delta","btw_id":"b1","delta":"t"})"}},
        {"btw delta missing",
         false,
         "_tolv/btw_update",
         R"({"btwId":"b1","kind":"delta","delta":4})",
         {}},
        {"btw without id",
         false,
         "_tolv/btw_update",
         R"({"kind":"delta","delta":"x"})",
         {R"({"type":"btw_delta","btw_id":"","delta":"x"})"}},
        {"btw done",
         false,
         "_tolv/btw_update",
         R"({"btwId":"b1","kind":"done"})",
         {R"({"type":"btw_done","btw_id":"b1","stop_reason":"end_turn"})"}},
        {"btw error",
         false,
         "tolv/btw_update",
         R"({"btwId":"b1","kind":"error","error":""})",
         {R"({"type":"btw_done","btw_id":"b1","stop_reason":"error","error":""})"}},
        {"btw done with a stop reason",
         false,
         "_tolv/btw_update",
         R"({"btwId":"b1","kind":"done","stopReason":"max_tokens","error":5})",
         {R"({"type":"btw_done","btw_id":"b1","stop_reason":"max_tokens"})"}},
        {"btw other kind", false, "_tolv/btw_update", R"({"btwId":"b1","kind":"start"})", {}},
    };
    // The table is a static local, built on the first call and alive until the program ends, so
    // the references the loops take into it stay valid.
    return all;
}

// Each row gets its own probe, so no event, turn flag or table entry left by one row can change
// the next. The check doesn't stop the loop: one run reports all the rows that differ, each under
// its name.
TEST(UpdateTranslation, EventsOfEachNotification) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        BusProbe probe;
        // Must be set before the translation runs, since the row's events depend on it.
        probe.tables.turn_running = c.turn_running;
        run_to_end(translate(probe, c.method, c.params));
        // Taken after the coroutine has ended, so the list is complete. Comparing whole vectors
        // makes an extra, missing or reordered event fail, which a search for the expected ones
        // would not.
        EXPECT_EQ(probe.take(), c.events);
    }
}

// As the worker's reader takes a "session/update": from the params' text, through a free value
// only when the text is not of the plain shape.
asio::awaitable<void> translate_text(BusProbe& probe, std::string params) {
    // Declared outside the branches, so that one publish at the end serves whichever way was
    // taken.
    HeldDeltas held;
    // An empty result is no error: it means that the text has to go through the parser. When there
    // is a head, it is passed on together with the same params it was read from.
    if (std::optional<SessionUpdateHead> head = read_session_update_head(params)) {
        co_await translate_session_update(*head, params, *probe.bus, probe.tables, held);
    } else {
        // This way must keep what a free value does with odd input, such as taking the last of two
        // members with the same name.
        co_await translate_worker_notification("session/update", parse_json(params), *probe.bus,
                                               probe.tables, held);
    }
    // Has to be awaited before the coroutine ends: held is local, and the test takes the events
    // from the bus straight after.
    co_await held.publish(*probe.bus);
}

// Holds the text way to the very event lists that the parsed way has to give, so the two can't
// drift apart unnoticed. A new "session/update" row in the table is covered here without further
// work.
TEST(UpdateTranslation, UpdatesReadFromTextGiveTheSameEvents) {
    for (const Case& c : cases()) {
        // The string_view makes this a comparison of characters; two const char pointers would
        // compare by address. The match is exact, so the "_session/update" row is skipped along
        // with the queue and btw reports.
        if (std::string_view(c.method) != "session/update") continue;
        SCOPED_TRACE(c.name);
        BusProbe probe;
        probe.tables.turn_running = c.turn_running;
        run_to_end(translate_text(probe, c.params));
        EXPECT_EQ(probe.take(), c.events);
    }
}

// The test before this one can't tell which way a row took: if the reader turned down every text,
// all rows would go through the parser and still match. This one pins down which shapes give a
// head.
TEST(UpdateTranslation, OnlyThePlainShapeIsReadFromText) {
    struct Shape {
        const char* params;
        // True where a head is expected, false where the caller must fall back to parsing.
        bool read;
    };
    // The shape decides, not the meaning: the unknown kind "plan" is read, and so are members of
    // no interest, even nested ones. Turned down are params without an update or that are no
    // object, a repeated text or update, a kind that is null, and a replay flag that is a string.
    const Shape shapes[] = {
        {R"({"sessionId":"w1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})",
         true},
        {R"({"update":{"sessionUpdate":"plan","entries":[1,{"a":[]}]},"other":null})", true},
        {R"({"sessionId":"w1"})", false},
        {R"([])", false},
        {R"({"update":{"content":{"text":"a","text":"b"}}})", false},
        {R"({"update":{"sessionUpdate":null}})", false},
        {R"({"update":{"_meta":{"isReplay":"yes"}}})", false},
        {R"({"update":{}, "update":{}})", false},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.params);
        // Checks just whether there is a head. What it holds is covered by the events compared in
        // the test above.
        EXPECT_EQ(read_session_update_head(s.params).has_value(), s.read);
    }
}

// The same kind of update gives a tool_start when it isn't marked, as the "tool call" row shows.
// With isReplay true it must leave the bus alone and be kept in the replay table instead.
TEST(UpdateTranslation, LiveUpdateMarkedReplayedGoesToHistoryInstead) {
    BusProbe probe;
    // Needed for the test to mean anything: outside a turn a tool call gives no event even without
    // the mark.
    probe.tables.turn_running = true;
    run_to_end(translate(
        probe, "session/update",
        update(
            R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"x","_meta":{"isReplay":true}})")));
    EXPECT_EQ(probe.take(), std::vector<std::string>{});
    // The table's lock is awaited, so reading it takes a coroutine. The lambda captures nothing
    // and gets the probe as a parameter, so its frame doesn't depend on the closure object.
    run_to_end([](BusProbe& p) -> asio::awaitable<void> {
        // The lock is kept in a named variable so that it is still held while the tool calls are
        // counted.
        auto replay = co_await p.tables.replay.lock();
        EXPECT_EQ(replay->tool_calls.size(), 1u);
    }(probe));
}

// A side question's text is gathered when the table already has an entry for its id. The events go
// out either way.
TEST(UpdateTranslation, BtwDeltasGatherIntoTheirEntryOnly) {
    BusProbe probe;
    run_to_end([](BusProbe& p) -> asio::awaitable<void> {
        (*co_await p.tables.btw_texts.lock())["b1"] = "";
        // The lock that made the "b1" entry was a temporary, let go at the end of its statement,
        // so it isn't held while the deltas are translated. The entry then grows from "" to "Par",
        // and with the next delta to "Paris".
        co_await translate(p, "_tolv/btw_update", R"({"btwId":"b1","kind":"delta","delta":"Par"})");
        co_await translate(p, "tolv/btw_update",
                           R"({"btwId":"b1","kind":"text_delta","delta":"is"})");
        // "b2" has no entry. Its delta must still be sent, but must not create one, or the map
        // compared below would have two keys.
        co_await translate(p, "_tolv/btw_update", R"({"btwId":"b2","kind":"delta","delta":"x"})");
        // The end of the question leaves the gathered text in the table, which is why "Paris" can
        // still be read afterwards.
        co_await translate(p, "_tolv/btw_update", R"({"btwId":"b1","kind":"done"})");
        auto texts = co_await p.tables.btw_texts.lock();
        EXPECT_EQ(*texts, (std::map<std::string, std::string>{{"b1", "Paris"}}));
    }(probe));
    // Three deltas, the one for "b2" among them, and one btw_done.
    EXPECT_EQ(probe.take().size(), 4u);
}

// The outcome table maps a steer id to whether a report about it has come. All three entries start
// as false, and the one that no report names has to stay so.
TEST(UpdateTranslation, SteerReportsFlagOnlyKnownSteers) {
    BusProbe probe;
    run_to_end([](BusProbe& p) -> asio::awaitable<void> {
        {
            // The inner braces end this lock before the first translation, which has to change the
            // same table; held any longer, it would leave the two waiting on each other.
            auto outcomes = co_await p.tables.steer_outcomes.lock();
            (*outcomes)["announced"] = false;
            (*outcomes)["cleared"] = false;
            (*outcomes)["untouched"] = false;
        }
        // A delivered steer flags its entry and gives two events, the announcement first and then
        // the user's message with the same steer id.
        co_await translate(
            p, "session/update",
            update(
                R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"},"_meta":{"tolv/steered":true,"tolv/steerId":"announced"}})"));
        // With no clearedByAbort member the reason is "cleared", not "aborted". "stranger" was
        // never entered: it is reported to clients like the other id, but gets no entry.
        co_await translate(p, "_tolv/queue_update",
                           R"({"clearedSteerIds":["cleared","stranger"]})");
        auto outcomes = co_await p.tables.steer_outcomes.lock();
        // Comparing the whole map shows both that "untouched" kept its false and that "stranger"
        // wasn't added.
        EXPECT_EQ(*outcomes, (std::map<std::string, bool>{
                                 {"announced", true}, {"cleared", true}, {"untouched", false}}));
    }(probe));
    EXPECT_EQ(
        probe.take(),
        (std::vector<std::string>{
            R"({"type":"steer_announced","steer_id":"announced"})",
            R"({"type":"message_committed","message":{"id":"steer-u-<uuid>","role":"user","text":"x","timestamp_ms":"<now>","steered":true,"steer_id":"announced"}})",
            R"({"type":"steer_cleared","steer_id":"cleared","reason":"cleared"})",
            R"({"type":"steer_cleared","steer_id":"stranger","reason":"cleared"})"}));
}

// Sends five notifications in a row to one session, two of them malformed, and then checks both
// the number of events and the session's meta, which has to hold the last good values.
TEST(UpdateTranslation, ModeOptionsAndCommandsReachTheMeta) {
    BusProbe probe;
    run_to_end([](BusProbe& p) -> asio::awaitable<void> {
        co_await translate(
            p, "session/update",
            update(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan-mode"})"));
        // A mode id that is no string must change nothing: no event, and "plan-mode" stays.
        co_await translate(p, "session/update",
                           update(R"({"sessionUpdate":"current_mode_update","currentModeId":3})"));
        // One report gives two events, since both the list of models and the current model change.
        // "m1" comes without a name, so its value serves as the name too.
        co_await translate(
            p, "session/update",
            update(
                R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","currentValue":"m2","options":[{"value":"m1"},{"value":"m2","name":"Model 2"}]}]})"));
        // An object where a list is expected is ignored; it must not empty the models set just
        // before.
        co_await translate(
            p, "session/update",
            update(R"({"sessionUpdate":"config_option_update","configOptions":{}})"));
        // The replay mark doesn't hold this update back, unlike the tool call above: the commands
        // still reach the meta and give an event. The leading slash is dropped, so "/compact" is
        // stored as "compact".
        co_await translate(
            p, "session/update",
            update(
                R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"/compact","description":"Compact"}],"_meta":{"isReplay":true}})"));
    }(probe));
    // mode; models; model (no thinking levels before or after); commands
    EXPECT_EQ(probe.take().size(), 4u);
    // Read once all the updates have run, so the checks below also prove that the malformed ones
    // left the earlier values in place.
    const wire::SessionMeta meta = probe.meta();
    EXPECT_EQ(meta.permission_mode, "plan-mode");
    EXPECT_EQ(meta.models, (std::vector<wire::ModelChoice>{{"m1", "m1"}, {"m2", "Model 2"}}));
    EXPECT_EQ(meta.model, "m2");
    EXPECT_EQ(meta.commands, (std::vector<wire::SlashCommand>{{"compact", "Compact"}}));
}

}  // namespace
}  // namespace kavrel::daemon
