// A replayed "session/load" stream rebuilt into history messages: each case sends replayed
// updates through the translation, closes the load as the session opener does, and reads the
// committed messages back from the bus.

#include "engine/acp/replay_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/acp/update_translation.h"
#include "worker_bus_probe.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using testing::BusProbe;
using testing::parse_json;
using testing::run_to_end;

// One replayed "session/update" whose update is `fields` plus the replay mark (fields with a
// "_meta" of their own carry the mark there).
asio::awaitable<void> replay(BusProbe& probe, std::string fields) {
    // Fields that bring their own "_meta" must include isReplay themselves, since nothing is added
    // to them here; a second "_meta" would be a duplicate key.
    if (fields.find(R"("_meta")") == std::string::npos) fields += R"(,"_meta":{"isReplay":true})";
    const std::string params = R"({"sessionId":"w1","update":{)" + fields + "}}";
    // What the chunks build up is kept in probe.tables.replay between calls, until finish_replay
    // commits the rest. The parsed params are a temporary that lives until this co_await is done.
    co_await translate_worker_notification("session/update", parse_json(params), *probe.bus,
                                           probe.tables);
}

// The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. Each non-empty user text starts a message of its own: "b" commits the waiting "a"
// and then waits itself.
std::string user_text(const std::string& text) {
    return R"("sessionUpdate":"user_message_chunk","content":{"type":"text","text":")" + text +
           "\"}";
}
// content_rest is either empty or starts with a comma, because it follows the type member
// directly. An image joins the user message that is waiting, whether that began with a text or an
// image, but a text after an image starts a new message.
std::string user_image(const std::string& content_rest) {
    return R"("sessionUpdate":"user_message_chunk","content":{"type":"image")" + content_rest + "}";
}
// Chunks add to the open assistant message, unless it already holds a finished tool call: then the
// text opens the next one, as "y" does after t1 has ended.
std::string agent_text(const std::string& text) {
    return R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text +
           "\"}";
}
// Thoughts go to the same assistant message as the text around them, but into its separate
// "thinking" member.
std::string thought(const std::string& text) {
    return R"("sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":")" + text +
           "\"}";
}
// Carries no status. A call that never gets an update is still committed as "completed", but
// without finished_at_ms, which is how the expected events tell it from one that ended.
std::string tool_call(const std::string& id) {
    return R"("sessionUpdate":"tool_call","toolCallId":")" + id +
           R"(","title":"Run","rawInput":{"cmd":"ls"})";
}
// The id must match an earlier tool_call for the title and raw_input to be kept; the unannounced
// t9 gets the title "tool" and no raw_input. rawOutput becomes the record's "output".
std::string tool_done(const std::string& id) {
    return R"("sessionUpdate":"tool_call_update","toolCallId":")" + id +
           R"(","status":"completed","rawOutput":"ok")";
}

// The two expected lists are kept apart because they show when a message is committed, not just
// what it holds: one displaced by a later update belongs in the first, one still open at the close
// in the second.
struct Case {
    const char* name;
    std::vector<std::string> updates;
    std::vector<std::string> while_replaying;  // events before the load ends
    std::vector<std::string> at_the_end;       // events when the load ends
};

// rest is one or more members without a leading comma. Events are compared as text, so the order
// of members counts, and the probe has to deliver <uuid> and <now> in place of the real id and
// times.
std::string user_message(const std::string& rest) {
    return R"({"type":"message_committed","message":{"id":"hist-u-<uuid>","role":"user",)" + rest +
           "}}";
}
// "thinking" and "tool_calls" are left out when there are none, while "text" stays even when it is
// empty.
std::string assistant_message(const std::string& rest) {
    return R"({"type":"message_committed","message":{"id":"hist-a-<uuid>","role":"assistant",)" +
           rest + "}}";
}
// The size is that of the decoded data: the four base64 characters "QUJD" carry 3 bytes. The PNG
// type is what an image chunk without a mimeType gets.
const std::string kImage = R"({"kind":"image","mime_type":"image/png","size_bytes":3})";

