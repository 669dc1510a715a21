// The AHP endpoint's connections: the upgrade, the JSON-RPC layer and initialize, over a real
// WebSocket to a real daemon.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "ahp_fixture.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"
#include "request_ids.h"

namespace kavrel::testing {
namespace {

TEST(AhpEndpoint, UpgradeRefusalsCarryTheirStatusAndBody) {
    AhpDaemon d;
    const std::string& token = d.address.token;
    struct Case {
        std::string target;
        std::vector<std::string> headers;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/ahp?tkn=" + token, {}, 101, ""},
        {"/ahp?a=b&token=" + token, {}, 101, ""},
        {"/ahp?tkn=wrong", {"Authorization: Bearer " + token}, 101, ""},
        {"/ahp?tkn=" + token, {"Origin: vscode-file://vscode-app"}, 101, ""},
        {"/ahp?tkn=" + token, {"Origin: https://ide.example"}, 101, ""},
        {"/ahp", {"Authorization: bearer " + token}, 401, "missing or wrong token"},
        {"/ahp?tkn=wrong", {}, 401, "missing or wrong token"},
        {"/ahp/?tkn=" + token, {}, 404, "wrong path"},
        {"/AHP?tkn=" + token, {}, 404, "wrong path"},
        {"/app?tkn=wrong", {}, 404, "wrong path"},
        {"/ahp?tkn=wrong", {"Origin: https://evil.example"}, 403, "origin not allowed"},
    };
    for (const Case& c : cases) {
        UpgradeAnswer answer;
        auto client = AhpClient::open(d.address.port, c.target, c.headers, &answer);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(client.has_value(), c.status == 101);
    }
    // The token never reaches the log, from the query or from the header.
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(log.find("ahp: upgrade refused"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(AhpEndpoint, StartupFilesArePrivate) {
    AhpDaemon d;
    for (const char* name : {"ahp.token", "ahp.port"}) {
        struct stat st {};
        ASSERT_EQ(::stat((d.daemon.daemon_dir() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(read_text(d.daemon.daemon_dir() / "ahp.port"), std::to_string(d.address.port) + "\n");
}

TEST(AhpEndpoint, EnvelopeRulesAndTheFirstMethod) {
    AhpDaemon d;
    AhpClient c = d.client();
    struct Case {
        std::string frame;
        std::string reply;  // empty: no reply at all
        const char* why;
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":7,"method":"subscribe","params":{"channel":"ahp-root://"}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"initialize or reconnect must be the first method"}})",
         "subscribe before initialize"},
        {R"({"jsonrpc":"2.0","id":8,"method":"nope"})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"initialize or reconnect must be the first method"}})",
         "an unknown method before initialize"},
        {R"({"id":9,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"jsonrpc must be 2.0"}})",
         "no jsonrpc member"},
        {R"({"method":"ping"})", "", "no id, no jsonrpc: ignored"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"result":null})", "id null is answered"},
        {R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"clientId":"x","protocolVersions":"1.0.0"}})",
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"protocolVersions is required"}})",
         "protocolVersions as a string"},
        {R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{"clientId":"x","protocolVersions":[1]}})",
         R"({"jsonrpc":"2.0","id":11,"error":{"code":-32005,"message":"Unsupported protocol version","data":{"supportedVersions":["1.0.0","0.9.0"]}}})",
         "numbers only"},
        {R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"clientId":"x","protocolVersions":["1.0.0"],"initialSubscriptions":["ahp-root://","ahp-chat:/none"]}})",
         R"({"jsonrpc":"2.0","id":12,"error":{"code":-32001,"message":"Unknown channel ahp-chat:/none"}})",
         "an unknown initial subscription"},
        {R"({"jsonrpc":"2.0","id":13,"method":"subscribe","params":{"channel":"ahp-root://"}})",
         R"({"jsonrpc":"2.0","id":13,"error":{"code":-32000,"message":"initialize or reconnect must be the first method"}})",
         "a failed initialize records nothing"},
    };
    for (const Case& k : cases) {
        c.send_text(k.frame);
        if (k.reply.empty()) continue;
        auto got = c.next_message();
        ASSERT_TRUE(got) << k.why;
        EXPECT_EQ(text_of(*got), k.reply) << k.why;
    }
    c.send_text(R"({"jsonrpc":"2.0","id":5,"method":)");
    auto invalid = c.next_message();
    ASSERT_TRUE(invalid);
    EXPECT_EQ(text_of(at(*invalid, {"id"})), "null");
    EXPECT_EQ(u64(at(*invalid, {"error", "code"})), 0u);  // negative: not u64
    EXPECT_EQ(at(*invalid, {"error", "code"}).as_i64(), -32700);
    EXPECT_TRUE(at(*invalid, {"error", "message"}).as_string().starts_with("Invalid JSON: "));
}

