// Every request the desktop program sends: its method, the exact text of its params, and that
// the daemon's own params reader takes those params back as the same record.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/requests.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kavrel::client::codec {
namespace {

using wire::PromptAttachment;

// The reader the daemon's dispatcher applies to the method's params.
template <class R>
bool daemon_reads_back(const json::Value& params, const R& sent, std::string& error) {
    // Calls from_params where the record has one and deserialize_object otherwise, chosen at
    // compile time. The branch not taken is discarded for that R, so the two readers may return
    // different types and a record needs just one of them.
    auto read = [&] {
        if constexpr (requires { R::from_params(params); }) {
            return R::from_params(params);
        } else {
            return R::deserialize_object(params);
        }
    }();
    // The readers report failure through different error types, one with text() and one with a
    // message member, hence the second compile-time choice.
    if (!read) {
        if constexpr (requires { read.error().text(); }) {
            error = read.error().text();
        } else {
            error = read.error().message;
        }
        return false;
    }
    // A reader can accept params and still lose something, such as turning a present 0 into an
    // absent value, so success alone isn't enough and the whole record is compared with the one
    // sent.
    if (!(*read == sent)) {
        error = "read back as another record";
        return false;
    }
    return true;
}

// One table row. It is an aggregate, so rows are nested braces, and the inner braces fill the wire
// record by position: a field added or moved in that record shifts the values in these tables.
template <class R>
struct Case {
    const char* why;
    R request;
    // Owns nothing; the rows point it at string literals, which outlive the table.
    std::string_view golden;
};

// Checks each row for the method name, the exact compact text and the daemon's reading of the
// params. R can't be deduced from a braced list, so callers name it. The checks are EXPECT, not
// ASSERT, so one bad row doesn't hide the rows after it.
template <class R>
void expect_sent(std::string_view method, const std::vector<Case<R>>& cases) {
    for (const Case<R>& c : cases) {
        EXPECT_EQ(method_of(c.request), method) << c.why;
        // The text check and the read-back share this one value. The text is not parsed again, so
        // the read-back proves the value and the golden proves how it is written.
        const json::Value params = to_params(c.request);
        EXPECT_EQ(json::to_compact(params), c.golden) << c.why;
        std::string error;
        EXPECT_TRUE(daemon_reads_back(params, c.request, error)) << c.why << ": " << error;
    }
}

TEST(CodecRequests, DaemonMethods) {
    // The first row gives the four texts before the scope different values, so two swapped members
    // would show. In the second they are empty and still written, while the absent scope of the
    // first row leaves no member.
    expect_sent<wire::HandshakeRequest>(
        "kavrel/daemon/handshake",
        {
            {"the client library never sets a scope",
             {"t0k", "kavrel-desktop", "1.7.0", "0.2.0", std::nullopt},
             R"({"token":"t0k","client_name":"kavrel-desktop","client_version":"1.7.0",)"
             R"("protocol_version":"0.2.0"})"},
            {"a scope is written last",
             {"", "", "", "", "remote"},
             R"({"token":"","client_name":"","client_version":"","protocol_version":"",)"
             R"("client_scope":"remote"})"},
        });
    expect_sent<wire::DrainAndRestartRequest>(
        "kavrel/daemon/drain_and_restart", {
                                               {"false is written", {false}, R"({"force":false})"},
                                               {"forced", {true}, R"({"force":true})"},
                                           });
    // Absent and zero must stay apart: nullopt leaves after_seq out, a present 0 is written. The
    // last value is 2^64 - 1, which neither a signed 64-bit integer nor a double holds exactly, so
    // passing it through either would fail the row. That row also sends after_seq without
    // last_epoch.
    expect_sent<wire::AttachRequest>(
        "kavrel/daemon/attach",
        {
            {"a first attach", {"s1", std::nullopt, std::nullopt}, R"({"session_id":"s1"})"},
            {"an epoch without a sequence number",
             {"s1", "e1", std::nullopt},
             R"({"session_id":"s1","last_epoch":"e1"})"},
            {"a present 0 is written",
             {"s1", "e1", 0},
             R"({"session_id":"s1","last_epoch":"e1","after_seq":0})"},
            {"the largest sequence number",
             {"s1", std::nullopt, 18446744073709551615ull},
             R"({"session_id":"s1","after_seq":18446744073709551615})"},
        });
}

TEST(CodecRequests, SessionLifecycle) {
    // In these rows {} is an absent optional and "" a present empty one: the last row sends
    // session_id as an empty text but has no engine member at all.
    expect_sent<wire::CreateSessionRequest>(
        "kavrel/session/create",
        {
            {"only a folder", {"/w", {}, {}, {}, {}, {}}, R"({"cwd":"/w"})"},
            {"all six, in declaration order",
             {"/w", "s", "mock", "auto", "/root", "/wt"},
             R"({"cwd":"/w","session_id":"s","engine":"mock","permission_mode":"auto",)"
             R"("workspace_root":"/root","worktree_path":"/wt"})"},
            {"an empty present text is written",
             {"", "", {}, {}, {}, {}},
             R"({"cwd":"","session_id":""})"},
        });
    // Unlike in create, permission_mode comes before engine here, both in the record and in the
    // text, so the two requests can't share one member order.
    expect_sent<wire::LoadSessionRequest>(
        "kavrel/session/load",
        {
            {"only the session", {"s", {}, {}, {}}, R"({"session_id":"s"})"},
            {"its own order: mode before engine",
             {"s", "/w", "ask", "python"},
             R"({"session_id":"s","cwd":"/w","permission_mode":"ask","engine":"python"})"},
        });
    // With both optionals absent the params are still an object, not null. In the second row the
    // folder in memory is C:\w "x"; the raw golden shows the JSON form, where the backslash and
    // both quotes gain a backslash.
    expect_sent<wire::ListSessionHistoryRequest>(
        "kavrel/session/history",
        {
            {"nothing given is an empty object", {std::nullopt, std::nullopt}, "{}"},
            {"both", {"C:\\w \"x\"", 50}, R"({"cwd":"C:\\w \"x\"","limit":50})"},
        });
    expect_sent<wire::HistoryPageRequest>(
        "kavrel/session/history_page", {
                                           {"before_index 0 is written",
                                            {"s", 0, std::nullopt},
                                            R"({"session_id":"s","before_index":0})"},
                                           {"with a limit",
                                            {"s", 400, 100},
                                            R"({"session_id":"s","before_index":400,"limit":100})"},
                                       });
}

