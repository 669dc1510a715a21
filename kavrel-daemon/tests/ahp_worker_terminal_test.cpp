// Shell calls of a real ACP worker as the IDE sees them: the daemon runs the fake worker as its
// Python worker, an IDE client starts the turns, and each call's terminal snapshot holds its
// output: in a command part when the worker named the command, else as unclassified text. The
// client subscribes to each terminal while its command runs, and what it folds from the actions
// that follow by the protocol's own reducer rules is what the snapshot shows at the end.

#include <gtest/gtest.h>

#include <fstream>

#include "ahp_fixture.h"
#include "support/ahp_vectors.h"

namespace kavrel::testing {
namespace {

#ifndef KAVREL_FAKE_WORKER
#error "KAVREL_FAKE_WORKER names the fake worker program"
#endif

// A "session/update" line for the fake worker to send (which turns "\n" into a line break, so
// line feeds inside JSON texts are written "\u000a").
std::string update_line(const std::string& update) {
    return R"(send {"jsonrpc":"2.0","method":"session/update","params":{"update":)" + update +
           "}}\n";
}

struct ShellCall {
    std::string id;         // the tool call's id, also its terminal's
    std::string raw_input;  // the tool_call's "rawInput" member, or empty for none
    std::string content;    // the terminal snapshot's "content"
    const char* why;
};

// The call whose question holds the shell call.
std::string gate_id(const ShellCall& call) {
    return "look-" + call.id;
}

// The worker's part of one turn: a shell call that prints a chunk, then asks whether a second
// call may run and waits for the answer (which holds the command while the IDE subscribes to
// its terminal), prints another chunk and exits with 3, then the answer's end.
std::string shell_turn(const ShellCall& call, int question_id) {
    const std::string input = call.raw_input.empty() ? "" : R"(,"rawInput":)" + call.raw_input;
    const std::string gate = gate_id(call);
    const std::string question = std::to_string(question_id);
    return "expect session/prompt\n" +
           update_line(R"({"sessionUpdate":"tool_call","toolCallId":")" + call.id +
                       R"(","title":"Run a shell step","status":"pending")" + input +
                       R"(,"_meta":{"tolv/toolName":"bash"}})") +
           update_line(
               R"({"sessionUpdate":"tool_call_update","toolCallId":")" + call.id +
               R"(","status":"in_progress","_meta":{"terminal_output":{"data":"total 2\u000a"}}})") +
           update_line(R"({"sessionUpdate":"tool_call","toolCallId":")" + gate +
                       R"(","title":"Look around","status":"pending"})") +
           R"(send {"jsonrpc":"2.0","id":)" + question +
           R"(,"method":"session/request_permission","params":{"toolCall":{"toolCallId":")" + gate +
           R"(","title":"Look around"},"options":[{"optionId":"ok","name":"Allow","kind":"allow_once"}]}})"
           "\nawait_reply " +
           question + "\n" +
           update_line(
               R"({"sessionUpdate":"tool_call_update","toolCallId":")" + call.id +
               R"(","status":"in_progress","_meta":{"terminal_output":{"data":"a.txt\u000a"}}})") +
           update_line(R"({"sessionUpdate":"tool_call_update","toolCallId":")" + call.id +
                       R"(","status":"failed","_meta":{"terminal_exit":{"exit_code":3}}})") +
           update_line(R"({"sessionUpdate":"tool_call_update","toolCallId":")" + gate +
                       R"(","status":"completed"})") +
           "reply {\"stopReason\":\"end_turn\"}\n";
}

// Reads the action notifications of every channel until the chat's turn completes.
std::vector<Value> actions_of_turn(AhpClient& c, const std::string& chat) {
    std::vector<Value> out;
    for (;;) {
        auto n = c.next_notification("action");
        if (!n) return out;
        out.push_back(at(*n, {"params"}));
        const Value& last = out.back();
        if (at(last, {"channel"}).as_string() == chat &&
            at(last, {"action", "type"}).as_string() == "chat/turnComplete") {
            return out;
        }
    }
}

