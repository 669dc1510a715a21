/*
 * Pins the wire text of the JSON-RPC message records. Request lines are parsed, and either
 * answered with the id and method that were read or refused with a parse error that gives line and
 * column. Responses, errors and notifications are serialized and compared with literal text, some
 * of them read back. The last test reads params from an already parsed value into a typed record,
 * where failures turn into invalid-params errors instead of parse errors. The literals are exact,
 * so a change in member order, wording or position counting shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "rpc/rpc.h"

namespace kavrel::rpc {
namespace {

// Answers a line with what was read from it: the id goes back as the id and the method as the
// result, so one string shows both. On failure parse_error puts its own prefix before the reader's
// message.
std::string reply_to(std::string_view line) {
    auto req = RpcRequest::parse_text(line);
    std::string out;
    if (!req) {
        // The id is null even where the line held one, because a failed parse yields no request to
        // take it from.
        rpc_error_response(json::Value(), parse_error(req.error().text())).serialize_text(out);
    } else {
        rpc_success_response(req->id, json::Value(req->method)).serialize_text(out);
    }
    return out;
}

TEST(RpcRequest, ReadsAndAnswers) {
    struct Case {
        std::string line;
        std::string reply;
    };
    // Columns count from 1, and an error is placed where the reader noticed it. A missing field
    // shows at the closing brace: {"id":1} is 8 bytes, hence column 8. A repeated field shows at
    // the end of its second name, column 28. For the deep member 41 bytes come before the first
    // bracket, and column 168 is the 127th bracket; with the outer object that is the 128th level,
    // where the limit strikes. In list form the params may be left out, so three elements are
    // enough and two are not.
    const Case cases[] = {
        // The version text is never compared.
        {R"({"jsonrpc":"1.0","id":1,"method":"kavrel/daemon/status"})",
         R"({"jsonrpc":"2.0","id":1,"result":"kavrel/daemon/status"})"},
        // Any id is echoed unchanged.
        {R"({"jsonrpc":"2.0","id":"abc","method":"m"})",
         R"({"jsonrpc":"2.0","id":"abc","result":"m"})"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})",
         R"({"jsonrpc":"2.0","id":1.5,"result":"m"})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"m"})",
         R"({"jsonrpc":"2.0","id":null,"result":"m"})"},
        {R"({"jsonrpc":"2.0","id":[1],"method":"m"})",
         R"({"jsonrpc":"2.0","id":[1],"result":"m"})"},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})",
         R"({"jsonrpc":"2.0","id":{"a":1},"result":"m"})"},
        {R"({"method":"m","result":{},"error":[1,2],"id":7,"jsonrpc":"2.0"})",
         R"({"jsonrpc":"2.0","id":7,"result":"m"})"},
        {R"(["2.0", 7, "kavrel/daemon/status"])",
         R"({"jsonrpc":"2.0","id":7,"result":"kavrel/daemon/status"})"},
        {"  {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"m\"}\r\n",
         R"({"jsonrpc":"2.0","id":2,"result":"m"})"},
        // Read failures are answered with id null.
        {R"({"jsonrpc":"2.0","method":"m"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: missing field `id` at line 1 column 30"}})"},
        {R"({"id":1})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: missing field `jsonrpc` at line 1 column 8"}})"},
        {R"(["2.0", 7])",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: invalid length 2, expected struct RpcRequest with 4 elements at line 1 column 10"}})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: invalid type: map, expected a string at line 1 column 2"}})"},
        // A list or an object of the wrong kind is named at its bracket.
        {R"({"jsonrpc":{"a":1},"id":1,"method":"m"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: invalid type: map, expected a string at line 1 column 12"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":[]})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: invalid type: sequence, expected a string at line 1 column 34"}})"},
        // A member nobody reads still counts its nesting.
        {R"({"jsonrpc":"2.0","id":1,"method":"m","x":)" + std::string(5000, '[') +
             std::string(5000, ']') + "}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: recursion limit exceeded at line 1 column 168"}})"},
        {R"(["2.0",1,"m",null,5])",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: trailing characters at line 1 column 19"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m"} x)",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: trailing characters at line 1 column 39"}})"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: duplicate field `id` at line 1 column 28"}})"},
        {R"({"jsonrpc":2,"id":1,"method":"m"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: invalid type: integer `2`, expected a string at line 1 column 12"}})"},
        {"7",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: invalid type: integer `7`, expected struct RpcRequest at line 1 column 1"}})"},
        {"",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: EOF while parsing a value at line 1 column 0"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply_to(c.line), c.reply) << c.line;
}

TEST(RpcRequest, ParamsNullWhenAbsent) {
    auto with =
        RpcRequest::parse_text(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1]}})");
    ASSERT_TRUE(with);
    EXPECT_EQ(json::to_compact(with->params), R"({"a":[1]})");
    auto without = RpcRequest::parse_text(R"({"jsonrpc":"2.0","id":1,"method":"m"})");
    ASSERT_TRUE(without);
    // Absent params are read as a null value, so callers needn't tell absent from null.
    EXPECT_TRUE(without->params.is_null());
    // Here 46 bytes come before the first bracket, so the 127th one is at column 173. Params that
    // are kept have the same nesting limit as a member that is skipped.
    auto deep = RpcRequest::parse_text(R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" +
                                       std::string(200, '[') + std::string(200, ']') + "}");
    ASSERT_FALSE(deep);
    // The reader's own message, without the prefix that parse_error adds.
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 173");
}

TEST(RpcResponse, WritesExactlyOneOfResultAndError) {
    struct Case {
        RpcResponse response;
        const char* text;
    };
    // A null result is still written as a member, and an error response has no result member at
    // all. The data member appears only for the error that carries a reason.
    const Case cases[] = {
        {rpc_success_response(json::Value(1), json::Value()),
         R"({"jsonrpc":"2.0","id":1,"result":null})"},
        {rpc_error_response(json::Value(2),
                            rpc_error(code::method_not_found, "method not found: x")),
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: x"}})"},
        {rpc_error_response(json::Value("a"), untrusted_project_error("/w/p")),
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32010,"message":"Project is not trusted for git/worktree operations: /w/p","data":{"reason":"untrusted_project"}}})"},
        {rpc_error_response(json::Value(3), rpc_error(code::internal_error, "line one\nline two")),
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"line one\nline two"}})"},
        {rpc_success_response(json::Value(4), *json::parse("{\"t\":\"a\\nb\"}")),
         R"({"jsonrpc":"2.0","id":4,"result":{"t":"a\nb"}})"},
    };
    for (const Case& c : cases) {
        // The prefix shows that serialize_text appends and leaves what was there.
        std::string out = "prefix:";
        c.response.serialize_text(out);
        EXPECT_EQ(out, std::string("prefix:") + c.text);
        EXPECT_EQ(out.find('\n'), std::string::npos);
        // The second way of writing, through a value tree, has to give the same bytes and the same
        // member order.
        EXPECT_EQ(json::to_compact(json::to_value(c.response)), c.text);
    }
}

// Every row of the error table as the daemon writes it, read back as the client reads it.
TEST(RpcError, TheTableOfErrors) {
    struct Case {
        RpcError error;
        const char* text;
    };
    // The two -32001 errors differ only in their message, while their reason is the same. An error
    // without a reason has no data member, as the two -32602 rows show: the first has none, the
    // last gets one from the extra argument.
    const Case cases[] = {
        {parse_error("EOF while parsing a value at line 1 column 0"),
         R"({"code":-32700,"message":"invalid JSON-RPC: EOF while parsing a value at line 1 column 0"})"},
        {method_not_found("kavrel/nope"),
         R"({"code":-32601,"message":"method not found: kavrel/nope"})"},
        {invalid_params("missing field `session_id`"),
         R"({"code":-32602,"message":"invalid params: missing field `session_id`"})"},
        {internal_error("disk full"), R"({"code":-32603,"message":"disk full"})"},
        {handshake_required_error(),
         R"({"code":-32001,"message":"must complete kavrel/daemon/handshake with valid daemon.token","data":{"reason":"unauthorized"}})"},
        {invalid_daemon_token_error(),
         R"({"code":-32001,"message":"invalid daemon token","data":{"reason":"unauthorized"}})"},
        {untrusted_project_error("/w/p"),
         R"({"code":-32010,"message":"Project is not trusted for git/worktree operations: /w/p","data":{"reason":"untrusted_project"}})"},
        {unknown_session("s-1"), R"({"code":-32020,"message":"unknown session: s-1"})"},
        {rpc_error(code::agent_failure, "ACP worker closed unexpectedly"),
         R"({"code":-32050,"message":"ACP worker closed unexpectedly"})"},
        {remote_client_forbidden("a remote client may not call kavrel/config/set"),
         R"({"code":-32060,"message":"a remote client may not call kavrel/config/set","data":{"reason":"remote_client_forbidden"}})"},
        {rpc_error(code::invalid_params, "bad", reason::session_already_exists),
         R"({"code":-32602,"message":"bad","data":{"reason":"session_already_exists"}})"},
    };
    for (const Case& c : cases) {
        std::string out;
        c.error.serialize_text(out);
        EXPECT_EQ(out, c.text);
        // Reading back proves that the text loses nothing; an error without data must come back
        // without it, not with a null.
        auto back = json::from_text<RpcError>(out);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->code, c.error.code);
        EXPECT_EQ(back->message, c.error.message);
        EXPECT_EQ(back->data, c.error.data) << c.text;
    }
}

TEST(RpcRequest, WritesItsFourMembers) {
    RpcRequest request{"2.0", json::Value(9), "kavrel/session/attach",
                       *json::parse(R"({"session_id":"s"})")};
    std::string out;
    request.serialize_text(out);
    EXPECT_EQ(
        out,
        R"({"jsonrpc":"2.0","id":9,"method":"kavrel/session/attach","params":{"session_id":"s"}})");
    auto back = RpcRequest::parse_text(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, request.id);
    EXPECT_EQ(back->method, request.method);
    EXPECT_EQ(back->params, request.params);
}

TEST(RpcNotification, AlwaysWritesParams) {
    std::string out;
    // Params are written even when null, so the member is there either way.
    rpc_notification("kavrel/daemon/sessions_changed", json::Value()).serialize_text(out);
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":null})");
}

// Only session_id has to be given; the two optional members may be missing.
struct AttachParams {
    std::string session_id;
    std::optional<std::string> last_epoch;
    std::optional<std::uint64_t> after_seq;
};
// The name given here, not the C++ type's, is what error messages show, and the order of the
// members is the order in which a list fills them.
constexpr auto describe_json(json::Of<AttachParams>) {
    using R = AttachParams;
    return json::record<R>("AttachRequest",                             //
                           json::member("session_id", &R::session_id),  //
                           json::member("last_epoch", &R::last_epoch),  //
                           json::member("after_seq", &R::after_seq));
}

TEST(RpcParams, FailuresBecomeInvalidParams) {
    struct Case {
        const char* params;
        const char* message;  // nullptr: read
    };
    // Params arrive as a parsed value, so the rules differ from those for a request line. A name
    // given twice is no error: the value has kept the last one. A list that is too long is refused
    // with a message of its own, while an empty list fails on its length. The number 2.0 is
    // refused for after_seq although it is whole, because its spelling makes it a floating point
    // number.
    const Case cases[] = {
        {R"({"session_id":"s"})", nullptr},
        {R"(["s","e",3])", nullptr},
        {R"({"session_id":"a","session_id":"b"})", nullptr},
        {"null", "invalid params: invalid type: null, expected struct AttachRequest"},
        {"{}", "invalid params: missing field `session_id`"},
        {"[]", "invalid params: invalid length 0, expected struct AttachRequest with 3 elements"},
        {R"(["s",null,null,1])",
         "invalid params: invalid length 4, expected fewer elements in array"},
        {R"({"session_id":"s","after_seq":2.0})",
         "invalid params: invalid type: floating point `2.0`, expected u64"},
    };
    for (const Case& c : cases) {
        // Kept const for the copying read; the moving read below gets a copy of its own, since it
        // may empty what it is given.
        const json::Value params = *json::parse(c.params);
        auto r = from_params<AttachParams>(params);
        // Params the caller gives up read the same, their texts moved instead of copied.
        json::Value given_up = params;
        auto taken = from_params<AttachParams>(std::move(given_up));
        // Both reads must succeed or fail together, which also makes it enough to test one of them
        // below.
        ASSERT_EQ(bool(taken), bool(r)) << c.params;
        if (!c.message) {
            ASSERT_TRUE(r) << c.params;
            EXPECT_EQ(taken->session_id, r->session_id);
            EXPECT_EQ(taken->last_epoch, r->last_epoch);
            EXPECT_EQ(taken->after_seq, r->after_seq);
            continue;
        }
        ASSERT_FALSE(r) << c.params;
        EXPECT_EQ(r.error().code, code::invalid_params);
        EXPECT_EQ(r.error().message, c.message);
        // A reading failure carries no machine-readable reason, just the code and the message.
        EXPECT_FALSE(r.error().data.has_value());
        EXPECT_EQ(taken.error().message, c.message);
    }
    auto dup = from_params<AttachParams>(*json::parse(R"({"session_id":"a","session_id":"b"})"));
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->session_id, "b");
    // The caller can choose the words before the reader's message; the default is invalid params.
    auto handshake = from_params<AttachParams>(json::Value(), message::bad_handshake);
    ASSERT_FALSE(handshake);
    EXPECT_EQ(handshake.error().message,
              "bad handshake: invalid type: null, expected struct AttachRequest");
}

}  // namespace
}  // namespace kavrel::rpc
