// Tool calls and shell terminals of the running turn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projection_fixture.h"
#include "protocol/reducers.h"
#include "support/ahp_vectors.h"

namespace kavrel::ahp {
namespace {

using testing::Session;
using testing::texts_of;
using testing::types_of;
using V = std::vector<std::string>;

// Starts the session in the given permission mode and opens turn "u1". The envelopes of the user
// message are dropped here, so a test sees just what its own tool calls return. s.p.active_turn is
// set from then on, which the tests rely on when they read tool_calls through it.
Session in_turn(std::string permission = "ask") {
    Session s(std::move(permission));
    (void)s.user("u1", "hi");
    return s;
}

// Updates and ends for an id without a record return no envelopes instead of failing, and a second
// start for a known id is ignored, whatever title it brings.
TEST(AhpToolCalls, UnknownAndRepeatedCallsSendNothing) {
    Session s = in_turn();
    EXPECT_TRUE(s.tool_update("nope", "x").empty());
    EXPECT_TRUE(s.tool_end("nope", "completed").empty());
    EXPECT_EQ(types_of(s.tool_start("t1", "Read", "read")), V{"chat/toolCallStart"});
    // The marker is written straight into the record. If the repeated start below replaced the
    // record, the output would come back empty and the last check would catch it.
    s.p.active_turn->tool_calls.at("t1").output = "kept";
    EXPECT_TRUE(s.tool_start("t1", "Other").empty());
    EXPECT_EQ(s.p.active_turn->tool_calls.at("t1").output, "kept");
}

// A call that asked no question gets its ready action late, with its first update or its end. The
// confirmed value follows the permission mode: "ask" in upper, lower or mixed case gives
// "not-needed", and the other modes listed give "setting". "asks" is there to show that the whole
// word has to match, not a prefix.
TEST(AhpToolCalls, ReadyWithoutQuestionByPermissionMode) {
    struct Case {
        std::string mode;
        std::string confirmed;
    } cases[] = {{"ask", "not-needed"}, {"ASK", "not-needed"},         {"Ask", "not-needed"},
                 {"auto", "setting"},   {"always-approve", "setting"}, {"asks", "setting"}};
    for (const auto& c : cases) {
        Session s = in_turn(c.mode);
        (void)s.tool_start("t1", "Read", "read", kavrel::testing::parse_json("\"x\""));
        // The raw input is the JSON string "x", so toolInput holds its JSON text with the quotes
        // kept, which is why they appear escaped in the expected action.
        auto update = s.tool_update("t1", "out", 1000);
        ASSERT_EQ(types_of(update), V({"chat/toolCallReady", "chat/toolCallContentChanged"}));
        EXPECT_EQ(
            testing::text_of(update[0]),
            R"({"type":"chat/toolCallReady","turnId":"u1","toolCallId":"t1","invocationMessage":"Read","confirmed":")" +
                c.confirmed + R"(","toolInput":"\"x\""})")
            << c.mode;
        // The update already sent the ready action, so the end adds the completion alone. Compare
        // the refused start below, where no update came first and the end has to send both.
        auto end = s.tool_end("t1", "completed");
        EXPECT_EQ(types_of(end), V{"chat/toolCallComplete"}) << "ready is sent once";
    }
}

// The projection keeps its own record of a call apart from the chat state. Here the chat state
// learns the id first, through the reducer, so the two disagree when tool_start runs.
TEST(AhpToolCalls, ARefusedStartStillKeepsTheRecord) {
    Session s = in_turn();
    // The chat already knows the id, so the reducer refuses the start.
    ASSERT_TRUE(
        reduce_chat(
            s.p.chat,
            testing::action_of(
                R"({"type":"chat/toolCallStart","turnId":"u1","toolCallId":"t1","toolName":"x","displayName":"x"})"),
            s.p.chat.modifiedAt)
            .ok());
    // No start action goes out because the chat did not take it, yet the record has to exist:
    // without it the later end would count as an unknown call and send nothing, leaving the chat's
    // call open.
    EXPECT_TRUE(s.tool_start("t1", "Read").empty());
    EXPECT_TRUE(s.p.active_turn->tool_calls.count("t1"));
    // The id is known to the chat, so ready and complete both fit its state and the call ends in
    // the usual way.
    EXPECT_EQ(types_of(s.tool_end("t1", "completed")),
              V({"chat/toolCallReady", "chat/toolCallComplete"}));
}