TEST(AhpEndpoint, AWorkersShellCallsShowTheirOutputInTheTerminalsParts) {
    const std::vector<ShellCall> calls = {
        {"sh-none", "", R"([{"type":"unclassified","value":"total 2\na.txt\n"}])",
         "no input at all: nothing names the command"},
        {"sh-script", R"({"script":"ls","shell":"bash"})",
         R"([{"type":"unclassified","value":"total 2\na.txt\n"}])",
         "an input without a command member"},
        {"sh-text", R"("ls")", R"([{"type":"unclassified","value":"total 2\na.txt\n"}])",
         "an input that is only a text"},
        {"sh-number", R"({"command":7})", R"([{"type":"unclassified","value":"total 2\na.txt\n"}])",
         "a command member that is no text"},
        {"sh-blank", R"({"command":" \t"})",
         R"([{"type":"unclassified","value":"total 2\na.txt\n"}])",
         "a blank command line names no command"},
        {"sh-ls", R"({"command":"ls"})",
         R"([{"type":"command","commandId":"sh-ls","commandLine":"ls","output":"total 2\na.txt\n")"
         R"(,"isComplete":true,"exitCode":3}])",
         "the command named: its own part, complete with its exit code"},
    };
    TempDir scripts;
    {
        // The warm spare the daemon starts first takes this script and serves the session.
        std::string script =
            "expect initialize\n"
            "reply {\"protocolVersion\":1}\n"
            "expect session/new\n"
            "reply {}\n";
        int question_id = 900;
        for (const ShellCall& call : calls) script += shell_turn(call, ++question_id);
        std::ofstream(scripts / "worker-1") << script;
    }
    AhpDaemon d(
        {"--python-bin", KAVREL_FAKE_WORKER, "--ahp", "--ahp-origin", "https://ide.example"},
        ChildSetup{.env = {{"FAKE_WORKER_SCRIPT", scripts.path().string()}}});
    AhpClient c = d.initialized();
    d.trusted_session(c, "ahp-session:/wk", "wk");
    const std::string chat = "ahp-chat:/wk";
    ASSERT_TRUE(c.call("subscribe", R"({"channel":")" + chat + R"("})"));

    int client_seq = 0;
    for (const ShellCall& call : calls) {
        SCOPED_TRACE(call.why);
        ++client_seq;
        auto reply = c.call(
            "dispatchAction",
            R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(client_seq) +
                R"(,"action":{"type":"chat/turnStarted","turnId":"t)" + std::to_string(client_seq) +
                R"(","message":{"text":"list it","origin":{"kind":"user"}}}})");
        ASSERT_TRUE(reply);
        ASSERT_TRUE(at(*reply, {"result"}).is_null()) << text_of(*reply);

        // The worker holds the command once its question is asked: the IDE subscribes to the
        // terminal then, and answers.
        std::vector<Value> asked;
        do {
            asked = actions_until(c, chat, "chat/toolCallReady");
            ASSERT_FALSE(asked.empty()) << d.daemon.process().err();
        } while (at(asked.back(), {"action", "options"}).is_null());
        ASSERT_EQ(at(asked.back(), {"action", "toolCallId"}).as_string(), gate_id(call));
        const std::string terminal = ahp::terminal_channel_uri("wk", call.id);
        auto running = c.call("subscribe", R"({"channel":")" + terminal + R"("})");
        ASSERT_TRUE(running);
        const Value& first = at(*running, {"result", "snapshot"});
        ASSERT_EQ(text_of(at(first, {"state", "lifecycle"})), R"({"status":"running"})")
            << text_of(*running);
        ++client_seq;
        auto answered =
            c.call("dispatchAction",
                   R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(client_seq) +
                       R"(,"action":{"type":"chat/toolCallConfirmed","turnId":"t)" +
                       std::to_string(client_seq - 1) + R"(","toolCallId":")" + gate_id(call) +
                       R"(","approved":true,"confirmed":"user-action"}})");
        ASSERT_TRUE(answered);
        ASSERT_TRUE(at(*answered, {"result"}).is_null()) << text_of(*answered);
        const std::vector<Value> actions = actions_of_turn(c, chat);
        ASSERT_FALSE(actions.empty()) << d.daemon.process().err();
        ASSERT_EQ(at(actions.back(), {"action", "type"}).as_string(), "chat/turnComplete")
            << d.daemon.process().err();

        auto subscribed = c.call("subscribe", R"({"channel":")" + terminal + R"("})");
        ASSERT_TRUE(subscribed);
        const Value& state = at(*subscribed, {"result", "snapshot", "state"});
        // What the IDE holds: the running terminal's snapshot with the terminal's later actions
        // applied by the protocol's rules.
        Value folded = at(first, {"state"});
        std::size_t applied = 0;
        for (const Value& a : actions) {
            if (at(a, {"channel"}).as_string() != terminal) continue;
            if (u64(at(a, {"serverSeq"})) <= u64(at(first, {"fromSeq"}))) continue;
            EXPECT_TRUE(apply_terminal_vector_rules(folded, at(a, {"action"}))) << text_of(a);
            ++applied;
        }
        EXPECT_GE(applied, 2u) << "the second chunk and the exit came after the subscription";
        EXPECT_EQ(text_of(ahp_canonical(folded)), text_of(ahp_canonical(state)));
        // A command part's timestamp is the turn's start, a time of the daemon's own, and its
        // duration runs from there to the call's end.
        Value content = at(state, {"content"});
        ASSERT_TRUE(content.is_array()) << text_of(*subscribed);
        for (Value& part : content.as_array()) {
            if (at(part, {"type"}).as_string() != "command") continue;
            EXPECT_NE(u64(at(part, {"timestamp"})), 0u) << text_of(part);
            EXPECT_EQ(at(part, {"durationMs"}).kind(), json::Kind::unsigned_int) << text_of(part);
            part.as_object().erase("timestamp");
            part.as_object().erase("durationMs");
        }
        EXPECT_EQ(text_of(content), call.content) << text_of(*subscribed);
        EXPECT_EQ(text_of(at(state, {"lifecycle"})), R"({"status":"exited","exitCode":3})");
        // The call's result names that terminal and previews the same output.
        bool named = false;
        for (const Value& a : actions) {
            if (at(a, {"action", "type"}).as_string() != "chat/toolCallComplete" ||
                at(a, {"action", "toolCallId"}).as_string() != call.id) {
                continue;
            }
            const Value& part = at(a, {"action", "result", "content"}).as_array().at(0);
            EXPECT_EQ(at(part, {"resource"}).as_string(), terminal) << text_of(a);
            EXPECT_EQ(at(part, {"result", "preview"}).as_string(), "total 2\na.txt\n");
            named = true;
        }
        EXPECT_TRUE(named);
    }
}

}  // namespace
}  // namespace kavrel::testing