TEST(CodecRequests, Turns) {
    // No name here and an empty name in the next one: the first must give three members, the
    // second four.
    const PromptAttachment png{"image", "image/png", "iVBORw0KGgo=", std::nullopt};
    const PromptAttachment named{"image", "image/jpeg", "/9j/", ""};
    // An empty attachment list is left out rather than written as [], and the reader has to turn
    // the missing member back into an empty list for the records to compare equal. The newline in
    // the second text is one character in the request and a backslash and an n in the raw golden.
    expect_sent<wire::PromptRequest>(
        "kavrel/session/prompt",
        {
            {"no attachments: exactly two members",
             {"s", "hi", {}},
             R"({"session_id":"s","text":"hi"})"},
            {"an unnamed attachment has three members, an empty name is kept",
             {"s", "look\n", {png, named}},
             R"({"session_id":"s","text":"look\n","attachments":[)"
             R"({"kind":"image","mime_type":"image/png","data":"iVBORw0KGgo="},)"
             R"({"kind":"image","mime_type":"image/jpeg","data":"/9j/","name":""}]})"},
        });
    // Attachments follow the same rule as in prompt, but text does not: the second row writes it
    // although it is empty.
    expect_sent<wire::SteerRequest>(
        "kavrel/session/steer",
        {
            {"an empty list has no member",
             {"s", "st1", "also this", {}},
             R"({"session_id":"s","steer_id":"st1","text":"also this"})"},
            {"with an attachment",
             {"s", "st2", "", {png}},
             R"({"session_id":"s","steer_id":"st2","text":"","attachments":[)"
             R"({"kind":"image","mime_type":"image/png","data":"iVBORw0KGgo="}]})"},
        });
    // z goes in before a, so an encoder or writer that sorted members would fail the golden.
    json::Object turn;
    turn.insert("z", json::Value("last first"));
    // The integer 1 is written as 1 and the double as 1.0, so the text still tells the two kinds
    // apart.
    turn.insert("a", json::Value(json::Array{json::Value(1), json::Value(-1), json::Value(1.0)}));
    // Here the empty list is written as [], the opposite of attachments in prompt and steer;
    // giving these encoders one common list rule would break one side.
    expect_sent<wire::BtwRequest>(
        "kavrel/session/btw",
        {
            {"an empty history is an empty array",
             {"s", "b1", "why?", {}},
             R"({"session_id":"s","btw_id":"b1","text":"why?","history":[]})"},
            {"free values are copied, objects in their order",
             {"s", "b2", "and?", {json::Value(turn), json::Value("plain"), json::Value(0.5)}},
             R"({"session_id":"s","btw_id":"b2","text":"and?","history":[)"
             R"({"z":"last first","a":[1,-1,1.0]},"plain",0.5]})"},
        });
    // Cancelling every side question is told by leaving btw_id out, not by null or an empty text.
    expect_sent<wire::BtwCancelRequest>(
        "kavrel/session/btw_cancel",
        {
            {"every side question", {"s", std::nullopt}, R"({"session_id":"s"})"},
            {"one", {"s", "b1"}, R"({"session_id":"s","btw_id":"b1"})"},
        });
    expect_sent<wire::CompactSessionRequest>(
        "kavrel/session/compact",
        {
            {"no instructions", {"s", std::nullopt}, R"({"session_id":"s"})"},
            {"instructions",
             {"s", "keep the plan"},
             R"({"session_id":"s","instructions":"keep the plan"})"},
        });
    expect_sent<wire::SessionContextRequest>(
        "kavrel/session/context", {
                                      {"no count", {"s", std::nullopt}, R"({"session_id":"s"})"},
                                      {"the count travels as text",
                                       {"s", "provider"},
                                       R"({"session_id":"s","count":"provider"})"},
                                  });
    expect_sent<wire::ApprovalRespondRequest>(
        "kavrel/approval/respond",
        {
            {"all three always",
             {"s", "r1", "allow_once"},
             R"({"session_id":"s","request_id":"r1","decision":"allow_once"})"},
        });
}

