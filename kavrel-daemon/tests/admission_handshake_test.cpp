// Parsing, the handshake and the refusal before it, driven through the connection's handler.

#include <gtest/gtest.h>

#include "admission_harness.h"
#include "rpc/rpc.h"

namespace kavrel::daemon::testing {
namespace {

// Builds the params object of a handshake. The token goes through json::to_text, so the tabs and
// line breaks some cases add to it arrive as valid escapes. The protocol and the extra members are
// pasted in unescaped: extra must begin with a comma and hold finished JSON, such as
// ,"client_scope":null, because it lands just before the closing brace.
std::string handshake_params(std::string_view token, std::string_view extra = "",
                             std::string_view protocol = "0.2.0") {
    return "{\"token\":" + json::to_text(std::string(token)) +
           ",\"client_name\":\"t\",\"client_version\":\"1.7.0\",\"protocol_version\":\"" +
           std::string(protocol) + "\"" + std::string(extra) + "}";
}

using HandshakeTest = AdmissionFixture;

// Well-formed JSON that is not a request gets the same -32700 answer as broken text: an empty
// object, a message without an id and one with a numeric method are all in the table. The id is
// null in each answer, even where the message carried id 1. Because send must return true, the
// test also shows that a bad message does not end the connection.
TEST_F(HandshakeTest, MalformedMessagesAreAnsweredWithIdNullAndTheReadersText) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"{}", "no jsonrpc, id or method"},
        {"not json", "not JSON at all"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"kavrel/daemon/status\"}", "a notification"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}", "method of another kind"},
        {"[1,2", "cut short"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(send(c.text)) << c.why;
        json::Value reply = next_message();
        // The same text is parsed directly to obtain the reader's own words, so the test fixes the
        // envelope and the prefix while the reader's wording may change. The assertion comes
        // before parsed.error() is read, since there is no error to read after a successful parse.
        auto parsed = rpc::RpcRequest::parse_text(c.text);
        ASSERT_FALSE(parsed) << c.why;
        EXPECT_EQ(json::to_text(reply),
                  "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":" +
                      json::to_text("invalid JSON-RPC: " + parsed.error().text()) + "}}")
            << c.why;
    }
}

// Both status calls go over one connection record, so the second shows that the refusal left it
// usable and that the handshake in between is what opened it. The ids 4 and 5 differ so that call
// can tell the two replies apart.
TEST_F(HandshakeTest, RequestsBeforeTheHandshakeAreRefusedAndTheConnectionStays) {
    json::Value refused = call("kavrel/daemon/status", "null", 4);
    EXPECT_EQ(error_text(refused),
              "{\"code\":-32001,\"message\":\"must complete kavrel/daemon/handshake with valid "
              "daemon.token\",\"data\":{\"reason\":\"unauthorized\"}}");
    handshake();
    json::Value status = call("kavrel/daemon/status", "null", 5);
    EXPECT_EQ(error_text(status), "");
    EXPECT_EQ(status.find("result")->find("daemon_epoch")->as_string(), kEpoch);
}

TEST_F(HandshakeTest, TokenIsComparedAfterTrimming) {
    struct Case {
        std::string token;
        bool accepted;
    };
    // Swapping one character keeps the length at 64, so this case fails on content alone. Index 10
    // of kToken holds 'a', which becomes 'b'; the conditional guarantees a real change whatever
    // character stands there. The substr(1) case below covers a token that is one character short.
    std::string changed(kToken);
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    const Case cases[] = {
        {std::string(kToken), true},
        {std::string(kToken) + "\n", true},
        {"  " + std::string(kToken) + "  ", true},
        {"\t" + std::string(kToken) + "\r\n", true},
        {changed, false},
        {std::string(kToken).substr(1), false},
        {"", false},
    };
    for (const Case& c : cases) {
        // A new record for each case keeps one case's successful handshake from letting the next
        // one in. The fixture reads the connection member on each send, so assigning it here is
        // enough; the queue and the daemon state carry on unchanged.
        connection = share_connection(new_connection_record(false));
        json::Value reply = call("kavrel/daemon/handshake", handshake_params(c.token));
        if (c.accepted) {
            EXPECT_EQ(error_text(reply), "") << c.token;
        } else {
            EXPECT_EQ(error_text(reply),
                      "{\"code\":-32001,\"message\":\"invalid daemon token\",\"data\":{\"reason\":"
                      "\"unauthorized\"}}")
                << c.token;
            // Still not let in.
            EXPECT_EQ(error_code(call("kavrel/daemon/status", "null")), -32001);
        }
    }
}