// The approval request opens the call by itself, without a tool_start. When the call ends before
// an answer, the question is closed as not approved with reason "skipped", and no toolCallComplete
// follows.
TEST(AhpToolCalls, EndWhileAskingWithdrawsTheQuestion) {
    Session s = in_turn();
    (void)s.approval("req", R"({"toolCall":{"toolCallId":"t1","title":"W"},"options":[]})");
    // The second envelope tells the session that the chat no longer waits for input: status 8 is
    // the running state, which the chat returns to once the question is gone.
    const V expected = {
        R"({"type":"chat/toolCallConfirmed","turnId":"u1","toolCallId":"t1","approved":false,"reason":"skipped"})",
        R"({"type":"session/chatUpdated","chat":"ahp-chat:/s1","changes":{"status":8,"modifiedAt":"1970-01-01T00:00:01.000Z"}})"};
    EXPECT_EQ(texts_of(s.tool_end("t1", "completed")), expected);
    // The first end settled the call, so repeating it must not send a second confirmation.
    EXPECT_TRUE(s.tool_end("t1", "completed").empty());
}

// The kept output is a tail bounded in bytes: when it grows past 65536, bytes go from the front,
// and the cut moves on to the next whole UTF-8 character.
TEST(AhpToolCalls, OutputTail) {
    struct Case {
        std::string output;
        std::size_t kept;
        std::string_view why;
    } cases[] = {
        {std::string(65536, 'a'), 65536, "exactly 64 KiB stays whole"},
        {std::string(65537, 'a'), 65536, "one byte over: the first byte goes"},
        {"\u00e9" + std::string(65535, 'a'), 65535, "a cut inside a character takes it all"},
    };
    // Third case in numbers: the accented letter takes 2 bytes, so 2 + 65535 = 65537, one over the
    // bound. Dropping 1 byte would leave half the letter at the front, so both go and 65535
    // remain.
    for (const auto& c : cases) {
        Session s = in_turn();
        (void)s.tool_start("t1", "Read");
        (void)s.tool_update("t1", c.output);
        EXPECT_EQ(s.p.active_turn->tool_calls.at("t1").output.size(), c.kept) << c.why;
    }
}

// The time that counts is the one passed with the event, not a clock, so the test needs no
// waiting. Events at 0, 350 and 600 send the content, while those at 100 and 700, each 100 ms
// after a sent one, do not. The step from 350 to 600 shows that a gap of 250 ms is enough.
TEST(AhpToolCalls, ContentUpdatesAreThrottledByEventTime) {
    Session s = in_turn();
    (void)s.tool_start("t1", "Read");
    struct Step {
        std::uint64_t ms;
        bool sent;
    } steps[] = {{0, true}, {100, false}, {350, true}, {600, true}, {700, false}};
    std::string all;
    for (const auto& step : steps) {
        // Grows on withheld steps too, so the update at 350 must carry "xxx", including the text
        // that was held back at 100.
        all += "x";
        auto out = s.tool_update("t1", "x", step.ms);
        // The first update also brings the ready action, so the content change is looked for at
        // the back of the list.
        bool sent = !out.empty() && action_type(out.back().action) == "chat/toolCallContentChanged";
        EXPECT_EQ(sent, step.sent) << step.ms;
        if (sent) {
            EXPECT_NE(testing::text_of(out.back()).find(R"("text":")" + all + "\""),
                      std::string::npos)
                << "each update carries the whole output";
        }
    }
    // Before the question is answered the client gets no content, but the text must still reach
    // the record so that it is there later.
    Session asking = in_turn();
    (void)asking.approval("req", R"({"toolCall":{"toolCallId":"t1"},"options":[]})");
    EXPECT_TRUE(asking.tool_update("t1", "x", 0).empty()) << "a call still asking only accumulates";
    EXPECT_EQ(asking.p.active_turn->tool_calls.at("t1").output, "x");
}

