// The typed requests on the wire, against a scripted daemon: the exact params each sends and
// how each reads the answers a daemon may give (members missing, null, of another kind).

#include <gtest/gtest.h>

#include <string>

#include "client/daemon_client.h"
#include "client_daemon_side.h"
#include "client_outcomes.h"
#include "json/record.h"
#include "support/coroutines.h"

namespace kavrel::client {
namespace {

using namespace testing;
using kavrel::testing::run_bounded;
using Op = asio::awaitable<std::string> (*)(DaemonClient&);

// Sends typed client calls to a daemon played by the test and checks both directions: the request
// that goes out and the text made from what the call hands back. Each row pairs a call with the
// method and params it must send, a canned answer and the expected text. The rows run in table
// order over one connection, one request at a time, so each request must be read and answered
// before the next row starts. A last exchange after the table sends back an error in place of a
// result.
struct ShapeCase {
    const char* why;
    // A plain function pointer, so a row's lambda cannot capture anything and its suspended
    // coroutine depends on no closure, only on the client passed in.
    Op op;
    const char* method;
    // Compared as text, so member order and the presence of each member count. Calls without
    // arguments are expected to send null.
    const char* params;  // as compact JSON
    const char* result;  // what the daemon answers, as a reply's "result"; nullptr: no result
    std::string handed_back;
};

// The rows show two ways of reading an answer. Some members are read leniently, and one that is
// missing or of the wrong kind gives a fallback; answers decoded as a whole give an error instead.
// A change that moves a call from one way to the other shows up here.
const ShapeCase kCases[] = {
    {"prompt without attachments sends two members",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The stop reason is a value like any other: a cancelled prompt is "ok cancelled" and not
         // an error.
         co_return outcome_text(co_await c.prompt("s", "hi"));
     },
     "kavrel/session/prompt", R"({"session_id":"s","text":"hi"})",
     R"({"session_id":"s","stop_reason":"cancelled"})", "ok cancelled"},
    {"prompt with an attachment sends it third",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         std::vector<wire::PromptAttachment> one{
             wire::PromptAttachment{.kind = "image", .mime_type = "image/png", .data = "AA=="}};
         // The answer is an empty object, so "end_turn" is supplied by the client.
         co_return outcome_text(co_await c.prompt("s", "hi", std::move(one)));
     },
     "kavrel/session/prompt",
     R"({"session_id":"s","text":"hi","attachments":[{"kind":"image","mime_type":"image/png","data":"AA=="}]})",
     "{}", "ok end_turn"},
    {"prompt: a stop reason that is null",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Null counts as absent here and gives the fallback.
         co_return outcome_text(co_await c.prompt("s", "hi"));
     },
     "kavrel/session/prompt", R"({"session_id":"s","text":"hi"})", R"({"stop_reason":null})",
     "ok end_turn"},
    {"prompt: a stop reason that is a number",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The number is not turned into the text "3"; a wrong kind gives the same fallback as a
         // missing member.
         co_return outcome_text(co_await c.prompt("s", "hi"));
     },
     "kavrel/session/prompt", R"({"session_id":"s","text":"hi"})", R"({"stop_reason":3})",
     "ok end_turn"},
    {"prompt: a result that is no object",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The bare text "end" is a valid result but has no members, so it is not mistaken for the
         // stop reason.
         co_return outcome_text(co_await c.prompt("s", "hi"));
     },
     "kavrel/session/prompt", R"({"session_id":"s","text":"hi"})", R"("end")", "ok end_turn"},
    {"prompt: an empty stop reason is kept",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // An empty text is still a text, so no fallback applies and the outcome ends after "ok"
         // and its space.
         co_return outcome_text(co_await c.prompt("s", "hi"));
     },
     "kavrel/session/prompt", R"({"session_id":"s","text":"hi"})", R"({"stop_reason":""})", "ok "},
    {"list_sessions: no member is an empty list",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         co_return outcome_text(co_await c.list_sessions());
     },
     "kavrel/session/list", "null", "{}", "ok []"},
    {"list_sessions: a reply without result is an empty list",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // With nullptr the test sends a reply holding neither result nor error, and the client
         // reads it like an empty object.
         co_return outcome_text(co_await c.list_sessions());
     },
     "kavrel/session/list", "null", nullptr, "ok []"},
    {"list_sessions: null is no list",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         auto listed = co_await c.list_sessions();
         // "JSON error: " is exactly 12 characters, so the row pins the kind of error without
         // tying itself to the decoder's wording. The other rows that cut at 12 do the same.
         co_return listed ? "ok" : listed.error().message().substr(0, 12);
     },
     "kavrel/session/list", "null", R"({"sessions":null})", "JSON error: "},
    {"set_model: the model sent when the answer has none",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The fallback is the caller's own argument, not a fixed text.
         co_return outcome_text(co_await c.set_model("s", "m1"));
     },
     "kavrel/session/set_model", R"({"session_id":"s","model":"m1"})", "{}", "ok m1"},
    {"set_model: the daemon's model",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The answer names a different model from the one asked for, which proves that the
         // daemon's choice wins.
         co_return outcome_text(co_await c.set_model("s", "m1"));
     },
     "kavrel/session/set_model", R"({"session_id":"s","model":"m1"})", R"({"model":"m2"})",
     "ok m2"},
    {"set_model: a model that is a number",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         co_return outcome_text(co_await c.set_model("s", "m1"));
     },
     "kavrel/session/set_model", R"({"session_id":"s","model":"m1"})", R"({"model":7})", "ok m1"},
    {"close_session: a flag given as text is false",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Only a JSON boolean counts; the text "true" is read as false.
         co_return outcome_text(co_await c.close_session("s"));
     },
     "kavrel/session/close", R"({"session_id":"s"})", R"({"closed":"true"})", "ok false"},
    {"delete_session",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         co_return outcome_text(co_await c.delete_session("s"));
     },
     "kavrel/session/delete", R"({"session_id":"s"})", R"({"deleted":true})", "ok true"},
    {"cancel hands back nothing whatever the answer holds",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The call's value type is void, so the text is a bare "ok" and the flag in the answer
         // goes nowhere.
         co_return outcome_text(co_await c.cancel("s"));
     },
     "kavrel/session/cancel", R"({"session_id":"s"})", R"({"cancelled":true})", "ok"},
    {"load_session never sends an engine",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         wire::LoadSessionRequest load{.session_id = "s", .cwd = "/w"};
         auto loaded = co_await c.load_session(std::move(load));
         // The result is a record with several members; comparing its cwd is enough to show that
         // it was decoded.
         co_return loaded ? "ok " + loaded->cwd : error_text(loaded.error());
     },
     "kavrel/session/load", R"({"session_id":"s","cwd":"/w"})",
     R"({"session_id":"s","daemon_epoch":"e","engine":"mock","cwd":"/w","already_open":false})",
     "ok /w"},
    {"ask_btw without history sends an empty one",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // History is never set here, yet it is sent as an empty list, unlike optional members,
         // which are left out when unset.
         wire::BtwRequest btw{.session_id = "s", .btw_id = "b", .text = "q"};
         auto answered = co_await c.ask_btw(std::move(btw));
         co_return answered ? "ok " + answered->text : error_text(answered.error());
     },
     "kavrel/session/btw", R"({"session_id":"s","btw_id":"b","text":"q","history":[]})",
     R"({"btw_id":"b","text":"a","stop_reason":"end_turn"})", "ok a"},
    {"session_context hands the result back unread",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The nested list and the inner null must come back unchanged, which would fail if the
         // result went through a typed record.
         wire::SessionContextRequest context{"s", "exact"};
         co_return outcome_text(co_await c.session_context(std::move(context)));
     },
     "kavrel/session/context", R"({"session_id":"s","count":"exact"})", R"({"x":[1,{"y":null}]})",
     R"(ok {"x":[1,{"y":null}]})"},
    {"a status without session_count does not decode",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The answer has five members and lacks only session_count, so the error can be traced to
         // that one.
         auto status = co_await c.status();
         co_return status ? "ok" : status.error().message().substr(0, 12);
     },
     "kavrel/daemon/status", "null",
     R"({"daemon_epoch":"e","pid":1,"active_turns":0,"pending_approvals":0,"attached_clients":1})",
     "JSON error: "},
    {"workspace_push without remote and branch sends them as null",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Unset values are sent as explicit nulls here, while the pull request row below leaves
         // its unset base out. The numeric output reads as an empty text.
         co_return outcome_text(co_await c.workspace_push("/p", std::nullopt, std::nullopt));
     },
     "kavrel/workspace/push", R"({"path":"/p","remote":null,"branch":null})", R"({"output":3})",
     "ok "},
    {"workspace_create_pr leaves an absent base out",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Body and draft are sent with their defaults though the caller set neither. The answer
         // arrives with output first and is printed with url first, because it passes through a
         // typed record.
         wire::WorkspaceCreatePrRequest pr{.path = "/p", .title = "t"};
         co_return outcome_text(co_await c.workspace_create_pr(std::move(pr)));
     },
     "kavrel/workspace/create_pr", R"({"path":"/p","title":"t","body":"","draft":false})",
     R"({"output":"made","url":"https://x/1"})", R"(ok {"url":"https://x/1","output":"made"})"},
    {"workspace_create_pr: an answer without output does not decode",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // A url alone is not enough: output is required in this answer, whereas workspace_push
         // reads its output leniently.
         wire::WorkspaceCreatePrRequest pr{.path = "/p", .title = "t"};
         auto made = co_await c.workspace_create_pr(std::move(pr));
         co_return made ? "ok" : made.error().message().substr(0, 12);
     },
     "kavrel/workspace/create_pr", R"({"path":"/p","title":"t","body":"","draft":false})",
     R"({"url":"u"})", "JSON error: "},
    {"handoff_open leaves absent members out",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The number 1 is not accepted as true, so the outcome is false.
         wire::HandoffOpenRequest open{.path = "/p", .target = "ide", .line = 3};
         co_return outcome_text(co_await c.handoff_open(std::move(open)));
     },
     "kavrel/handoff/open", R"({"path":"/p","target":"ide","line":3})", R"({"opened":1})",
     "ok false"},
    {"config_skills_list sends a blank cwd as null",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // A space and a tab make a blank text, which is treated as no directory at all.
         co_return outcome_text(co_await c.config_skills_list(std::string(" \t")));
     },
     "kavrel/config/skills_list", R"({"cwd":null})", "{}", "ok {}"},
    {"config_skills_list sends any other cwd untrimmed",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Trimming serves only to decide whether the text is blank; both spaces around "src"
         // still reach the daemon.
         co_return outcome_text(co_await c.config_skills_list(std::string(" src ")));
     },
     "kavrel/config/skills_list", R"({"cwd":" src "})", "{}", "ok {}"},
    {"workspace_list_files with limit 0 and an empty query",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Zero and the empty text are set values and must be sent; the next row sets neither and
         // sends only the path.
         wire::WorkspaceListFilesRequest list{.path = "/p", .query = "", .limit = 0};
         co_return outcome_text(co_await c.workspace_list_files(std::move(list)));
     },
     "kavrel/workspace/list_files", R"({"path":"/p","query":"","limit":0})",
     R"({"files":["a","b"]})", R"(ok ["a","b"])"},
    {"workspace_list_files: files as a text does not decode",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         wire::WorkspaceListFilesRequest list{.path = "/p"};
         auto files = co_await c.workspace_list_files(std::move(list));
         co_return files ? "ok" : files.error().message().substr(0, 12);
     },
     "kavrel/workspace/list_files", R"({"path":"/p"})", R"({"files":"a"})", "JSON error: "},
    {"workspace_list_files: one element of another kind fails the list",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // One bad element fails the whole call: ["a",1] does not come back as a list holding just
         // "a".
         wire::WorkspaceListFilesRequest list{.path = "/p"};
         auto files = co_await c.workspace_list_files(std::move(list));
         co_return files ? "ok" : files.error().message().substr(0, 12);
     },
     "kavrel/workspace/list_files", R"({"path":"/p"})", R"({"files":["a",1]})", "JSON error: "},
    {"workspace_stage sends the paths as a list",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // A path with a space stays one element, so nothing is joined or split on the way.
         std::vector<std::string> paths{"a b", "c"};
         co_return outcome_text(co_await c.workspace_stage("/p", std::move(paths)));
     },
     "kavrel/workspace/stage", R"({"path":"/p","paths":["a b","c"]})", "{}", "ok"},
    {"workspace_git_diff: a null diff is the empty text",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Null reads as an empty diff, while a null session list above is an error.
         co_return outcome_text(co_await c.workspace_git_diff("/p", false));
     },
     "kavrel/workspace/git_diff", R"({"path":"/p","staged":false})", R"({"diff":null})", "ok "},
    {"workspace_worktree_remove",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         co_return outcome_text(co_await c.workspace_worktree_remove("/p", "/w", true));
     },
     "kavrel/workspace/worktree_remove", R"({"path":"/p","worktree_path":"/w","force":true})",
     "null", "ok"},
    {"config_get hands the whole result back",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // The member named extra survives because the result is passed on as it came and not
         // rebuilt from known members.
         co_return outcome_text(co_await c.config_get());
     },
     "kavrel/config/get", "null", R"({"document":{},"extra":true})",
     R"(ok {"document":{},"extra":true})"},
    {"config_update sends an empty patch as an empty object",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // An empty patch still sends an object; null is for calls that take no arguments.
         wire::AgentConfigUpdateRequest empty;
         auto updated = co_await c.config_update(std::move(empty));
         co_return updated ? "ok " + updated->permission : error_text(updated.error());
     },
     "kavrel/config/update", "{}", R"({"permission":"ask"})", "ok ask"},
    {"config_mcp_save re-encodes the servers",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // Only name and url are set, so the other members in the expected params are the record's
         // defaults. The answer gives just a name, and that is enough for a server entry to
         // decode.
         wire::McpServerConfig server;
         server.name = "n";
         server.url = "http://x";
         std::vector<wire::McpServerConfig> servers{server};
         auto saved = co_await c.config_mcp_save(std::move(servers));
         co_return saved ? "ok " + std::to_string(saved->size()) : error_text(saved.error());
     },
     "kavrel/config/mcp_save",
     R"({"servers":[{"name":"n","transport":"stdio","enabled":true,"args":[],"env":{},"url":"http://x","headers":{}}]})",
     R"({"servers":[{"name":"n"}]})", "ok 1"},
    {"config_skills_update sends all three members",
     [](DaemonClient& c) -> asio::awaitable<std::string> {
         // A default record goes out in full, wrapped in a member called skills, with its empty
         // lists included.
         wire::SkillsConfigSummary skills;
         co_return outcome_text(co_await c.config_skills_update(std::move(skills)));
     },
     "kavrel/config/skills_update",
     R"({"skills":{"include_builtin":true,"paths":[],"disabled":[]}})", "{}",
     R"(ok {"include_builtin":true,"paths":[],"disabled":[]})"},
};