// A failed handshake is an error for that message and does not undo the earlier success. Here
// index 0 turns from '0' into 'a', the second handshake gets -32001, and status still answers
// without an error.
TEST_F(HandshakeTest, AWrongTokenLaterLeavesTheConnectionAuthenticated) {
    handshake();
    std::string changed(kToken);
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(error_code(call("kavrel/daemon/handshake", handshake_params(changed))), -32001);
    EXPECT_EQ(error_text(call("kavrel/daemon/status", "null")), "");
}

// An incompatible protocol is reported inside a successful result, not as an error: 0.2.7 counts
// as compatible with the daemon's 0.2.0, while 0.3.0, 1.0.0 and unreadable text do not. A scope
// that is absent or null means local. Other strings are matched exactly, so "Remote" and the empty
// string are invalid params.
TEST_F(HandshakeTest, HandshakeAnswersDescribeTheDaemonAndTheScope) {
    struct Case {
        std::string extra;
        std::string protocol;
        std::string answer;  // the result, or the error
    };
    // Results are compared as compact text, so the order of the members matters as well as their
    // values.
    const std::string head = "{\"daemon_epoch\":\"" + std::string(kEpoch) +
                             "\",\"daemon_version\":\"1.7.0\",\"protocol_version\":\"0.2.0\",";
    const Case cases[] = {
        {"", "0.2.0",
         head + "\"compatible\":true,\"engine_default\":\"python\",\"client_scope\":\"local\"}"},
        {",\"client_scope\":\"local\"", "0.2.7",
         head + "\"compatible\":true,\"engine_default\":\"python\",\"client_scope\":\"local\"}"},
        {",\"client_scope\":\"remote\"", "0.3.0",
         head + "\"compatible\":false,\"engine_default\":\"python\",\"client_scope\":\"remote\"}"},
        {"", "garbage",
         head + "\"compatible\":false,\"engine_default\":\"python\",\"client_scope\":\"local\"}"},
        {",\"client_scope\":null", "1.0.0",
         head + "\"compatible\":false,\"engine_default\":\"python\",\"client_scope\":\"local\"}"},
        {",\"client_scope\":\"Remote\"", "0.2.0",
         "{\"code\":-32602,\"message\":\"unknown client_scope: Remote\"}"},
        {",\"client_scope\":\"\"", "0.2.0",
         "{\"code\":-32602,\"message\":\"unknown client_scope: \"}"},
    };
    for (const Case& c : cases) {
        connection = share_connection(new_connection_record(false));
        json::Value reply =
            call("kavrel/daemon/handshake", handshake_params(kToken, c.extra, c.protocol));
        EXPECT_EQ(reply.find("result") ? result_text(reply) : error_text(reply), c.answer)
            << c.extra << " " << c.protocol;
    }
}

// The mock flag wins over the rust flag, as the case with both set shows. The flags change on the
// shared state between handshakes over one connection, so the test also relies on a repeated
// handshake being accepted and on the answer being worked out afresh.
TEST_F(HandshakeTest, EngineDefaultFollowsTheDaemonsFlags) {
    struct Case {
        bool mock;
        bool rust;
        const char* expected;
    };
    const Case cases[] = {{false, false, "python"}, {false, true, "rust"}, {true, true, "mock"}};
    for (const Case& c : cases) {
        state->mock_engine = c.mock;
        state->default_engine_rust = c.rust;
        json::Value reply = call("kavrel/daemon/handshake", handshake_params(kToken));
        EXPECT_EQ(reply.find("result")->find("engine_default")->as_string(), c.expected);
    }
}