TEST(CodecRequests, Workspaces) {
    // files and include_untracked are written even when empty and false, so a revert states both
    // outright. The order b.rs, a.rs shows that the list isn't sorted on the way.
    expect_sent<wire::WorkspaceRevertRequest>(
        "kavrel/workspace/revert",
        {
            {"an empty list and false are written",
             {"/w", {}, false},
             R"({"path":"/w","files":[],"include_untracked":false})"},
            {"files in order",
             {"/w", {"b.rs", "a.rs"}, true},
             R"({"path":"/w","files":["b.rs","a.rs"],"include_untracked":true})"},
        });
    // The optional base sits between body and draft in the record, so it is added in the middle
    // when present; without it, draft follows body directly.
    expect_sent<wire::WorkspaceCreatePrRequest>(
        "kavrel/workspace/create_pr",
        {
            {"no base; an empty body is written",
             {"/w", "Fix", "", std::nullopt, false},
             R"({"path":"/w","title":"Fix","body":"","draft":false})"},
            {"a base stands before draft",
             {"/w", "Fix", "Body", "main", true},
             R"({"path":"/w","title":"Fix","body":"Body","base":"main","draft":true})"},
        });
    expect_sent<wire::WorkspaceListFilesRequest>(
        "kavrel/workspace/list_files",
        {
            {"only the folder", {"/w", std::nullopt, std::nullopt}, R"({"path":"/w"})"},
            {"a query and a limit",
             {"/w", "src/", 20},
             R"({"path":"/w","query":"src/","limit":20})"},
        });
    // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value; a signed 32-bit step on the way
    // would make it -1. The same row leaves out ide and file, which stand before line, so each
    // optional is handled on its own.
    expect_sent<wire::HandoffOpenRequest>(
        "kavrel/handoff/open",
        {
            {"only path and target", {"/w", "ide", {}, {}, {}}, R"({"path":"/w","target":"ide"})"},
            {"line 0 is written",
             {"/w", "ide", "code", "src/main.rs", 0},
             R"({"path":"/w","target":"ide","ide":"code","file":"src/main.rs","line":0})"},
            {"the largest line",
             {"/w", "terminal", {}, {}, 4294967295u},
             R"({"path":"/w","target":"terminal","line":4294967295})"},
        });
}

TEST(CodecRequests, ListEncoders) {
    // The encoders are called directly, without a method or a daemon read-back, so the text is the
    // whole check. An empty text stays an element of its list, and an empty list gives [].
    const struct {
        const char* why;
        json::Value value;
        const char* golden;
    } cases[] = {
        {"texts in order", string_list_to_value({"b", "a", ""}), R"(["b","a",""])"},
        {"no texts", string_list_to_value({}), "[]"},
        {"attachments", prompt_attachments_to_value({{"image", "image/gif", "R0lG", "x.gif"}}),
         R"([{"kind":"image","mime_type":"image/gif","data":"R0lG","name":"x.gif"}])"},
        {"pairs as two-element arrays",
         string_pairs_to_value({{"model", "gpt"}, {"permission", "ask"}}),
         R"([["model","gpt"],["permission","ask"]])"},
        {"no pairs", string_pairs_to_value({}), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.value), c.golden) << c.why;
}

}  // namespace
}  // namespace kavrel::client::codec