const std::vector<Case>& cases() {
    // With two images and no text, the message text is made from the count, "[2 attachment(s)]".
    // The blanks around "QUJDRA==" are ignored, giving 4 bytes, and an image without data is kept
    // with size 0.
    static const std::vector<Case> all = {
        {"empty replay", {}, {}, {}},
        {"two user texts",
         {user_text("a"), user_text("b")},
         {user_message(R"("text":"a","timestamp_ms":"<now>")")},
         {user_message(R"("text":"b","timestamp_ms":"<now>")")}},
        {"an image, then a text",
         {user_image(R"(,"data":"QUJD")"), user_text("t")},
         {user_message(R"("text":"[1 attachment(s)]","timestamp_ms":"<now>","attachments":[)" +
                       kImage + "]")},
         {user_message(R"("text":"t","timestamp_ms":"<now>")")}},
        {"a text, then two images",
         {user_text("t"), user_image(R"(,"data":"QUJD")"),
          user_image(R"(,"mimeType":"image/jpeg")")},
         {},
         {user_message(R"("text":"t","timestamp_ms":"<now>","attachments":[)" + kImage +
                       R"(,{"kind":"image","mime_type":"image/jpeg","size_bytes":0}])")}},
        {"two images",
         {user_image(R"(,"data":" QUJDRA== ")"), user_image(R"(,"data":"QUJD")")},
         {},
         {user_message(
             R"("text":"[2 attachment(s)]","timestamp_ms":"<now>","attachments":[{"kind":"image","mime_type":"image/png","size_bytes":4},)" +
             kImage + "]")}},
        {"an empty user text is nothing", {user_text("")}, {}, {}},
        {"thinking chunks join with a line feed, text chunks without",
         {thought("a"), thought("b"), agent_text("x"), agent_text("y")},
         {},
         {assistant_message(R"("text":"xy","thinking":"a\nb","timestamp_ms":"<now>")")}},
        {"user, thought, text, tool, update, text",
         {user_text("u"), thought("th"), agent_text("x"), tool_call("t1"), tool_done("t1"),
          agent_text("y")},
         {user_message(R"("text":"u","timestamp_ms":"<now>")"),
          assistant_message(
              R"("text":"x","thinking":"th","timestamp_ms":"<now>","tool_calls":[{"tool_call_id":"t1","title":"Run","raw_input":{"cmd":"ls"},"status":"completed","output":"ok","started_at_ms":"<now>","finished_at_ms":"<now>"}])")},
         {assistant_message(R"("text":"y","timestamp_ms":"<now>")")}},
        {"a tool call after a finished one starts a new message",
         {tool_call("t1"), tool_done("t1"), tool_call("t2")},
         {assistant_message(
             R"("text":"","timestamp_ms":"<now>","tool_calls":[{"tool_call_id":"t1","title":"Run","raw_input":{"cmd":"ls"},"status":"completed","output":"ok","started_at_ms":"<now>","finished_at_ms":"<now>"}])")},
         {assistant_message(
             R"("text":"","timestamp_ms":"<now>","tool_calls":[{"tool_call_id":"t2","title":"Run","raw_input":{"cmd":"ls"},"status":"completed","started_at_ms":"<now>"}])")}},
        {"two unfinished tool calls share a message",
         {tool_call("t1"), tool_call("t2")},
         {},
         {assistant_message(
             R"("text":"","timestamp_ms":"<now>","tool_calls":[{"tool_call_id":"t1","title":"Run","raw_input":{"cmd":"ls"},"status":"completed","started_at_ms":"<now>"},{"tool_call_id":"t2","title":"Run","raw_input":{"cmd":"ls"},"status":"completed","started_at_ms":"<now>"}])")}},
        {"an update of an unannounced tool call",
         {R"("sessionUpdate":"tool_call_update","toolCallId":"t9","status":"failed","content":[{"type":"content","content":{"type":"text","text":"boom"}}])"},
         {},
         {assistant_message(
             R"("text":"","timestamp_ms":"<now>","tool_calls":[{"tool_call_id":"t9","title":"tool","status":"failed","output":"boom","started_at_ms":"<now>","finished_at_ms":"<now>"}])")}},
        {"a replayed plan is ignored", {R"("sessionUpdate":"plan","entries":[])"}, {}, {}},
    };
    return all;
}