TEST_F(HandshakeTest, UnreadableHandshakeParamsAreABadHandshake) {
    const char* cases[] = {
        "null",
        "{\"token\":\"x\"}",
        "{\"token\":1,\"client_name\":\"t\",\"client_version\":\"v\",\"protocol_version\":\"p\"}",
    };
    for (const char* params : cases) {
        json::Value reply = call("kavrel/daemon/handshake", params);
        EXPECT_EQ(error_code(reply), -32602) << params;
        // rfind with start position 0 can match nowhere but at the front, so this checks the
        // prefix and leaves the reader's detail after it open.
        EXPECT_EQ(error_message(reply).rfind("bad handshake: ", 0), 0u) << error_message(reply);
        EXPECT_FALSE(reply.find("error")->find("data")) << params;
    }
    // None of the unreadable handshakes may have authenticated the connection they shared.
    EXPECT_EQ(error_code(call("kavrel/daemon/status", "null")), -32001);
}

TEST_F(HandshakeTest, ARemoteConnectionStaysRemote) {
    handshake(",\"client_scope\":\"remote\"");
    // Leaving the scope out means local, so even this handshake with the right token is an attempt
    // to widen a remote connection and is refused like the explicit one below. Asking for remote
    // again is allowed.
    json::Value local_again = call("kavrel/daemon/handshake", handshake_params(kToken));
    EXPECT_EQ(error_text(local_again),
              "{\"code\":-32060,\"message\":\"a remote connection stays remote\",\"data\":{"
              "\"reason\":\"remote_client_forbidden\"}}");
    json::Value explicit_local =
        call("kavrel/daemon/handshake", handshake_params(kToken, ",\"client_scope\":\"local\""));
    EXPECT_EQ(error_code(explicit_local), -32060);
    json::Value remote_again =
        call("kavrel/daemon/handshake", handshake_params(kToken, ",\"client_scope\":\"remote\""));
    EXPECT_EQ(result_text(remote_again).find("\"client_scope\":\"remote\"") != std::string::npos,
              true);
    // Still limited as a remote client.
    EXPECT_EQ(error_code(call("kavrel/workspace/list", "null")), -32060);
}

TEST_F(HandshakeTest, AnyJsonrpcTextIsAccepted) {
    handshake();
    // Sent by hand because call writes version 2.0 and a numeric id. The string id must come back
    // as a string, quotes included.
    ASSERT_TRUE(send("{\"jsonrpc\":\"1.0\",\"id\":\"abc\",\"method\":\"kavrel/daemon/status\"}"));
    json::Value reply = next_message();
    EXPECT_EQ(json::to_text(*reply.find("id")), "\"abc\"");
    EXPECT_TRUE(reply.find("result"));
}

TEST_F(HandshakeTest, AClosedQueueEndsTheConnection) {
    // Closing the receiving end first leaves the replies nowhere to go. The three messages take
    // different paths, a parse error, a refusal before the handshake and a valid handshake, and
    // send must report the closed queue after each.
    incoming.close();
    EXPECT_FALSE(send("{}"));
    EXPECT_FALSE(send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"kavrel/daemon/status\"}"));
    EXPECT_FALSE(
        send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"kavrel/daemon/handshake\","
             "\"params\":" +
             handshake_params(kToken) + "}"));
}

// Method names are matched byte for byte: another case, a trailing space or an empty name finds
// nothing, and the message repeats the name unaltered. The handshake has to come first, or the
// reply would be the -32001 refusal.
TEST_F(HandshakeTest, UnknownMethodsAreNotFoundExactlyAsWritten) {
    handshake();
    const char* cases[] = {"kavrel/daemon/Status", "kavrel/daemon/status ", "kavrel/nope", ""};
    for (const char* method : cases) {
        json::Value reply = call(method, "{}");
        EXPECT_EQ(error_text(reply), "{\"code\":-32601,\"message\":" +
                                         json::to_text(std::string("method not found: ") + method) +
                                         "}");
    }
}

}  // namespace
}  // namespace kavrel::daemon::testing