// The reply to `frame`: the next text that is no notification.
std::optional<std::string> reply_text(AhpClient& c, const std::string& frame) {
    c.send_text(frame);
    for (;;) {
        auto text = c.next_text();
        if (!text) return std::nullopt;
        auto value = json::parse(*text);
        if (value && value->find("method") == nullptr) return text;
    }
}

// Every reply carries its request's id as the client wrote it: a result, a refusal before
// initialize, a bad envelope, and the reply of a call that runs in a task of its own.
TEST(AhpEndpoint, EveryReplyCarriesTheIdAsTheClientWroteIt) {
    AhpDaemon d;
    AhpClient fresh = d.client();
    AhpClient ready = d.initialized();
    for (const WrittenId& id : kWrittenIds) {
        const std::string head = R"({"jsonrpc":"2.0","id":)" + id.written;
        const std::pair<AhpClient*, std::string> calls[] = {
            {&fresh, head + R"(,"method":"ping"})"},
            {&fresh, head + R"(,"method":"subscribe","params":{"channel":"ahp-root://"}})"},
            {&fresh, R"({"jsonrpc":"1.0","id":)" + id.written + R"(,"method":"ping"})"},
            {&ready, head + R"(,"method":"createSession","params":{}})"},
        };
        for (const auto& [client, frame] : calls) {
            auto reply = reply_text(*client, frame);
            ASSERT_TRUE(reply) << frame;
            EXPECT_TRUE(replies_with_id(*reply, id.echoed)) << frame << "\n -> " << *reply;
        }
    }
}

TEST(AhpEndpoint, BinaryFramesAreIgnoredAndAMessageOverFourMebibytesEndsTheConnection) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    c.send_raw(client_frame(2, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    auto pong = c.call("ping", "null");
    ASSERT_TRUE(pong);
    EXPECT_EQ(text_of(*pong), R"({"jsonrpc":"2.0","id":2,"result":null})");
    EXPECT_TRUE(c.seen.empty());  // the binary frame got no answer
    c.send_text(std::string(4 * 1024 * 1024 + 1, ' '));
    EXPECT_FALSE(c.next_message());
    // The daemon goes on serving others.
    AhpClient other = d.initialized();
    EXPECT_TRUE(other.call("ping", "null"));
}

// The request before it is answered first; then the close frame, and the daemon serves others.
TEST(AhpEndpoint, ATextFrameThatIsNotUtf8IsClosedWith1007) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    c.send_raw(client_frame(1, R"({"jsonrpc":"2.0","id":41,"method":"ping"})") +
               client_frame(1, "{\"jsonrpc\":\"2.0\",\"id\":42,\"method\":\"p\xe9ng\"}"));
    auto pong = c.next_message();
    ASSERT_TRUE(pong);
    EXPECT_EQ(text_of(*pong), R"({"jsonrpc":"2.0","id":41,"result":null})");
    EXPECT_FALSE(c.next_message());
    EXPECT_EQ(c.closed_code(), 1007);
    AhpClient other = d.initialized();
    EXPECT_TRUE(other.call("ping", "null"));
}

TEST(AhpEndpoint, InitializeReportsTheHostAndTheRootSnapshot) {
    AhpDaemon d;
    AhpClient c = d.client();
    auto reply = c.call(
        "initialize",
        R"({"clientId":"ide-1","protocolVersions":["0.9.5","1.2.0"],"initialSubscriptions":["ahp-root://","ahp-root://"]})");
    ASSERT_TRUE(reply);
    const Value& result = at(*reply, {"result"});
    EXPECT_EQ(at(result, {"protocolVersion"}).as_string(), "1.2.0");
    EXPECT_EQ(text_of(at(result, {"serverInfo"})), R"({"name":"kavrel-daemon","version":"1.7.0"})");
    EXPECT_EQ(text_of(at(result, {"environment"})), R"({"pathStyle":"posix"})");
    EXPECT_EQ(text_of(at(result, {"completionTriggerCharacters"})), R"(["/"])");
    ASSERT_EQ(at(result, {"snapshots"}).as_array().size(), 2u);
    const Value& snapshot = at(result, {"snapshots"}).as_array()[0];
    EXPECT_EQ(at(snapshot, {"resource"}).as_string(), "ahp-root://");
    EXPECT_EQ(u64(at(snapshot, {"state", "activeSessions"})), 0u);
    EXPECT_EQ(u64(at(snapshot, {"fromSeq"})), u64(at(result, {"serverSeq"})));
    // The first number of a run is the start time in milliseconds times 1000.
    const std::uint64_t now_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) *
        1000;
    EXPECT_LE(u64(at(result, {"serverSeq"})), now_us);
    // The start folder of ahp-folder.json, when it names an existing folder; else HOME.
    const auto start = d.scratch / "start";
    std::filesystem::create_directories(start);
    const std::string home_uri =
        ahp::path_to_file_uri(std::getenv("HOME") ? std::getenv("HOME") : "");
    struct Folder {
        std::string file;
        std::string uri;
    };
    std::string named = R"({"folder":)";
    json::write_string(named, start.string());
    named += "}";
    for (const Folder& f : std::vector<Folder>{
             {named, ahp::path_to_file_uri(std::filesystem::canonical(start).string())},
             {named + std::string(65537 - named.size(), ' '), home_uri},
             {R"({"folder":"relative/path"})", home_uri},
             {R"({"folder":"/no/such/folder"})", home_uri},
             {"not json", home_uri},
         }) {
        std::ofstream(d.daemon.daemon_dir() / "ahp-folder.json") << f.file;
        auto again = c.call("initialize", R"({"clientId":"ide-1","protocolVersions":["1.0.0"]})");
        ASSERT_TRUE(again);
        EXPECT_EQ(at(*again, {"result", "defaultDirectory"}).as_string(), f.uri)
            << f.file.substr(0, 40);
    }
    EXPECT_GT(u64(at(result, {"serverSeq"})), now_us - 60'000'000);
}

// A client that stops before its upgrade is done is closed at the handshake limit, as on the
// app WebSocket, token or not; one whose upgrade went through stays past the limit.
TEST(AhpEndpoint, TheUpgradeEndsAtTheHandshakeLimit) {
    AhpDaemon d(testing::ChildSetup{.env = {{"KAVREL_HANDSHAKE_LIMIT_MS", "300"}}});
    struct Case {
        const char* why;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half a request head",
         "GET /ahp?tkn=" + d.address.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"a head without its end",
         "GET /ahp HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade"},
    };
    AhpClient upgraded = d.initialized();
    for (const Case& c : cases) {
        auto socket = RawSocket::connect_tcp(d.address.port);
        ASSERT_TRUE(socket) << c.why;
        if (!c.sent.empty()) {
            ASSERT_TRUE(socket->send_all(c.sent)) << c.why;
        }
        EXPECT_TRUE(socket->read_until_closed()) << c.why;
    }
    EXPECT_TRUE(upgraded.call("ping", "null"));
}