// Stands apart from the table because each row is answered without an error. It returns the whole
// error message, as error_text would reduce a daemon error to its code. The client is taken by
// reference and must outlive the task.
asio::awaitable<std::string> create_pr_outcome(DaemonClient& client) {
    wire::WorkspaceCreatePrRequest pr{.path = "/p", .title = "t"};
    auto made = co_await client.workspace_create_pr(std::move(pr));
    co_return made ? "ok" : made.error().message();
}

TEST(ClientRequestShapes, ParamsSentAndAnswersRead) {
    run_bounded([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The listener has to exist before the client connects to it, and its endpoint name is
        // made fresh for this run.
        auto listener = platform::PipeListener::create(executor, unique_endpoint());
        EXPECT_TRUE(listener);
        if (!listener) co_return;
        Connected c = co_await connect_scripted(*listener);
        if (!c.client) co_return;
        for (const ShapeCase& sc : kCases) {
            const std::string why = sc.why;
            // The call is spawned because it cannot finish until this same coroutine has answered
            // it; awaiting it here would wait forever.
            auto asking = runtime::spawn_task(executor, sc.op(*c.client), "op");
            std::optional<json::Value> request = co_await c.daemon->next_message();
            EXPECT_TRUE(request) << why;
            // A missing request ends the whole test, since the remaining rows depend on requests
            // and answers staying in step.
            if (!request) co_return;
            EXPECT_EQ(request->find_string("method") ? *request->find_string("method") : "",
                      sc.method)
                << why;
            EXPECT_EQ(json::to_text(*request->find("params")), sc.params) << why;
            // The answer must carry the id of the request just read, or the client could not match
            // it to the waiting call.
            const std::string id = std::to_string(id_of(*request));
            // For a row without a result and a request with id 4, the line sent is
            // {"jsonrpc":"2.0","id":4}.
            std::string answer = sc.result ? reply_line(id_of(*request), sc.result)
                                           : R"({"jsonrpc":"2.0","id":)" + id + "}";
            co_await c.daemon->send_line(std::move(answer));
            // Joined only after the answer is sent. The outer result tells whether the task
            // finished; the text inside is what the row compares.
            auto handed = co_await asking.join();
            EXPECT_TRUE(handed) << why;
            if (handed) {
                EXPECT_EQ(*handed, sc.handed_back) << why;
            }
        }
        // A daemon error reaches the caller with its code, message and data.
        auto asking = runtime::spawn_task(executor, create_pr_outcome(*c.client), "op");
        std::optional<json::Value> request = co_await c.daemon->next_message();
        if (!request) co_return;
        // Named first: g++ 12 destroys a temporary built inside a co_await twice.
        std::string refusal =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(id_of(*request)) +
            R"(,"error":{"code":-32010,"message":"untrusted","data":{"reason":"untrusted_project"}}})";
        co_await c.daemon->send_line(std::move(refusal));
        auto handed = co_await asking.join();
        // The message shows the code and the daemon's words; the data object does not appear in
        // it.
        EXPECT_TRUE(handed && *handed == "daemon RPC error (-32010): untrusted");
    }());
}

}  // namespace
}  // namespace kavrel::client