// A call of kind "bash" gets a terminal of its own, named after the session and the call id. Its
// start carries the terminal hints in _meta, and from then on chat actions and terminal data
// travel on separate channels.
TEST(AhpTerminals, ShellCallStreamsToItsTerminal) {
    Session s = in_turn();
    auto start = s.tool_start("t1", "ls -l", "bash");
    EXPECT_EQ(
        texts_of(start),
        V{R"({"type":"chat/toolCallStart","turnId":"u1","toolCallId":"t1","toolName":"bash","displayName":"ls -l","intention":"ls -l","_meta":{"toolKind":"terminal","language":"bash","vscode.terminalWorkingDirectory":"/work/p"}})"});
    // The first output makes the call ready, changes its content in the chat and then sends the
    // raw data to the terminal. The envelopes differ in channel, so a receiver has to go by that
    // and not by position in the list.
    auto first = s.tool_update("t1", "a\n");
    EXPECT_EQ(types_of(first),
              V({"chat/toolCallReady", "chat/toolCallContentChanged", "terminal/data"}));
    EXPECT_EQ(first[1].channel, "ahp-chat:/s1");
    EXPECT_EQ(first[2].channel, "ahp-terminal:/s1/t1");
    // The chat was told about the content with the first output, so this chunk goes to the
    // terminal alone.
    EXPECT_EQ(types_of(s.tool_update("t1", "b\n")), V{"terminal/data"});
    auto terminal = s.p.terminal_snapshot("ahp-terminal:/s1/t1");
    ASSERT_TRUE(terminal);
    // No raw input named a command, so the output is one unclassified part, with the two chunks
    // joined into "a\nb\n". The claim ties the terminal back to its session, chat, turn and call.
    EXPECT_EQ(
        json::to_text(*terminal),
        R"({"title":"ls -l","cwd":"file:///work/p","content":[{"type":"unclassified","value":"a\nb\n"}],)"
        R"("lifecycle":{"status":"running"},"claim":{"kind":"session","session":"ahp-session:/s1",)"
        R"("chat":"ahp-chat:/s1","turnId":"u1","toolCallId":"t1"},"isPty":false})");
    // The terminal's exit goes out before the completion, whose result already quotes the exit
    // code. A "completed" status without a given code counts as 0.
    auto end = s.tool_end("t1", "completed");
    EXPECT_EQ(types_of(end), V({"terminal/exited", "chat/toolCallComplete"}));
    EXPECT_EQ(
        testing::text_of(end[1]),
        R"({"type":"chat/toolCallComplete","turnId":"u1","toolCallId":"t1","result":{"success":true,"pastTenseMessage":"ls -l",)"
        R"("content":[{"type":"terminal","resource":"ahp-terminal:/s1/t1","title":"ls -l","isPty":false,)"
        R"("result":{"preview":"a\nb\n","truncated":false,"exitCode":0}},{"type":"text","text":"a\nb\n"}]}})");
    EXPECT_EQ(s.p.terminal_snapshot("ahp-terminal:/s1/t1")->lifecycle,
              (TerminalLifecycle{"exited", 0}));
}

// When the raw input has a command, the terminal holds a command part instead of unclassified
// output. The part takes the tool call id as its commandId, which is how the finish action finds
// it.
TEST(AhpTerminals, AKnownCommandHoldsItsOutputAndEndsWithTheCall) {
    Session s = in_turn();
    (void)s.tool_start("t1", "List", "bash", kavrel::testing::parse_json(R"({"command":"ls -l"})"));
    (void)s.tool_update("t1", "a\n", 1000);
    (void)s.tool_update("t1", "b\n", 1100);
    const std::string uri = "ahp-terminal:/s1/t1";
    // The timestamp is that of the first update, 1000; the second one at 1100 adds output and
    // leaves it alone.
    EXPECT_EQ(json::to_text(s.p.terminal_snapshot(uri)->content),
              R"([{"type":"command","commandId":"t1","commandLine":"ls -l","output":"a\nb\n",)"
              R"("timestamp":1000,"isComplete":false}])");
    // The command's end goes to the terminal before the terminal's own.
    auto end = s.tool_end("t1", "failed", {}, 3, std::nullopt, 1500);
    EXPECT_EQ(types_of(end),
              V({"terminal/commandFinished", "terminal/exited", "chat/toolCallComplete"}));
    // The duration runs from the part's timestamp to the time of the end: 1500 - 1000 = 500. The
    // exit code 3 is the one handed to tool_end.
    EXPECT_EQ(
        testing::text_of(end[0]),
        R"({"type":"terminal/commandFinished","commandId":"t1","exitCode":3,"durationMs":500})");
    EXPECT_EQ(end[0].channel, uri);
    EXPECT_EQ(json::to_text(s.p.terminal_snapshot(uri)->content),
              R"([{"type":"command","commandId":"t1","commandLine":"ls -l","output":"a\nb\n",)"
              R"("timestamp":1000,"isComplete":true,"exitCode":3,"durationMs":500}])");
}