// With no descriptor left, the listener pauses and tries again instead of spinning, says so
// once, and serves new clients once descriptors are free.
TEST(AhpEndpoint, WithNoDescriptorLeftTheListenerPausesAndAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe of their own: with no descriptor left they
    // report faults in the daemon that are not there.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    constexpr rlim_t kLimit = 96;
    AhpDaemon d(testing::ChildSetup{{}, std::make_pair(kLimit, kLimit)});
    const pid_t pid = d.daemon.process().pid();
    // Half-sent upgrades hold a descriptor each until the handshake limit; the rest wait in the
    // listener's backlog.
    std::vector<RawSocket> held;
    for (rlim_t i = 0; i < kLimit + 40; ++i) {
        auto socket = RawSocket::connect_tcp(d.address.port);
        ASSERT_TRUE(socket);
        socket->send_all("GET /ahp HTTP/1.1\r\n");
        held.push_back(std::move(*socket));
    }
    auto log = [&] { return d.daemon.process().err() + d.daemon.process().out(); };
    ASSERT_TRUE(eventually([&] { return log().find("ahp: accept failed") != std::string::npos; }))
        << read_text("/proc/" + std::to_string(pid) + "/limits");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few pauses
    held.clear();
    AhpClient c = d.initialized();
    EXPECT_TRUE(c.call("ping", "null"));
    // One line for the stretch of failures, however many accepts failed in it.
    const std::string text = log();
    std::size_t lines = 0;
    for (std::size_t at = text.find("ahp: accept failed"); at != std::string::npos;
         at = text.find("ahp: accept failed", at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 2u) << text.substr(0, 2000);
}

}  // namespace
}  // namespace kavrel::testing
