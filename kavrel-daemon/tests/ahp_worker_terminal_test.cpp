// Shell calls of a real ACP worker as the IDE sees them: the daemon runs the fake worker as its
// Python worker, an IDE client starts the turns, and each call's terminal snapshot holds its
// output: in a command part when the worker named the command, else as unclassified text.

#include <gtest/gtest.h>

#include <fstream>

#include "ahp_fixture.h"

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

// The worker's part of one turn: a shell call that prints two chunks and exits with 3, then
// the answer's end.
std::string shell_turn(const ShellCall& call) {
    const std::string input = call.raw_input.empty() ? "" : R"(,"rawInput":)" + call.raw_input;
    return "expect session/prompt\n" +
           update_line(R"({"sessionUpdate":"tool_call","toolCallId":")" + call.id +
                       R"(","title":"Run a shell step","status":"pending")" + input +
                       R"(,"_meta":{"tolv/toolName":"bash"}})") +
           update_line(
               R"({"sessionUpdate":"tool_call_update","toolCallId":")" + call.id +
               R"(","status":"in_progress","_meta":{"terminal_output":{"data":"total 2\u000a"}}})") +
           update_line(
               R"({"sessionUpdate":"tool_call_update","toolCallId":")" + call.id +
               R"(","status":"in_progress","_meta":{"terminal_output":{"data":"a.txt\u000a"}}})") +
           update_line(R"({"sessionUpdate":"tool_call_update","toolCallId":")" + call.id +
                       R"(","status":"failed","_meta":{"terminal_exit":{"exit_code":3}}})") +
           "reply {\"stopReason\":\"end_turn\"}\n";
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
        for (const ShellCall& call : calls) script += shell_turn(call);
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
        const std::vector<Value> actions = actions_until(c, chat, "chat/turnComplete");
        ASSERT_FALSE(actions.empty()) << d.daemon.process().err();
        ASSERT_EQ(at(actions.back(), {"action", "type"}).as_string(), "chat/turnComplete")
            << d.daemon.process().err();

        const std::string terminal = ahp::terminal_channel_uri("wk", call.id);
        auto subscribed = c.call("subscribe", R"({"channel":")" + terminal + R"("})");
        ASSERT_TRUE(subscribed);
        const Value& state = at(*subscribed, {"result", "snapshot", "state"});
        // A command part's timestamp is the turn's start, a time of the daemon's own.
        Value content = at(state, {"content"});
        ASSERT_TRUE(content.is_array()) << text_of(*subscribed);
        for (Value& part : content.as_array()) {
            if (at(part, {"type"}).as_string() != "command") continue;
            EXPECT_NE(u64(at(part, {"timestamp"})), 0u) << text_of(part);
            part.as_object().erase("timestamp");
        }
        EXPECT_EQ(text_of(content), call.content) << text_of(*subscribed);
        EXPECT_EQ(text_of(at(state, {"lifecycle"})), R"({"status":"exited","exitCode":3})");
        // The call's result names that terminal and previews the same output.
        bool named = false;
        for (const Value& a : actions) {
            if (at(a, {"action", "type"}).as_string() != "chat/toolCallComplete") continue;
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