TEST(ReplayHistory, MessagesRebuiltFromChunks) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        BusProbe probe;
        // The rows thus show that marked updates become history even while a turn is flagged as
        // running; the other tests do not set the flag.
        probe.tables.turn_running = true;
        // Probe and case are passed as reference parameters; both outlive the coroutine, because
        // run_to_end destroys its io_context before it returns.
        run_to_end([](BusProbe& p, const Case& c) -> asio::awaitable<void> {
            for (const std::string& u : c.updates) co_await replay(p, u);
        }(probe, c));
        // Must come before the close, and must empty the probe, or these events would turn up
        // again in the second comparison.
        EXPECT_EQ(probe.take(), c.while_replaying);
        run_to_end(finish_replay(probe.tables.replay, *probe.bus));
        EXPECT_EQ(probe.take(), c.at_the_end);
    }
}

TEST(ReplayHistory, SteeredUserTextAndTerminalOutput) {
    BusProbe probe;
    run_to_end([](BusProbe& p) -> asio::awaitable<void> {
        // This chunk has its own "_meta", so it spells out the replay mark beside the steering
        // fields.
        co_await replay(
            p,
            R"("sessionUpdate":"user_message_chunk","content":{"type":"text","text":"s"},"_meta":{"tolv/steered":true,"tolv/steerId":"st1","isReplay":true})");
        co_await replay(p, tool_call("t1"));
        co_await replay(
            p,
            R"("sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"raw","content":[{"type":"diff","path":"/a","newText":"n"}],"_meta":{"isReplay":true,"terminal_output":{"data":""},"terminal_exit":{"exit_code":2}})");
    }(probe));
    run_to_end(finish_replay(probe.tables.replay, *probe.bus));
    // A single take covers both phases, so this checks the order of the two messages but not when
    // each was committed. The status stays "completed" despite exit code 2.
    EXPECT_EQ(
        probe.take(),
        (std::vector<std::string>{
            user_message(R"("text":"s","timestamp_ms":"<now>","steered":true,"steer_id":"st1")"),
            // Empty terminal data wins over rawOutput; an empty output leaves the record's.
            assistant_message(
                R"("text":"","timestamp_ms":"<now>","tool_calls":[{"tool_call_id":"t1","title":"Run","raw_input":{"cmd":"ls"},"status":"completed","exit_code":2,"diffs":[{"path":"/a","new_text":"n"}],"started_at_ms":"<now>","finished_at_ms":"<now>"}])")}));
}

TEST(ReplayHistory, TheAccumulatorIsEmptyAfterTheLoad) {
    BusProbe probe;
    run_to_end([](BusProbe& p) -> asio::awaitable<void> {
        co_await replay(p, user_text("u"));
        co_await replay(p, agent_text("a"));
        co_await finish_replay(p.tables.replay, *p.bus);
        // The second close finds nothing left to commit; the count of two events below depends on
        // that.
        co_await finish_replay(p.tables.replay, *p.bus);
        auto r = co_await p.tables.replay.lock();
        // EXPECT rather than ASSERT, since the ASSERT macros use a plain return, which a coroutine
        // does not allow.
        EXPECT_TRUE(r->text.empty() && r->thinking.empty() && r->tool_calls.empty());
        EXPECT_FALSE(r->pending_user_message.has_value());
    }(probe));
    EXPECT_EQ(probe.take().size(), 2u);
}

}  // namespace
}  // namespace kavrel::daemon