// An IDE that subscribed to a shell call's terminal while the call ran and applies what follows
// with the protocol's own reducer (the rules its vectors give) holds what the snapshot shows.
TEST(AhpTerminals, AClientFoldingByTheProtocolsRulesHoldsTheSnapshot) {
    // One run of a shell call. An unset raw_input means no command is named, and an unset
    // exit_code leaves the code to be worked out from the status. Content and lifecycle are the
    // JSON texts expected once the call has ended.
    struct Case {
        const char* why;
        std::optional<std::string> raw_input;
        std::string status;
        std::optional<std::int64_t> exit_code;
        std::string content;  // the terminal's at the end
        std::string lifecycle;
    } cases[] = {
        {"a named command with its exit code", R"({"command":"ls -l"})", "failed", 3,
         R"([{"type":"command","commandId":"t1","commandLine":"ls -l","output":"a\nb\n",)"
         R"("timestamp":1000,"isComplete":true,"exitCode":3,"durationMs":500}])",
         R"({"status":"exited","exitCode":3})"},
        {"a named command that completed exits with 0",
         R"({"command":"ls -l"})",
         "completed",
         {},
         R"([{"type":"command","commandId":"t1","commandLine":"ls -l","output":"a\nb\n",)"
         R"("timestamp":1000,"isComplete":true,"exitCode":0,"durationMs":500}])",
         R"({"status":"exited","exitCode":0})"},
        {"a named command that failed without a code still finishes",
         R"({"command":"ls -l"})",
         "failed",
         {},
         R"([{"type":"command","commandId":"t1","commandLine":"ls -l","output":"a\nb\n",)"
         R"("timestamp":1000,"isComplete":true,"durationMs":500}])",
         R"({"status":"exited"})"},
        {"no command named: unclassified output",
         {},
         "failed",
         3,
         R"([{"type":"unclassified","value":"a\nb\n"}])",
         R"({"status":"exited","exitCode":3})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Session s = in_turn();
        std::optional<json::Value> raw;
        if (c.raw_input) raw = kavrel::testing::parse_json(*c.raw_input);
        (void)s.tool_start("t1", "List", "bash", raw);
        (void)s.tool_update("t1", "a\n", 1000);
        const std::string uri = "ahp-terminal:/s1/t1";
        // The client joins after the first chunk, so its copy holds "a\n" and must get the rest
        // from the actions alone. The copy is a separate JSON value that later changes in the
        // session do not touch.
        json::Value client = json::to_value(*s.p.terminal_snapshot(uri));
        // Collects what is sent after the client joined: the second chunk and then the end, in the
        // order they were produced. Folding them in another order would not give the same state.
        Envelopes later = s.tool_update("t1", "b\n", 1100);
        append(later, s.tool_end("t1", c.status, {}, c.exit_code, std::nullopt, 1500));
        for (const auto& e : later) {
            // Chat envelopes come in the same list but do not belong to the terminal's state.
            if (e.channel != uri) continue;
            EXPECT_TRUE(
                kavrel::testing::apply_terminal_vector_rules(client, action_to_value(e.action)))
                << testing::text_of(e);
        }
        // The client's state is compared with the session's own after the end, which shows that no
        // change was made to the terminal without an action for it.
        json::Value host = json::to_value(*s.p.terminal_snapshot(uri));
        EXPECT_EQ(json::to_text(kavrel::testing::ahp_canonical(client)),
                  json::to_text(kavrel::testing::ahp_canonical(host)));
        // Two equal states could still both be wrong, so the session's content and lifecycle are
        // also held against fixed texts. The third case shows a finished command without an
        // exitCode, and its terminal exits without one too.
        EXPECT_EQ(json::to_text(*host.find("content")), c.content);
        EXPECT_EQ(json::to_text(*host.find("lifecycle")), c.lifecycle);
    }
}

// The data streamed to a terminal has an upper bound. Reaching it replaces further output with a
// single note, and the call itself goes on as before.
TEST(AhpTerminals, StreamingStopsAtTheBoundWithANote) {
    Session s = in_turn();
    (void)s.tool_start("t1", "cat", "bash");
    (void)s.tool_update("t1", std::string(1'048'000, 'a'));
    // 1,048,000 bytes still pass, and 1,000 more make 1,049,000, which is over. The chunk that
    // crosses the bound is dropped whole: the envelope holds the note and none of its "b"
    // characters.
    auto over = s.tool_update("t1", std::string(1000, 'b'));
    ASSERT_EQ(types_of(over), V{"terminal/data"});
    EXPECT_EQ(
        testing::text_of(over[0]),
        R"({"type":"terminal/data","data":"\n[kavrel: more output is in the tool result]\n"})");
    // The note was sent with the chunk before, so later chunks send nothing at all, not even the
    // note again.
    EXPECT_TRUE(s.tool_update("t1", "c").empty());
    auto end = s.tool_end("t1", "completed");
    EXPECT_NE(testing::text_of(end.back()).find(R"("truncated":true)"), std::string::npos);
}

// Where the exit code comes from, in order: a code given with the end wins, as 7 does over the
// text's 2; "completed" without one means 0; otherwise a number after "exited with code" in the
// output is taken. Text that is no number, or one too large for 64 bits, leaves the code unset.
TEST(AhpTerminals, ExitCodes) {
    struct Case {
        std::string status;
        std::optional<std::int64_t> given;
        std::string output;
        std::optional<std::int64_t> code;
    } cases[] = {
        {"completed", {}, "", 0},
        {"failed", {}, "bad\nexited with code 2", 2},
        {"failed", {}, "exited with code -1", -1},
        {"failed", {}, "exited with code x", {}},
        {"failed", {}, "nothing", {}},
        {"failed", {}, "exited with code 99999999999999999999", {}},
        {"failed", 7, "exited with code 2", 7},
        {"Completed", {}, "", {}},
    };
    for (const auto& c : cases) {
        Session s = in_turn();
        (void)s.tool_start("t1", "sh", "bash");
        auto end = s.tool_end("t1", c.status, {}, c.given, c.output);
        // Looked up by type, because the end of a call without updates also brings its ready
        // action and the position of the exit is not the point here.
        auto exited = std::find_if(end.begin(), end.end(), [](const ActionEnvelope& e) {
            return action_type(e.action) == "terminal/exited";
        });
        ASSERT_NE(exited, end.end()) << c.output;
        EXPECT_EQ(std::get<action::TerminalExited>(exited->action).exitCode, c.code) << c.output;
        // Success needs the exact status "completed". "Completed" with a capital gives neither
        // success nor the exit code 0.
        EXPECT_EQ(testing::text_of(end.back()).find(R"("success":true)") != std::string::npos,
                  c.status == "completed");
    }
}

// Running terminals are kept however many there are; the bound of 32 makes room by dropping
// terminals that have exited, oldest first.
TEST(AhpTerminals, ExitedTerminalsAreEvictedBeyondThirtyTwo) {
    Session s = in_turn();
    for (int i = 0; i < 33; ++i) {
        std::string id = "t" + std::to_string(i);
        (void)s.tool_start(id, "sh", "bash");
        (void)s.tool_update(id, "x");
    }
    EXPECT_EQ(s.p.terminals.size(), 33u) << "all running: nothing evicted";
    (void)s.tool_end("t0", "completed");
    (void)s.tool_start("t33", "sh", "bash");
    (void)s.tool_update("t33", "x");
    // Ending t0 makes it the one that may go. Opening t33 would bring the count to 34, t0 is
    // dropped and 33 remain, still over 32 because the others are running.
    EXPECT_EQ(s.p.terminals.size(), 33u);
    EXPECT_FALSE(s.p.terminal_snapshot("ahp-terminal:/s1/t0")) << "the exited oldest goes";
    // The order list has to lose the entry along with the map, or the next eviction would start
    // from a terminal that is gone.
    EXPECT_EQ(s.p.terminal_order.front(), "ahp-terminal:/s1/t1");
}

// An empty final output and an absent one mean different things: the empty string replaces what
// was streamed, while no value keeps it.
TEST(AhpToolCalls, EmptyFinalOutputReplacesTheStreamedOne) {
    Session s = in_turn();
    (void)s.tool_start("t1", "sh", "bash");
    (void)s.tool_update("t1", "exited with code 3");
    // The streamed text would give exit code 3 if it were still read. The empty final output takes
    // its place, so the result has no exit code and an empty preview.
    auto end = s.tool_end("t1", "failed", {}, std::nullopt, std::string());
    EXPECT_EQ(testing::text_of(end.back()).find("exitCode"), std::string::npos);
    EXPECT_NE(testing::text_of(end.back()).find(R"("preview":"")"), std::string::npos);
    EXPECT_NE(testing::text_of(end.back()).find(R"("truncated":true)"), std::string::npos)
        << "the terminal holds more than the result";

    Session kept = in_turn();
    (void)kept.tool_start("t1", "Read");
    (void)kept.tool_update("t1", "streamed");
    auto without = kept.tool_end("t1", "completed");
    EXPECT_NE(testing::text_of(without.back()).find(R"({"type":"text","text":"streamed"})"),
              std::string::npos);
}

// Diffs given with the end become fileEdit entries in the result and fileSet actions on two
// changesets, the session's and the turn's. How a diff without an old text is read depends on the
// tool's kind.
TEST(AhpToolCalls, FileDiffsBecomeEditsAndChangesets) {
    Session s = in_turn();
    (void)s.tool_start("t1", "Edit", "edit");
    // The first path is relative and resolves against the working directory to /work/p/a.txt. One
    // of its three lines changes, which counts as 1 added and 1 removed. The second diff has no
    // old text.
    std::vector<wire::FileDiff> diffs = {
        {"a.txt", "one\ntwo\nthree\n", "one\n2\nthree\n"},
        {"/abs/new.txt", std::nullopt, "x"},
    };
    auto end = s.tool_end("t1", "completed", diffs);
    EXPECT_EQ(types_of(end), V({"chat/toolCallReady", "chat/toolCallComplete", "changeset/fileSet",
                                "changeset/fileSet"}))
        << "the edit tool's diff without an old text is skipped";
    EXPECT_NE(
        testing::text_of(end[1]).find(
            R"({"before":{"uri":"file:///work/p/a.txt","content":{"uri":"kavrel-content:/s1/2","contentType":"text/plain"}},)"
            R"("after":{"uri":"file:///work/p/a.txt","content":{"uri":"kavrel-content:/s1/1","contentType":"text/plain"}},)"
            R"("diff":{"added":1,"removed":1},"type":"fileEdit"})"),
        std::string::npos)
        << testing::text_of(end[1]);
    EXPECT_EQ(end[2].channel, "ahp-changeset:/s1/session");
    EXPECT_EQ(end[3].channel, "ahp-changeset:/s1/turn/u1");

    (void)s.tool_start("t2", "Write", "write");
    // For the write tool a missing old text means a new file, so both of its lines count as added
    // and none as removed.
    auto created = s.tool_end("t2", "completed", {{"/abs/new.txt", std::nullopt, "x\ny\n"}});
    EXPECT_NE(testing::text_of(created[1]).find(R"("diff":{"added":2,"removed":0})"),
              std::string::npos);
    // The two entries are a.txt and new.txt. The diff skipped for the edit tool left no entry, and
    // the turn's changeset does not add to this count.
    EXPECT_EQ(s.p.session_changes.size(), 2u);
}

}  // namespace
}  // namespace kavrel::ahp
