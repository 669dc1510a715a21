// The AHP endpoint of the real daemon, driven by our own IDE client over a real WebSocket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "ahp_client.h"
#include "projection/uris.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"
#include "protocol/state.h"

namespace kavrel::testing {
namespace {

using json::Value;

// Black-box tests that start a real daemon with its mock engine and talk JSON-RPC to it over
// WebSockets, and in places over the daemon's app pipe. A typical test opens a client, creates a
// session, subscribes to a channel for a snapshot, then dispatches actions and collects the
// numbered notifications. Those notifications are folded through the project's own reducers and
// must give the text of a snapshot taken later. The server's sequence numbers tie it together:
// they place a snapshot among the actions and select what a reconnect replays. So subscribe before
// dispatching, or the fold lacks its start.
const std::vector<std::string> kAhpArgs = {"--mock-engine", "--ahp", "--ahp-origin",
                                           "https://ide.example"};

// Replies are compared as whole JSON text, so an expected string must list its members in the
// order the daemon writes them and hold no extra spaces.
std::string text_of(const Value& v) {
    return json::to_text(v);
}

// Anything that is not an unsigned integer reads as 0, a missing member and a negative number
// included. That is why tests demand a sequence number other than 0, or one greater than the last:
// a notification without a number then fails the check instead of throwing.
std::uint64_t u64(const Value& v) {
    return v.kind() == json::Kind::unsigned_int ? v.as_u64() : 0;
}

// The default client is "ide-1" and follows the root channel. Tests that wait for
// root/sessionAdded or root/activeSessionsChanged depend on that subscription, and the origins
// they expect name this id. Clients built from a custom string without initialSubscriptions hear
// nothing from the root channel.
const std::string kInitialize =
    R"({"clientId":"ide-1","protocolVersions":["1.0.0"],"initialSubscriptions":["ahp-root://"]})";

struct AhpDaemon {
    // `env` adds variables for the daemon's process, such as a shorter trust timeout. A missing
    // address is reported with EXPECT because gtest's ASSERT macros return from the enclosing
    // function with a void expression, which a constructor cannot do. The daemon's stderr goes
    // into the message, since it usually holds the cause.
    explicit AhpDaemon(std::vector<std::pair<std::string, std::string>> env = {})
        : daemon(kAhpArgs, nullptr, testing::ChildSetup{.env = std::move(env)}) {
        auto found = ahp_address(daemon);
        EXPECT_TRUE(found) << daemon.process().err();
        if (found) address = *found;
    }
    // Opens a connection that has not sent any method yet. Reconnect tests start from here,
    // because initialize or reconnect has to be the first method on a connection.
    AhpClient client() {
        auto opened = AhpClient::open(address);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    // A session in a new folder of that name, trusted on the way; the folder.
    std::filesystem::path trusted_session(AhpClient& c, const std::string& channel,
                                          const std::string& folder_name);

    // The initialize sent here uses request id 1 of the client's own counter, so the next call()
    // has id 2. Several tests compare whole replies containing "id":2, so one more call in this
    // helper would break them.
    AhpClient initialized(const std::string& params = kInitialize) {
        AhpClient c = client();
        auto reply = c.call("initialize", params);
        EXPECT_TRUE(reply && at(*reply, {"result"}).is_object()) << (reply ? text_of(*reply) : "");
        return c;
    }

    // Members are destroyed in reverse order, so the scratch folder outlives the daemon. Sessions
    // have their working directories in it, and declaring it after the daemon would delete those
    // folders while the process may still be using them.
    TempDir scratch;
    Daemon daemon;
    AhpAddress address;
};

// Each case opens a connection of its own with a raw request target and headers, and checks the
// HTTP status, the body and whether a client came out of it. Status 101 is the WebSocket upgrade,
// and the cases expect an empty body there.
TEST(AhpEndpoint, UpgradeRefusalsCarryTheirStatusAndBody) {
    AhpDaemon d;
    const std::string& token = d.address.token;
    struct Case {
        std::string target;
        std::vector<std::string> headers;
        int status;
        std::string body;
    };
    // The mixed cases pin the order of the checks. "/app?tkn=wrong" gives 404, so the path is
    // judged before the token, and a wrong token with a foreign origin gives 403, so the origin is
    // judged before the token too. A good Authorization header makes up for a wrong query token,
    // but the scheme must be spelled "Bearer": the lower-case form gives 401.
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
    // This line has to be found first. It proves that the refusals were logged and the log was
    // captured, without which the missing token below would show nothing.
    EXPECT_NE(log.find("ahp: upgrade refused"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(AhpEndpoint, StartupFilesArePrivate) {
    AhpDaemon d;
    // The token file lets its reader connect, so both files must belong to their owner alone. The
    // mask 0777 drops the file type bits from st_mode and leaves the permissions, which must be
    // read and write for the owner and nothing for group or others.
    for (const char* name : {"ahp.token", "ahp.port"}) {
        struct stat st {};
        ASSERT_EQ(::stat((d.daemon.daemon_dir() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // Readers of the port file get the decimal number and one newline, with nothing else around
    // it.
    EXPECT_EQ(read_text(d.daemon.daemon_dir() / "ahp.port"), std::to_string(d.address.port) + "\n");
}

// All frames go over one connection that never completes an initialize, so the cases depend on
// their order. The last one shows that the three failed initialize attempts before it left the
// connection in its first state.
TEST(AhpEndpoint, EnvelopeRulesAndTheFirstMethod) {
    AhpDaemon d;
    AhpClient c = d.client();
    struct Case {
        std::string frame;
        std::string reply;  // empty: no reply at all
        const char* why;
    };
    // The envelope is checked before the method: a frame with an id but no jsonrpc member gets
    // -32600, not the complaint about the first method. The ping with id null is answered although
    // nothing was initialised, so ping is exempt from the rule about the first method.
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
        // Nothing is read here for a frame that must stay unanswered. If the daemon did answer it,
        // the next case would read that stray reply in place of its own and fail.
        if (k.reply.empty()) continue;
        auto got = c.next_message();
        ASSERT_TRUE(got) << k.why;
        EXPECT_EQ(text_of(*got), k.reply) << k.why;
    }
    // The frame is cut off after "method":, so it is no JSON at all. The daemon cannot take the id
    // 5 from it and answers with id null. Just the start of the message is compared, because the
    // rest is the parser's own wording.
    c.send_text(R"({"jsonrpc":"2.0","id":5,"method":)");
    auto invalid = c.next_message();
    ASSERT_TRUE(invalid);
    EXPECT_EQ(text_of(at(*invalid, {"id"})), "null");
    EXPECT_EQ(u64(at(*invalid, {"error", "code"})), 0u);  // negative: not u64
    EXPECT_EQ(at(*invalid, {"error", "code"}).as_i64(), -32700);
    EXPECT_TRUE(at(*invalid, {"error", "message"}).as_string().starts_with("Invalid JSON: "));
}

TEST(AhpEndpoint, BinaryFramesAreIgnoredAndAMessageOverFourMebibytesEndsTheConnection) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    // Opcode 2 marks a WebSocket binary frame. Its payload would be a valid ping, so silence can
    // be due to the frame type alone. The text ping after it acts as a fence: an answer to the
    // binary frame would arrive first and be left in c.seen.
    c.send_raw(client_frame(2, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    auto pong = c.call("ping", "null");
    ASSERT_TRUE(pong);
    EXPECT_EQ(text_of(*pong), R"({"jsonrpc":"2.0","id":2,"result":null})");
    EXPECT_TRUE(c.seen.empty());  // the binary frame got no answer
    // 4 * 1024 * 1024 + 1 is 4194305 bytes, one more than the limit. The next read then gives
    // nothing, because the connection has ended.
    c.send_text(std::string(4 * 1024 * 1024 + 1, ' '));
    EXPECT_FALSE(c.next_message());
    // The daemon goes on serving others.
    AhpClient other = d.initialized();
    EXPECT_TRUE(other.call("ping", "null"));
}

TEST(AhpEndpoint, InitializeReportsTheHostAndTheRootSnapshot) {
    AhpDaemon d;
    AhpClient c = d.client();
    // The root channel is asked for twice and comes back as two snapshots, so duplicates are not
    // merged. Of the two versions offered the daemon picks 1.2.0, which is neither the first in
    // the list nor one of the versions its own error message names.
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
    // With no sessions yet nothing moves between taking the snapshot and writing the reply, so
    // both numbers agree. A client may use either as the point it has seen up to.
    EXPECT_EQ(u64(at(snapshot, {"fromSeq"})), u64(at(result, {"serverSeq"})));
    // The first number of a run is the start time in milliseconds times 1000.
    const std::uint64_t now_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) *
        1000;
    // The clock was read after the reply came, so a number made from the daemon's start time
    // cannot lie above it. A start at millisecond 5000, for example, gives 5000000 as the first
    // number.
    EXPECT_LE(u64(at(result, {"serverSeq"})), now_us);
    // The start folder of ahp-folder.json, when it names an existing folder; else HOME.
    const auto start = d.scratch / "start";
    std::filesystem::create_directories(start);
    // The fallback expected below comes from this process's HOME, so the daemon has to run with
    // the same value. An unset HOME becomes an empty string, since a std::string must not be built
    // from a null pointer.
    const std::string home_uri =
        ahp::path_to_file_uri(std::getenv("HOME") ? std::getenv("HOME") : "");
    struct Folder {
        std::string file;
        std::string uri;
    };
    std::string named = R"({"folder":)";
    json::write_string(named, start.string());
    named += "}";
    // The first file is accepted, and its folder comes back with links resolved, hence
    // canonical(). The second is the same valid JSON padded with spaces to 65537 bytes, one over
    // 64 KiB, and is ignored for its size. A relative path, a missing folder and text that is no
    // JSON fall back to HOME as well.
    for (const Folder& f : std::vector<Folder>{
             {named, ahp::path_to_file_uri(std::filesystem::canonical(start).string())},
             {named + std::string(65537 - named.size(), ' '), home_uri},
             {R"({"folder":"relative/path"})", home_uri},
             {R"({"folder":"/no/such/folder"})", home_uri},
             {"not json", home_uri},
         }) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before initialize is sent. The daemon is not restarted between the cases, which shows
        // that it reads the file anew for each initialize, also on a connection that is
        // initialised already.
        std::ofstream(d.daemon.daemon_dir() / "ahp-folder.json") << f.file;
        auto again = c.call("initialize", R"({"clientId":"ide-1","protocolVersions":["1.0.0"]})");
        ASSERT_TRUE(again);
        EXPECT_EQ(at(*again, {"result", "defaultDirectory"}).as_string(), f.uri)
            << f.file.substr(0, 40);
    }
    // The lower bound for the first number: 60'000'000 in these units is 60 seconds. Together with
    // the upper bound above, it shows that the number comes from the current clock and not from a
    // small counter.
    EXPECT_GT(u64(at(result, {"serverSeq"})), now_us - 60'000'000);
}

// Reads "action" notifications of `channel` until one of type `last`.
std::vector<Value> actions_until(AhpClient& c, const std::string& channel, std::string_view last) {
    std::vector<Value> out;
    for (;;) {
        auto n = c.next_notification("action");
        // When no further notification comes, the caller gets what was collected so far, without a
        // test failure. Callers must therefore check that the list is not empty and that its last
        // entry has the type they waited for.
        if (!n) return out;
        const Value& params = at(*n, {"params"});
        // Notifications of other channels are dropped for good, so a test that needs the actions
        // of several channels has to read them itself, as the whole-turn test does.
        if (at(params, {"channel"}).as_string() != channel) continue;
        out.push_back(params);
        // The type alone ends the wait. A refused action is echoed with its own type, so waiting
        // for "chat/turnStarted" also returns when that turn was refused; the callers then look at
        // rejectionReason.
        if (at(params, {"action", "type"}).as_string() == last) return out;
    }
}

std::string folder_uri(const std::filesystem::path& path) {
    return ahp::path_to_file_uri(path.string());
}

// The text must end with the closing brace of the object: the active-client test strips that last
// character and appends another member.
std::string create_params(const std::string& channel, const std::filesystem::path& folder) {
    return R"({"channel":")" + channel + R"(","workingDirectories":[")" + folder_uri(folder) +
           R"("]})";
}

// Sends createSession, answers the trust question with `answer` (none: expects no question)
// and gives the reply.
std::optional<Value> create_session(AhpClient& c, const std::string& params,
                                    std::optional<std::string> answer) {
    // These requests are written by hand instead of through call(), which counts its own ids from
    // 1. Starting at 1001 keeps the two ranges apart, so reply_to cannot take the reply of another
    // request.
    static std::uint64_t id = 1000;
    const std::uint64_t my_id = ++id;
    // Leftovers from earlier requests must go, because the check at the end searches `seen` for a
    // trust question and should find only what this request caused.
    c.seen.clear();
    c.send_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(my_id) +
                R"(,"method":"createSession","params":)" + params + "}");
    if (answer) {
        // The question is a request from the daemon to the client, sent while createSession is
        // still open. It has to be answered under the daemon's own id before the reply to
        // createSession can be expected. `answer` is the bare member, for example
        // "result":{"trusted":true}, so that a test can send an error or a malformed result as
        // well.
        auto question = c.next_notification("vscode/requestWorkspaceTrust");
        if (!question) return std::nullopt;
        EXPECT_TRUE(at(*question, {"id"}).kind() == json::Kind::unsigned_int);
        c.send_text(R"({"jsonrpc":"2.0","id":)" + text_of(at(*question, {"id"})) + "," + *answer +
                    "}");
    }
    auto reply = c.reply_to(my_id);
    if (!answer) {
        for (const Value& m : c.seen) {
            EXPECT_NE(AhpClient::method_of(m), "vscode/requestWorkspaceTrust");
        }
    }
    return reply;
}

// The test goes from refusals to an acceptance on one folder, because the first yes is recorded
// and ends the questions. The timeout of 300 ms keeps the case without an answer short.
TEST(AhpEndpoint, CreateSessionAsksTheTrustQuestion) {
    AhpDaemon d(
        std::vector<std::pair<std::string, std::string>>{{"KAVREL_AHP_TRUST_TIMEOUT_MS", "300"}});
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "project";
    std::filesystem::create_directories(folder);
    const std::string refused =
        R"({"code":-32009,"message":"This folder is not trusted. Trust it in the kavrel app or CLI, then try again."})";
    struct Case {
        std::string answer;
        const char* why;
    };
    // Nothing but a result object whose "trusted" is the boolean true counts as a yes. The string
    // "true", an empty object, a bare true and an error response are all treated like a no and
    // give the same error.
    for (const Case& k : std::vector<Case>{
             {R"("result":{"trusted":false})", "no"},
             {R"("result":{"trusted":"true"})", "a string is no boolean"},
             {R"("result":{})", "no member"},
             {R"("result":true)", "not an object"},
             {R"("error":{"code":1,"message":"x"})", "an error response"},
         }) {
        auto reply = create_session(c, create_params("ahp-session:/s1", folder), k.answer);
        ASSERT_TRUE(reply) << k.why;
        EXPECT_EQ(text_of(at(*reply, {"error"})), refused) << k.why;
    }
    // No answer within the time limit.
    {
        // The question is left unanswered on purpose. The reply comes once the 300 ms have passed
        // and is the same refusal as an explicit no. Id 1 can be used again, since the initialize
        // that had it was answered long ago.
        c.send_text(R"({"jsonrpc":"2.0","id":1,"method":"createSession","params":)" +
                    create_params("ahp-session:/s1", folder) + "}");
        auto reply = c.reply_to(1);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"error"})), refused);
    }
    // The channel of all the refused attempts is used again here, and it succeeds, so a refusal
    // leaves no half-made session behind that would hold the name.
    auto yes =
        create_session(c, create_params("ahp-session:/s1", folder), R"("result":{"trusted":true})");
    ASSERT_TRUE(yes);
    EXPECT_EQ(text_of(at(*yes, {"result"})), "null") << text_of(*yes);
    // The trust was recorded: the same folder asks no more.
    auto again = create_session(c, create_params("my-scheme:///s2", folder), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(text_of(at(*again, {"result"})), "null") << text_of(*again);
    auto taken = create_session(c, create_params("ahp-session:/s1", folder), std::nullopt);
    ASSERT_TRUE(taken);
    EXPECT_EQ(text_of(at(*taken, {"error"})),
              R"({"code":-32003,"message":"Session already exists"})");

    struct Bad {
        std::string params;
        std::string error;
    };
    // These requests name a folder that is trusted by now or one that never gets as far as the
    // question, and std::nullopt makes the helper check that none is asked. In the case [1, uri]
    // the number in first place is enough for a refusal, although a usable folder follows it.
    for (
        const Bad& b : std::vector<Bad>{
            {R"({"channel":"ahp-root://","workingDirectories":[")" + folder_uri(folder) + "\"]}",
             R"({"code":-32602,"message":"channel must be <scheme>:/<id> with an id of letters, digits, - and _"})"},
            {R"({"channel":"ahp-chat:/x","workingDirectories":[")" + folder_uri(folder) + "\"]}",
             R"({"code":-32602,"message":"session channel uses a reserved URI scheme"})"},
            {R"({"channel":"a:/x","provider":"other","workingDirectories":[")" +
                 folder_uri(folder) + "\"]}",
             R"({"code":-32002,"message":"Unknown provider other"})"},
            {R"({"channel":"a:/x","workingDirectories":[1,")" + folder_uri(folder) + "\"]}",
             R"({"code":-32602,"message":"workingDirectories is required"})"},
            {R"({"channel":"a:/x","workingDirectories":["http://host/x"]})",
             R"({"code":-32602,"message":"the working directory must be a local file: URI"})"},
            {R"({"channel":"a:/x","workingDirectories":[")" + folder_uri(folder / "missing") +
                 "\"]}",
             R"({"code":-32602,"message":"the working directory does not exist"})"},
        }) {
        auto reply = create_session(c, b.params, std::nullopt);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"error"})), b.error) << b.params;
    }

    // Both sessions are on the root channel, under the channels asked for.
    auto listed = c.call("listSessions", "{}");
    ASSERT_TRUE(listed);
    // A set, so the order of the listing is left open. It also shows that the refused requests
    // above added no session.
    std::set<std::string> resources;
    for (const Value& item : at(*listed, {"result", "items"}).as_array()) {
        resources.insert(at(item, {"resource"}).as_string());
    }
    EXPECT_EQ(resources, (std::set<std::string>{"ahp-session:/s1", "my-scheme:///s2"}))
        << d.daemon.process().err();
}

// The root channel hears of a first session: the count as a numbered action, then the
// unnumbered sessionAdded with its summary.
void expect_first_session_announced(AhpClient& c, const std::string& resource) {
    // Call this for a client that follows the root channel, right after the daemon's first session
    // was created: the count must be exactly 1, and the next "action" read must be the count and
    // not one of another channel.
    auto count = c.next_notification("action");
    ASSERT_TRUE(count);
    EXPECT_EQ(at(*count, {"params", "action", "type"}).as_string(), "root/activeSessionsChanged");
    EXPECT_EQ(u64(at(*count, {"params", "action", "activeSessions"})), 1u);
    EXPECT_NE(u64(at(*count, {"params", "serverSeq"})), 0u);
    auto added = c.next_notification("root/sessionAdded");
    ASSERT_TRUE(added);
    EXPECT_EQ(at(*added, {"params", "summary", "resource"}).as_string(), resource);
    EXPECT_EQ(at(*added, {"params", "channel"}).as_string(), "ahp-root://");
    EXPECT_TRUE(at(*added, {"params", "serverSeq"}).is_null());
}

// The folder must be one the daemon has not been told to trust yet. For a folder that is already
// trusted no question comes, and create_session would wait for it and give no reply. Callers in
// one test therefore use a different folder name for each session.
std::filesystem::path AhpDaemon::trusted_session(AhpClient& c, const std::string& channel,
                                                 const std::string& folder_name) {
    const auto folder = scratch / folder_name;
    std::filesystem::create_directories(folder);
    auto created =
        create_session(c, create_params(channel, folder), R"("result":{"trusted":true})");
    // A null result alone does not show success, because at() also gives null for a member that is
    // missing. The absence of an error object is what tells a created session from a refused one.
    EXPECT_TRUE(created && at(*created, {"result"}).is_null() &&
                !at(*created, {"error"}).is_object())
        << (created ? text_of(*created) : "no reply");
    return folder;
}

// Both sides of a comparison go through this type and back to text, so they are written in the
// same form. A snapshot that does not parse fails the test and yields an empty state, which lets
// the test run on to its other checks.
ahp::ChatState chat_state_of(const Value& snapshot) {
    auto state = json::from_value<ahp::ChatState>(at(snapshot, {"state"}));
    EXPECT_TRUE(state) << (state ? "" : state.error().text());
    return state ? *state : ahp::ChatState{};
}

// The chat's modifiedAt in a subscribe reply: the host's clock when it last stamped the chat,
// which a folding client takes as its own.
std::string clock_of(const Value& reply) {
    return at(reply, {"result", "snapshot", "state", "modifiedAt"}).as_string();
}

TEST(AhpEndpoint, TurnsFromTheIdeReplayAndFoldIntoTheSnapshot) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "work";
    std::filesystem::create_directories(folder);
    auto created =
        create_session(c, create_params("ahp-session:/t1", folder), R"("result":{"trusted":true})");
    ASSERT_TRUE(created);
    ASSERT_EQ(text_of(at(*created, {"result"})), "null") << text_of(*created);
    expect_first_session_announced(c, "ahp-session:/t1");

    const std::string chat = "ahp-chat:/t1";
    // The subscription comes before the turn. Its snapshot is the start of the fold, its fromSeq
    // is the number the later reconnect claims to have seen, and without it the client would not
    // be sent the chat's actions.
    auto subscribed = c.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(subscribed);
    const Value snapshot = at(*subscribed, {"result", "snapshot"});
    const std::uint64_t from = u64(at(snapshot, {"fromSeq"}));
    ASSERT_NE(from, 0u) << text_of(*subscribed);

    auto dispatched = c.call(
        "dispatchAction",
        R"({"channel":")" + chat +
            R"(","clientSeq":1,"action":{"type":"chat/turnStarted","turnId":"turn-1","message":{"text":"hello there","origin":{"kind":"user"}}}})");
    ASSERT_TRUE(dispatched);
    EXPECT_EQ(text_of(at(*dispatched, {"result"})), "null");
    std::vector<Value> actions = actions_until(c, chat, "chat/turnComplete");
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(at(actions.back(), {"action", "type"}).as_string(), "chat/turnComplete");
    EXPECT_EQ(at(actions.front(), {"action", "type"}).as_string(), "chat/turnStarted");
    EXPECT_EQ(text_of(at(actions.front(), {"origin"})), R"({"clientId":"ide-1","clientSeq":1})");
    std::uint64_t last = from;
    // Starting from the snapshot's own number proves that no action already contained in the
    // snapshot is sent again. The strict comparison rules out duplicates and reordering.
    for (const Value& a : actions) {
        EXPECT_GT(u64(at(a, {"serverSeq"})), last) << text_of(a);
        last = u64(at(a, {"serverSeq"}));
    }

    // Snapshot plus every action, folded by our reducers, is what a fresh snapshot shows.
    AhpClient fresh = d.initialized(R"({"clientId":"ide-2","protocolVersions":["1.0.0"]})");
    auto now = fresh.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(now);
    // The fold starts from the old snapshot and must end at the state a newcomer receives. If the
    // daemon changed its state without sending an action for it, or sent one that the reducers
    // treat differently, the two texts would differ.
    ahp::ChatState folded = chat_state_of(snapshot);
    for (const Value& a : actions) {
        auto action = ahp::action_from_value(at(a, {"action"}));
        ASSERT_TRUE(action) << text_of(a);
        EXPECT_TRUE(ahp::reduce_chat(folded, *action, clock_of(*now))) << text_of(a);
    }
    EXPECT_EQ(json::to_text(folded),
              json::to_text(chat_state_of(at(*now, {"result", "snapshot"}))));

    // Reconnect at the number before the turn: the same actions, from the log.
    AhpClient back = d.client();
    // The second subscription names a terminal that does not exist. It is reported under "missing"
    // while the chat is replayed as usual, so one dead channel does not cost a client the others.
    auto replay = back.call("reconnect", R"({"clientId":"ide-1","lastSeenServerSeq":)" +
                                             std::to_string(from) + R"(,"subscriptions":[")" +
                                             chat + R"(","ahp-terminal:/t1/none"]})");
    ASSERT_TRUE(replay);
    const Value& r = at(*replay, {"result"});
    EXPECT_EQ(at(r, {"type"}).as_string(), "replay") << text_of(*replay);
    EXPECT_EQ(text_of(at(r, {"missing"})), R"(["ahp-terminal:/t1/none"])");
    ASSERT_EQ(at(r, {"actions"}).as_array().size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(text_of(at(r, {"actions"}).as_array()[i]), text_of(actions[i]));
    }
    // At the number now the log has nothing to add; one above it, or below the floor (any
    // number of an earlier run), gives snapshots.
    const std::uint64_t seq_now = u64(at(*now, {"result", "snapshot", "fromSeq"}));
    {
        AhpClient other = d.client();
        auto at_now = other.call("reconnect", R"({"clientId":"ide-3","lastSeenServerSeq":)" +
                                                  std::to_string(seq_now) +
                                                  R"(,"subscriptions":[")" + chat + R"("]})");
        ASSERT_TRUE(at_now);
        EXPECT_EQ(text_of(at(*at_now, {"result"})),
                  R"({"type":"replay","actions":[],"missing":[]})");
    }
    // Number 0 lies below anything this run gave out, and seq_now + 1 has not been given out yet.
    // In neither case can the log tell what the client lacks, so it gets the full state instead.
    for (const std::string& seen : {std::string("0"), std::to_string(seq_now + 1)}) {
        AhpClient other = d.client();
        auto snap = other.call("reconnect", R"({"clientId":"ide-3","lastSeenServerSeq":)" + seen +
                                                R"(,"subscriptions":[")" + chat + R"("]})");
        ASSERT_TRUE(snap);
        EXPECT_EQ(at(*snap, {"result", "type"}).as_string(), "snapshot") << seen;
        EXPECT_EQ(at(*snap, {"result", "snapshots"}).as_array().size(), 1u);
    }
    // The number must be written as an unsigned integer. 5.0 is refused for its form although its
    // value is whole, as are a negative number and a quoted one.
    for (const std::string& bad : {std::string("5.0"), std::string("-1"), std::string("\"5\"")}) {
        AhpClient other = d.client();
        auto refused =
            other.call("reconnect", R"({"clientId":"x","lastSeenServerSeq":)" + bad + "}");
        ASSERT_TRUE(refused);
        EXPECT_EQ(text_of(at(*refused, {"error"})),
                  R"({"code":-32602,"message":"lastSeenServerSeq is required"})")
            << bad;
    }
    // A session with messages stays.
    auto kept = c.call("disposeSession", R"({"channel":"ahp-session:/t1"})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(
        text_of(at(*kept, {"error"})),
        R"({"code":-32009,"message":"kavrel keeps a session that has messages or that another client uses"})");
}

TEST(AhpEndpoint, AnApprovalAnsweredFromTheIdeAndRejectionsOnTheWay) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "work";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(create_session(c, create_params("ahp-session:/a1", folder),
                               R"("result":{"trusted":true})"));
    const std::string chat = "ahp-chat:/a1";
    auto subscribed = c.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(subscribed);
    const Value snapshot = at(*subscribed, {"result", "snapshot"});
    // The reply to dispatchAction is null for accepted and refused actions alike; the outcome
    // arrives later as an "action" notification. So this helper checks just the delivery, and its
    // callers read the notifications.
    const auto dispatch = [&](std::int64_t seq, const std::string& action) {
        auto reply =
            c.call("dispatchAction", R"({"channel":")" + chat + R"(","clientSeq":)" +
                                         std::to_string(seq) + R"(,"action":)" + action + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"result"})), "null");
    };
    dispatch(
        1,
        R"({"type":"chat/turnStarted","turnId":"t1","message":{"text":"/approve echo hi","origin":{"kind":"user"}}})");
    std::vector<Value> actions = actions_until(c, chat, "chat/toolCallReady");
    ASSERT_FALSE(actions.empty());
    // The agent's question is now open, and the turn stays active until it is answered. The
    // refusals below rely on that: one needs an active turn, another needs this tool call id.
    const std::string tool = at(actions.back(), {"action", "toolCallId"}).as_string();
    ASSERT_FALSE(at(actions.back(), {"action", "options"}).is_null()) << text_of(actions.back());

    // Refused on the way, each once: numbered, with the sender's origin and the reason.
    struct Refused {
        std::string action;
        std::string reason;
    };
    const std::vector<Refused> refusals = {
        {R"({"type":"chat/turnStarted","turnId":"t2","message":{"text":"again","origin":{"kind":"user"}}})",
         "A turn is already active"},
        {R"({"type":"chat/toolCallConfirmed","turnId":"t1","toolCallId":"nope","approved":true,"confirmed":"user-action"})",
         "Unknown tool call"},
        {R"({"type":"chat/toolCallConfirmed","turnId":"t1","toolCallId":")" + tool +
             R"(","approved":true})",
         "Approved confirmations require a confirmed reason"},
        {R"({"type":"session/titleChanged","title":"x"})", "Action is not supported by this host"},
    };
    std::int64_t seq = 10;
    for (const Refused& r : refusals) {
        dispatch(++seq, r.action);
        // The refused action comes back with the type it was sent with, so that type is what to
        // wait for. Notifications of the running turn may be read before it.
        auto got = actions_until(c, chat, at(*json::parse(r.action), {"type"}).as_string());
        ASSERT_FALSE(got.empty()) << r.reason;
        EXPECT_EQ(at(got.back(), {"rejectionReason"}).as_string(), r.reason);
        EXPECT_EQ(u64(at(got.back(), {"origin", "clientSeq"})), static_cast<std::uint64_t>(seq))
            << r.reason;
        // The last entry is the refusal itself and is left out. Whatever the turn sent before it
        // is kept, because the fold at the end needs every accepted action in order.
        actions.insert(actions.end(), got.begin(), got.end() - 1);
    }
    // The earlier confirmation for the same call was refused for lacking "confirmed", and that
    // refusal did not use up the question: this complete one still settles it and the turn runs to
    // its end.
    dispatch(99, R"({"type":"chat/toolCallConfirmed","turnId":"t1","toolCallId":")" + tool +
                     R"(","approved":true,"confirmed":"user-action"})");
    std::vector<Value> rest = actions_until(c, chat, "chat/turnComplete");
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(at(rest.back(), {"action", "type"}).as_string(), "chat/turnComplete");
    actions.insert(actions.end(), rest.begin(), rest.end());

    auto now = c.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(now);
    ahp::ChatState folded = chat_state_of(snapshot);
    for (const Value& a : actions) {
        if (!at(a, {"rejectionReason"}).is_null()) continue;  // a refused action changes nothing
        auto action = ahp::action_from_value(at(a, {"action"}));
        ASSERT_TRUE(action) << text_of(a);
        EXPECT_TRUE(ahp::reduce_chat(folded, *action, clock_of(*now))) << text_of(a);
    }
    EXPECT_EQ(json::to_text(folded),
              json::to_text(chat_state_of(at(*now, {"result", "snapshot"}))));
}

TEST(AhpEndpoint, RejectedClientActions) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    AhpClient other = d.initialized(
        R"({"clientId":"ide-2","protocolVersions":["1.0.0"],"initialSubscriptions":["ahp-root://"]})");

    // Unreadable: the sender alone hears of it, with the last number given out.
    auto seq = c.call("subscribe", R"({"channel":"ahp-root://"})");
    ASSERT_TRUE(seq);
    const std::uint64_t current = u64(at(*seq, {"result", "snapshot", "fromSeq"}));
    // The number 3.5 is no integer and the action is missing, so there is nothing to echo: the
    // sender sees action null and clientSeq 0. The serverSeq stays at the last number given out,
    // so a refusal of this kind leaves no gap in the numbering.
    c.call("dispatchAction", R"({"channel":"ahp-root://","clientSeq":3.5})");
    auto invalid = c.next_notification("action");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(
        text_of(at(*invalid, {"params"})),
        R"({"channel":"ahp-root://","action":null,"serverSeq":)" + std::to_string(current) +
            R"(,"origin":{"clientId":"ide-1","clientSeq":0},"rejectionReason":"Invalid action"})");

    // A readable action on the root channel: numbered and seen by every subscriber.
    c.call(
        "dispatchAction",
        R"({"channel":"ahp-root://","clientSeq":-4,"action":{"type":"chat/isReadChanged","isRead":true}})");
    // The first action this second client receives is already number current + 1, which shows that
    // the unreadable one was not sent to it. A negative clientSeq is an integer and is returned
    // unchanged.
    auto seen = other.next_notification("action");
    ASSERT_TRUE(seen);
    const Value& params = at(*seen, {"params"});
    EXPECT_EQ(u64(at(params, {"serverSeq"})), current + 1);
    EXPECT_EQ(text_of(at(params, {"origin"})), R"({"clientId":"ide-1","clientSeq":-4})");
    EXPECT_EQ(at(params, {"rejectionReason"}).as_string(), "Unknown or unsupported channel");
    auto own = c.next_notification("action");
    ASSERT_TRUE(own);
    EXPECT_EQ(text_of(*own), text_of(*seen));
}

// The daemon's app pipe, past its handshake.
std::optional<RawSocket> app_pipe(Daemon& daemon) {
    auto discovery = daemon.discovery();
    if (!discovery) return std::nullopt;
    auto pipe = RawSocket::connect_pipe(discovery->ipc_endpoint);
    if (!pipe) return std::nullopt;
    pipe->send_all(handshake_request(daemon.token()) + "\n");
    // The reply to the handshake is read and thrown away, so that the next line a caller reads
    // belongs to its own request. Messages on the pipe are single lines, hence the newline after
    // each one sent.
    if (!pipe->read_line()) return std::nullopt;
    return pipe;
}

TEST(AhpEndpoint, ATurnFromTheIdeRunsOnTheModelItsMessageSelects) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "work";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(create_session(c, create_params("ahp-session:/m1", folder),
                               R"("result":{"trusted":true})"));
    const std::string chat = "ahp-chat:/m1";
    ASSERT_TRUE(c.call("subscribe", R"({"channel":")" + chat + R"("})"));
    const auto dispatch = [&](std::int64_t seq, const std::string& turn, const std::string& model) {
        ASSERT_TRUE(c.call("dispatchAction",
                           R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(seq) +
                               R"(,"action":{"type":"chat/turnStarted","turnId":")" + turn +
                               R"(","message":{"text":"hello","origin":{"kind":"user"},"model":)" +
                               model + "}}}"));
    };

    // The refused turn must leave the chat idle. Otherwise the next dispatch would be turned down
    // because a turn is active, and not run on mock-large.
    dispatch(1, "g1", R"({"id":"gpt-x"})");
    auto refused = actions_until(c, chat, "chat/turnStarted");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(at(refused.back(), {"rejectionReason"}).as_string(),
              "The agent does not offer this model");

    dispatch(2, "l1", R"({"id":"mock-large","config":{"effort":"high"}})");
    auto ran = actions_until(c, chat, "chat/turnComplete");
    ASSERT_FALSE(ran.empty());
    EXPECT_TRUE(at(ran.front(), {"rejectionReason"}).is_null()) << text_of(ran.front());
    EXPECT_EQ(text_of(at(ran.front(), {"action", "message", "model"})),
              R"({"id":"mock-large","config":{"effort":"high"}})")
        << "the echo keeps the selection as sent";
    // The daemon's own listing names the session's model.
    auto pipe = app_pipe(d.daemon);
    ASSERT_TRUE(pipe);
    pipe->send_all(R"({"jsonrpc":"2.0","id":3,"method":"kavrel/session/list","params":{}})" "\n");
    std::optional<std::string> line;
    // The pipe may carry other messages between the request and its answer, so lines are skipped
    // until one holds the id. The loop also ends when no more lines come, and then the assertion
    // after it fails.
    while ((line = pipe->read_line()) && line->find(R"("id":3)") == std::string::npos) {
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("model":"mock-large")"), std::string::npos) << *line;
    auto listed = c.call("listSessions", "{}");
    ASSERT_TRUE(listed);
    const Value& items = at(*listed, {"result", "items"});
    ASSERT_TRUE(items.is_array() && items.as_array().size() == 1u) << text_of(*listed);
    EXPECT_EQ(u64(at(items.as_array()[0], {"status"})), 1u) << "idle again";
}

TEST(AhpEndpoint, ASessionCreatedOverTheAppPipeAppearsOnTheRootChannel) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    auto pipe = app_pipe(d.daemon);
    ASSERT_TRUE(pipe);
    const auto work = d.scratch / "app";
    std::filesystem::create_directories(work);
    std::string cwd;
    json::write_string(cwd, work.string());
    // The app supplies its own session id here, and the endpoint builds the channel from it:
    // "app-1" becomes ahp-session:/app-1. The IDE client did not ask for this session and hears of
    // it through its root subscription.
    pipe->send_all(R"({"jsonrpc":"2.0","id":2,"method":"kavrel/session/create","params":{"cwd":)" +
                   cwd +
                   R"(,"session_id":"app-1"}})"
                   "\n");
    expect_first_session_announced(c, "ahp-session:/app-1");
    // Nobody used it yet, so the IDE may dispose of it.
    auto disposed = c.call("disposeSession", R"({"channel":"ahp-session:/app-1"})");
    ASSERT_TRUE(disposed);
    EXPECT_EQ(text_of(*disposed), R"({"jsonrpc":"2.0","id":2,"result":null})");
}

TEST(AhpEndpoint, TheDaemonStopsWithSessionsFollowedAndClientsConnected) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto work = d.trusted_session(c, "ahp-session:/q1", "w");
    ASSERT_TRUE(c.call("subscribe", R"({"channel":"ahp-chat:/q1"})"));
    // With a session followed and a client subscribed, SIGTERM must still lead to exit code 0. The
    // exit is awaited before the client reads, so the missing message is due to the closed
    // connection.
    d.daemon.process().send_signal(SIGTERM);
    EXPECT_EQ(d.daemon.process().wait_exit(), 0) << d.daemon.process().err();
    EXPECT_FALSE(c.next_message());  // the connection ends with the daemon
}

// Binary mode keeps the bytes as given, and the file is closed when the statement ends, so a
// request sent right after it finds the whole content.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AhpEndpoint, LocalResourcesStayInsideTheRootsAndReadOnlyRegularFiles) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto work = d.scratch / "work";
    const auto outside = d.scratch / "outside";
    std::filesystem::create_directories(work / "sub");
    std::filesystem::create_directories(outside);
    auto created =
        create_session(c, create_params("ahp-session:/r1", work), R"("result":{"trusted":true})");
    ASSERT_TRUE(created);
    ASSERT_EQ(text_of(at(*created, {"result"})), "null") << text_of(*created);
    write_file(work / "a.txt", "hello");
    write_file(work / "empty", "");
    // The byte 0xff cannot occur in UTF-8, so this file has to come back as base64. Its eight
    // one-bits split into 111111 and 11 padded to 110000, which are "/" and "w", and "==" fills
    // the group.
    write_file(work / "bin", "\xff");
    // The two sizes sit on either side of the limit of 8 MiB: 8388608 bytes are still read, and
    // 8388609 are refused.
    write_file(work / "exact", std::string(8388608, 'x'));
    write_file(work / "big", std::string(8388609, 'x'));
    write_file(outside / "secret", "no");
    // A read-only open of a FIFO normally blocks until somebody opens it for writing, and nobody
    // does here. The daemon has to find out what kind of file it is before it starts to read.
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(outside / "secret", work / "escape");
    std::filesystem::create_symlink(outside, work / "away");
    const auto uri = [](const std::filesystem::path& p) { return folder_uri(p); };
    // A missing file outside the roots gets the same text as an existing one, so the answer does
    // not tell a client what exists out there. Inside a root the client does learn that a file is
    // missing.
    const std::string read_refusal =
        R"({"code":-32009,"message":"Only files inside a trusted folder or the working directory of a session can be read"})";
    struct Case {
        std::string params;
        std::string reply;  // the result, or the error
        const char* why;
    };
    const std::vector<Case> reads = {
        {R"({"uri":")" + uri(work / "a.txt") + R"("})", R"({"data":"hello","encoding":"utf-8"})",
         "text"},
        {R"({"uri":")" + uri(work / "a.txt") + R"(","encoding":"base64"})",
         R"({"data":"aGVsbG8=","encoding":"base64"})", "base64 asked for"},
        {R"({"uri":")" + uri(work / "bin") + R"("})", R"({"data":"/w==","encoding":"base64"})",
         "not UTF-8"},
        {R"({"uri":")" + uri(work / "empty") + R"("})", R"({"data":"","encoding":"utf-8"})",
         "empty"},
        {R"({"uri":")" + uri(work / "fifo") + R"("})",
         R"({"code":-32008,"message":"Not a file: )" + (work / "fifo").string() + R"("})",
         "a FIFO is no file and must not hang the daemon"},
        {R"({"uri":")" + uri(work / "sub") + R"("})",
         R"({"code":-32008,"message":"Not a file: )" + (work / "sub").string() + R"("})",
         "a folder"},
        {R"({"uri":")" + uri(work / "big") + R"("})",
         R"({"code":-32602,"message":"The file is larger than 8388608 bytes"})", "one byte over"},
        {R"({"uri":")" + uri(work / "missing") + R"("})",
         R"({"code":-32008,"message":")" + (work / "missing").string() +
             R"(: No such file or directory"})",
         "missing inside a root"},
        {R"({"uri":")" + uri(outside / "missing") + R"("})", read_refusal, "missing outside"},
        {R"({"uri":")" + uri(outside / "secret") + R"("})", read_refusal, "outside every root"},
        {R"({"uri":")" + uri(work / "escape") + R"("})", read_refusal, "a link out of the root"},
        {R"({"uri":")" + uri(work / "away" / "secret") + R"("})", read_refusal,
         "a linked folder out of the root"},
        {R"({"uri":")" + uri(work) + R"(/a.txt%00.png"})",
         R"({"code":-32602,"message":"uri must be a local file: URI"})", "a NUL byte is refused"},
        {R"({"uri":"kavrel-content:/r1/none"})",
         R"({"code":-32008,"message":"The content is not kept any more"})", "no kept content"},
        {R"({})", R"({"code":-32602,"message":"uri is required"})", "no uri"},
    };
    for (const Case& k : reads) {
        auto reply = c.call("resourceRead", k.params);
        ASSERT_TRUE(reply) << k.why;
        const Value& result = at(*reply, {"result"});
        // The table holds either a result or an error in one column. A null result means here that
        // the request failed, as a successful read gives an object.
        EXPECT_EQ(result.is_null() ? text_of(at(*reply, {"error"})) : text_of(result), k.reply)
            << k.why;
    }
    // This read stands apart from the table because its expected text would be 8 MiB long; the
    // size of the data is enough to show that nothing was cut off.
    auto exact = c.call("resourceRead", R"({"uri":")" + uri(work / "exact") + R"("})");
    ASSERT_TRUE(exact);
    EXPECT_EQ(at(*exact, {"result", "data"}).as_string().size(), 8388608u);

    auto listed = c.call("resourceList", R"({"uri":")" + uri(work) + R"("})");
    ASSERT_TRUE(listed);
    // The entries come sorted by name. A link is listed as a link, wherever it points, and the
    // FIFO counts as "file" here although reading it is refused.
    EXPECT_EQ(text_of(at(*listed, {"result", "entries"})),
              R"([{"name":"a.txt","type":"file"},{"name":"away","type":"symlink"},)"
              R"({"name":"big","type":"file"},{"name":"bin","type":"file"},)"
              R"({"name":"empty","type":"file"},{"name":"escape","type":"symlink"},)"
              R"({"name":"exact","type":"file"},{"name":"fifo","type":"file"},)"
              R"({"name":"sub","type":"directory"}])");
    // With followSymlinks false the link itself is described and its target does not matter, so
    // "escape" resolves even though its target outside the roots cannot be read.
    auto link = c.call("resourceResolve",
                       R"({"uri":")" + uri(work / "escape") + R"(","followSymlinks":false})");
    ASSERT_TRUE(link);
    EXPECT_EQ(at(*link, {"result", "type"}).as_string(), "symlink") << text_of(*link);
    auto followed = c.call("resourceResolve", R"({"uri":")" + uri(work / "sub") + R"("})");
    ASSERT_TRUE(followed);
    // The answer names the folder with links resolved. The scratch folder itself may be reached
    // through a link, so the expected path has to go through canonical() as well.
    EXPECT_EQ(
        text_of(at(*followed, {"result"})),
        R"({"uri":")" + uri(std::filesystem::canonical(work / "sub")) + R"(","type":"directory"})");
}

TEST(AhpEndpoint, CompletionsTurnsConfigAndDisposal) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto work = d.trusted_session(c, "ahp-session:/c1", "w");
    struct Case {
        std::string method;
        std::string params;
        std::string reply;
    };
    const std::string chat = "ahp-chat:/c1";
    // "/CON" with the cursor at 4 matches /context regardless of case and replaces the range 0 to
    // 4. In "/co x" the cursor is past the command word, so nothing is offered. Offset 2 in a text
    // of length 1 is an error when the kind is userMessage, while without a kind offset 9 just
    // gives an empty list. An offset written as 1.0 counts as missing.
    const std::vector<Case> cases = {
        {"completions",
         R"({"channel":")" + chat + R"(","text":"/CON","offset":4,"kind":"userMessage"})",
         R"({"items":[{"insertText":"/context ","rangeStart":0,"rangeEnd":4,"attachment":{"type":"simple","label":"/context"}}]})"},
        {"completions",
         R"({"channel":")" + chat + R"(","text":"/co x","offset":5,"kind":"userMessage"})",
         R"({"items":[]})"},
        {"completions",
         R"({"channel":")" + chat + R"(","text":"/","offset":2,"kind":"userMessage"})",
         R"({"code":-32602,"message":"offset is past the end of text"})"},
        {"completions", R"({"channel":")" + chat + R"(","text":"/","offset":9})",
         R"({"items":[]})"},
        {"completions", R"({"channel":")" + chat + R"(","text":"/","offset":1.0})",
         R"({"code":-32602,"message":"offset is required"})"},
        {"completions", R"({"channel":"ahp-chat:/none","text":"/","offset":1})",
         R"({"code":-32001,"message":"Unknown channel ahp-chat:/none"})"},
        {"fetchTurns", R"({"channel":")" + chat + R"(","cursor":null})", "{}"},
        {"fetchTurns", R"({"channel":")" + chat + R"(","cursor":"x"})",
         R"({"code":-32602,"message":"Unrecognized fetchTurns cursor"})"},
        {"fetchTurns", R"({"channel":"ahp-session:/c1"})",
         R"({"code":-32001,"message":"Unknown chat ahp-session:/c1"})"},
        {"disposeSession", R"({"channel":")" + chat + R"("})",
         R"({"code":-32001,"message":"Unknown session ahp-chat:/c1"})"},
        {"setClientManagedSettingsPermissions", "{}", "null"},
        {"nope", "{}", R"({"code":-32601,"message":"Method not found: nope"})"},
    };
    for (const Case& k : cases) {
        auto reply = c.call(k.method, k.params);
        ASSERT_TRUE(reply) << k.params;
        // The error member is looked up directly, because null is a proper result here:
        // setClientManagedSettingsPermissions succeeds with it, and testing the result for null
        // would mistake it for a failure.
        const Value* error = reply->as_object().find("error");
        EXPECT_EQ(error ? text_of(*error) : text_of(at(*reply, {"result"})), k.reply) << k.params;
    }
    // The unknown member is left out of the resolved values without an error. Of the key that is
    // given twice, with "Auto" and then "auto", the result holds "auto" once.
    auto config = c.call(
        "resolveSessionConfig",
        R"({"config":{"kavrel.permissionMode":"Auto","other":1,"kavrel.permissionMode":"auto"}})");
    ASSERT_TRUE(config);
    EXPECT_EQ(text_of(at(*config, {"result", "values"})), R"({"kavrel.permissionMode":"auto"})");

    // A fresh session goes; the root channel hears of it.
    auto disposed = c.call("disposeSession", R"({"channel":"ahp-session:/c1"})");
    ASSERT_TRUE(disposed);
    EXPECT_EQ(text_of(at(*disposed, {"result"})), "null") << text_of(*disposed);
    auto removed = c.next_notification("root/sessionRemoved");
    ASSERT_TRUE(removed);
    EXPECT_EQ(text_of(at(*removed, {"params"})),
              R"({"channel":"ahp-root://","session":"ahp-session:/c1"})");
    auto listed = c.call("listSessions", "{}");
    ASSERT_TRUE(listed);
    EXPECT_EQ(text_of(at(*listed, {"result"})), R"({"items":[]})");
}

// A client's chat reducer whose clock reads as the host's did when it sent `snapshot` (a turn's
// start and end stamp the chat's modifiedAt with the reader's own time).
auto chat_reducer(const Value& snapshot) {
    // The time is copied into the closure, so the reducer stays valid after the snapshot is gone.
    // Callers pass the later snapshot, whose time the folded state has to end with, and not the
    // one the fold starts from.
    std::string now = at(snapshot, {"state", "modifiedAt"}).as_string();
    return [now](ahp::ChatState& chat, const ahp::StateAction& action) {
        return ahp::reduce_chat(chat, action, now);
    };
}

// The state of a snapshot with every action of its channel numbered above its fromSeq and up
// to `upto` applied by our reducers; refused client actions change nothing.
template <class State, class Reduce>
State folded(const Value& snapshot, const std::vector<Value>& actions, std::uint64_t upto,
             Reduce reduce) {
    auto state = json::from_value<State>(at(snapshot, {"state"}));
    EXPECT_TRUE(state) << text_of(snapshot);
    // The test has already failed at this point; returning an empty state avoids reading a value
    // that is not there.
    if (!state) return State{};
    const std::string& channel = at(snapshot, {"resource"}).as_string();
    const std::uint64_t from = u64(at(snapshot, {"fromSeq"}));
    for (const Value& a : actions) {
        const std::uint64_t seq = u64(at(a, {"serverSeq"}));
        // Each action must be applied exactly once. With fromSeq 10 and upto 14, numbers 11 to 14
        // are applied: 10 and below are already in the snapshot, and 15 is not yet in the state
        // being compared with. The list may mix channels, so those of others are skipped.
        if (at(a, {"channel"}).as_string() != channel || seq <= from || seq > upto) continue;
        if (!at(a, {"rejectionReason"}).is_null()) continue;
        auto action = ahp::action_from_value(at(a, {"action"}));
        EXPECT_TRUE(action) << text_of(a);
        if (action) {
            EXPECT_TRUE(reduce(*state, *action)) << text_of(a);
        }
    }
    return *state;
}

// One IDE client driving a whole turn on a session of its own, and what it saw.
struct WholeTurnRun {
    // The run borrows the daemon and the client, so both must outlive it.
    AhpDaemon& d;
    AhpClient& c;
    // `id` has to stay declared above the three names built from it, since members are initialised
    // in the order of declaration. The id "sh" gives ahp-session:/sh, ahp-chat:/sh and turn-sh.
    std::string id;
    std::string session = "ahp-session:/" + id;
    std::string chat = "ahp-chat:/" + id;
    std::string turn = "turn-" + id;
    std::vector<Value> actions;  // every "action" params received, in order
    std::int64_t client_seq = 0;

    // The counter goes up with each dispatch, so the actions of one run have distinct client
    // numbers. Notifications that arrive before the reply are not put into `actions` here.
    void dispatch(const std::string& action) {
        auto reply = c.call("dispatchAction", R"({"channel":")" + chat + R"(","clientSeq":)" +
                                                  std::to_string(++client_seq) + R"(,"action":)" +
                                                  action + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"result"})), "null") << text_of(*reply);
    }
    // Subscribing again to a channel gives a fresh snapshot, which is how the tests look at the
    // current state. Messages read while waiting for the reply end up in c.seen, and the caller
    // must collect them if it needs them.
    Value snapshot(const std::string& channel) {
        auto reply = c.call("subscribe", R"({"channel":")" + channel + R"("})");
        EXPECT_TRUE(reply);
        return reply ? at(*reply, {"result", "snapshot"}) : Value();
    }
    // Searches the JSON text of each action, so a fragment may be a type, a member with its quotes
    // or a piece of the answer. Text split over two actions is not found.
    bool seen(std::string_view fragment) const {
        return std::any_of(actions.begin(), actions.end(), [&](const Value& a) {
            return text_of(a).find(fragment) != std::string::npos;
        });
    }
    // The pointer goes into `actions`, so it is invalid after the next push_back. It is null when
    // no action has the type.
    const Value* last_of(std::string_view type) const {
        for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
            if (at(*it, {"action", "type"}).as_string() == type) return &*it;
        }
        return nullptr;
    }
};

// What the IDE or the app does once an action of type `after` has arrived; a toolCallReady
// counts only when it asks for a confirmation.
struct TurnStep {
    std::string after;
    std::function<void(WholeTurnRun&, const Value& action)> act;
};

// One row of the whole-turn test. A step runs once, at the first action that fits its `after`, and
// a step that never ran fails the test. `shows` is looked up when the turn is over, and `check`
// may be null when there is nothing further to look at.
struct WholeTurn {
    std::string id;
    std::string prompt;
    std::vector<TurnStep> steps;
    std::vector<std::string> shows;  // texts the turn's actions must show on the way
    std::function<void(WholeTurnRun&)> check;
    const char* why;
};

// An approval has to carry a "confirmed" reason, as the host refuses one without it. A rejection
// is accepted without such a reason.
void answer_from_ide(WholeTurnRun& run, const Value& ready, bool approved) {
    run.dispatch(
        R"({"type":"chat/toolCallConfirmed","turnId":")" + run.turn + R"(","toolCallId":")" +
        at(ready, {"action", "toolCallId"}).as_string() +
        (approved ? R"(","approved":true,"confirmed":"user-action"})" : R"(","approved":false})"));
}

TEST(AhpEndpoint, WholeTurnsFoldIntoTheSnapshotTakenAfterwards) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    // The turns run one after another on one daemon and one client, each in its own session and in
    // a folder named after its id, so the ids must differ. A prompt's first word selects what the
    // mock engine does.
    const std::vector<WholeTurn> turns = {
        {"sh",
         "/approve echo hi",
         {{"chat/toolCallReady",
           [](WholeTurnRun& run, const Value& ready) { answer_from_ide(run, ready, true); }}},
         {R"("kind":"reasoning")", R"("toolName":"bash")", "chat/toolCallComplete"},
         [](WholeTurnRun& run) {
             // The shell command ran in a terminal of its own, which holds its output.
             const Value* done = run.last_of("chat/toolCallComplete");
             ASSERT_TRUE(done);
             const Value& part = at(*done, {"action", "result", "content"}).as_array().at(0);
             EXPECT_EQ(at(part, {"type"}).as_string(), "terminal") << text_of(*done);
             const std::string terminal = at(part, {"resource"}).as_string();
             // The terminal's channel can be worked out from the session id and the tool call id.
             // The client has not seen that channel before and can still subscribe to it after the
             // command has exited.
             EXPECT_EQ(terminal, ahp::terminal_channel_uri(
                                     run.id, at(*done, {"action", "toolCallId"}).as_string()));
             const Value snapshot = run.snapshot(terminal);
             const std::string state = text_of(at(snapshot, {"state"}));
             EXPECT_NE(state.find("$ echo hi"), std::string::npos) << state;
             EXPECT_EQ(at(snapshot, {"state", "lifecycle", "status"}).as_string(), "exited")
                 << state;
         },
         "thinking, a shell tool approved from the IDE and its terminal"},
        {"wf",
         "/tools-mid build",
         // The mock's codemode question carries no options in its payload, so the IDE can
         // only turn it down.
         {{"chat/toolCallReady",
           [](WholeTurnRun& run, const Value& ready) { answer_from_ide(run, ready, false); }}},
         {R"("toolName":"workflow")", R"("toolName":"codemode")", "chat/toolCallComplete",
          "Rejected codemode for build (reject)."},
         nullptr,
         "a tool that needs no question, then one turned down from the IDE"},
        {"ed",
         "/edit notes.txt",
         {},
         {R"("toolName":"edit")", "chat/toolCallComplete", "Edited notes.txt."},
         nullptr,
         "a file edit"},
        {"st",
         "/await-steer go",
         {{"chat/responsePart",
           [](WholeTurnRun& run, const Value&) {
               run.dispatch(
                   R"({"type":"chat/pendingMessageSet","kind":"steering","id":"steer-1","message":{"text":"turn left","origin":{"kind":"user"}}})");
           }}},
         {"chat/pendingMessageSet", "chat/pendingMessageRemoved", "[steered: turn left]"},
         [](WholeTurnRun& run) {
             const std::string all = text_of(run.snapshot(run.chat));
             EXPECT_NE(all.find("[steered: turn left]"), std::string::npos) << all;
         },
         "steering from the IDE while the turn runs"},
        {"bt",
         "/slow aside",
         {{"chat/responsePart",
           [](WholeTurnRun& run, const Value&) {
               // The step runs inside the loop that reads the turn's notifications. It waits for
               // the reply on the pipe before going on, while the IDE's notifications of the
               // running turn wait on the other connection.
               auto pipe = app_pipe(run.d.daemon);
               ASSERT_TRUE(pipe);
               pipe->send_all(
                   R"({"jsonrpc":"2.0","id":2,"method":"kavrel/session/btw","params":{"session_id":")" +
                   run.id +
                   R"(","btw_id":"btw-1","text":"what time is it","history":[]}})"
                   "\n");
               auto reply = pipe->read_line();
               ASSERT_TRUE(reply);
               EXPECT_NE(reply->find(R"("result")"), std::string::npos) << *reply;
           }}},
         {"step 4: aside"},
         nullptr,
         "a side question over the app pipe while the turn runs"},
    };
    for (const WholeTurn& t : turns) {
        SCOPED_TRACE(t.why);
        WholeTurnRun run{d, c, t.id};
        d.trusted_session(c, run.session, t.id);
        // Both snapshots come before the turn starts: they are the bases of the two folds below,
        // and they subscribe the client to both channels.
        const Value chat_at_start = run.snapshot(run.chat);
        const Value session_at_start = run.snapshot(run.session);
        std::string start =
            R"({"type":"chat/turnStarted","turnId":")" + run.turn + R"(","message":{"text":)";
        // The prompt goes through the JSON writer to be quoted and escaped, so a row of the table
        // may hold any text.
        json::write_string(start, t.prompt);
        run.dispatch(start + R"(,"origin":{"kind":"user"}}})");
        std::vector<bool> done(t.steps.size(), false);
        for (;;) {
            auto n = c.next_notification("action");
            if (!n) {
                // If the daemon falls silent, the actions received so far are printed, cut to 300
                // characters each, before the assertion ends the test. They show how far the turn
                // came.
                for (const Value& a : run.actions) ADD_FAILURE() << text_of(a).substr(0, 300);
            }
            ASSERT_TRUE(n) << d.daemon.process().err();
            const Value params = at(*n, {"params"});
            run.actions.push_back(params);
            const std::string type = at(params, {"action", "type"}).as_string();
            if (at(params, {"channel"}).as_string() == run.chat && type == "chat/turnComplete") {
                break;
            }
            for (std::size_t i = 0; i < t.steps.size(); ++i) {
                // The flag is set before the step acts and keeps it from running again: a turn can
                // send several responsePart actions, but the steering message must go out once.
                if (done[i] || t.steps[i].after != type) continue;
                // A toolCallReady without options asks for nothing, so there is nothing to answer.
                // The step stays open for a later one that does ask.
                if (type == "chat/toolCallReady" && at(params, {"action", "options"}).is_null()) {
                    continue;
                }
                done[i] = true;
                t.steps[i].act(run, params);
            }
        }
        for (std::size_t i = 0; i < done.size(); ++i) EXPECT_TRUE(done[i]) << t.steps[i].after;
        for (const std::string& type : t.shows) EXPECT_TRUE(run.seen(type)) << type;

        // The fresh snapshots come after every action numbered up to their fromSeq.
        const Value chat_now = run.snapshot(run.chat);
        const Value session_now = run.snapshot(run.session);
        // Waiting for the two subscribe replies may have read past actions that are numbered below
        // the new snapshots. Without adding them, the fold would miss changes that the snapshots
        // already contain.
        for (const Value& m : c.seen) {
            if (AhpClient::method_of(m) == "action") run.actions.push_back(at(m, {"params"}));
        }
        c.seen.clear();
        std::uint64_t last = 0;
        // The list mixes the root, session and chat channels, and the numbers must still rise from
        // one action to the next: the channels share a single counter.
        for (const Value& a : run.actions) {
            EXPECT_GT(u64(at(a, {"serverSeq"})), last) << text_of(a);
            last = u64(at(a, {"serverSeq"}));
        }
        // The left side went through the typed state and the right side is the daemon's raw text.
        // Equality therefore also shows that the types lose no member on the way. The bound is the
        // chat's own fromSeq, since the session's snapshot was taken later.
        EXPECT_EQ(json::to_text(folded<ahp::ChatState>(chat_at_start, run.actions, u64(at(chat_now, {"fromSeq"})),
                                       chat_reducer(chat_now))),
                  text_of(at(chat_now, {"state"})));
        EXPECT_EQ(json::to_text(folded<ahp::SessionState>(session_at_start, run.actions,
                                       u64(at(session_now, {"fromSeq"})), &ahp::reduce_session)),
                  text_of(at(session_now, {"state"})));
        if (t.check) t.check(run);
    }
}

// Reads until the reply to a subscribe of `channel` and gives its snapshot; the actions read
// on the way join `actions`.
Value resubscribed(AhpClient& c, const std::string& channel, std::vector<Value>& actions) {
    auto reply = c.call("subscribe", R"({"channel":")" + channel + R"("})");
    EXPECT_TRUE(reply);
    // Actions of other channels join the list too, and folded() sorts them out by channel.
    // Clearing `seen` afterwards keeps the next call from adding the same actions again.
    for (const Value& m : c.seen) {
        if (AhpClient::method_of(m) == "action") actions.push_back(at(m, {"params"}));
    }
    c.seen.clear();
    return reply ? at(*reply, {"result", "snapshot"}) : Value();
}

// Another IDE client, subscribed to the channel, and the snapshot it got.
std::pair<AhpClient, Value> watching(AhpDaemon& d, const std::string& client_id,
                                     const std::string& channel) {
    // This client does not follow the root channel, so the next "action" it reads comes from the
    // channel it watches. Tests that read a single notification and compare it count on that.
    AhpClient c =
        d.initialized(R"({"clientId":")" + client_id + R"(","protocolVersions":["1.0.0"]})");
    std::vector<Value> ignored;
    Value snapshot = resubscribed(c, channel, ignored);
    EXPECT_NE(u64(at(snapshot, {"fromSeq"})), 0u);
    return {std::move(c), std::move(snapshot)};
}

// The reconnect of a new connection that saw up to `seen` and wants `channel`.
std::optional<Value> reconnect(AhpClient& c, const std::string& client_id, std::uint64_t seen,
                               const std::string& channel) {
    // Meant for a connection fresh from client(), on which nothing was sent. With `seen` 0 the
    // client states that it knows nothing.
    return c.call("reconnect", R"({"clientId":")" + client_id + R"(","lastSeenServerSeq":)" +
                                   std::to_string(seen) + R"(,"subscriptions":[")" + channel +
                                   R"("]})");
}

TEST(AhpEndpoint, AClientThatFallsBehindIsBroughtBackToTheState) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    d.trusted_session(c, "ahp-session:/lg", "lg");
    const std::string chat = "ahp-chat:/lg";
    // This one subscribes and then reads nothing while the turns below run.
    auto [slow, slow_start] = watching(d, "ide-slow", chat);
    const std::uint64_t slow_seen = u64(at(slow_start, {"fromSeq"}));
    std::vector<Value> ignored;
    std::vector<Value> driven;
    (void)resubscribed(c, chat, driven);

    // Turns of large prompts until the replay log (16 MiB of notifications) has let go of
    // everything after the slow client's last number.
    const std::string big(1536 * 1024, 'x');
    // Asks, over a new connection each time, how a client with that last number would be served.
    // An empty string means no reply, which ends the loop below and then fails its assertion.
    const auto replay_form = [&](std::uint64_t seen) {
        AhpClient probe = d.client();
        auto r = reconnect(probe, "ide-probe", seen, chat);
        return r ? at(*r, {"result", "type"}).as_string() : std::string();
    };
    int turns = 0;
    while (turns < 30 && replay_form(slow_seen) == "replay") {
        ++turns;
        auto reply = c.call("dispatchAction",
                            R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(turns) +
                                R"(,"action":{"type":"chat/turnStarted","turnId":"big-)" +
                                std::to_string(turns) + R"(","message":{"text":")" + big +
                                R"(","origin":{"kind":"user"}}}})");
        ASSERT_TRUE(reply);
        ASSERT_EQ(text_of(at(*reply, {"result"})), "null") << text_of(*reply).substr(0, 300);
        // The turn must be over before the next one starts, since the host refuses a second one
        // while the first is active.
        ASSERT_FALSE(actions_until(c, chat, "chat/turnComplete").empty());
    }
    ASSERT_EQ(replay_form(slow_seen), "snapshot") << turns << " turns";
    EXPECT_GT(turns, 1);
    const Value chat_now = resubscribed(c, chat, ignored);

    // The slow client's own queue held every action: in order, none lost, and folded they
    // are the state now.
    std::vector<Value> slow_actions;
    // Counting completed turns tells when the backlog has been read in full. A lost notification
    // ends the loop through the assertion, or shows up later as a fold that does not match.
    for (int complete = 0; complete < turns;) {
        auto n = slow.next_notification("action");
        ASSERT_TRUE(n) << complete << " of " << turns;
        slow_actions.push_back(at(*n, {"params"}));
        if (at(slow_actions.back(), {"action", "type"}).as_string() == "chat/turnComplete") {
            ++complete;
        }
    }
    std::uint64_t last = slow_seen;
    for (const Value& a : slow_actions) {
        EXPECT_GT(u64(at(a, {"serverSeq"})), last);
        last = u64(at(a, {"serverSeq"}));
    }
    EXPECT_EQ(json::to_text(folded<ahp::ChatState>(slow_start, slow_actions, u64(at(chat_now, {"fromSeq"})),
                                   chat_reducer(chat_now))),
              text_of(at(chat_now, {"state"})));

    // The floor is the highest number the log no longer covers: a reconnect there replays
    // exactly what the slow client received after it; one below gets a snapshot.
    std::uint64_t low = slow_seen, high = u64(at(chat_now, {"fromSeq"}));
    ASSERT_EQ(replay_form(high), "replay");
    // A binary search that keeps two facts true: `low` gets a snapshot and `high` gets a replay.
    // With 100 and 108 it asks for 104 and moves one end there, until the two are neighbours and
    // `high` is the lowest number still replayed. No turn may run meanwhile, or the log would move
    // on under the search.
    while (high - low > 1) {
        const std::uint64_t mid = low + (high - low) / 2;
        (replay_form(mid) == "replay" ? high : low) = mid;
    }
    const std::uint64_t floor = high;
    {
        AhpClient probe = d.client();
        auto r = reconnect(probe, "ide-probe", floor, chat);
        ASSERT_TRUE(r);
        ASSERT_EQ(at(*r, {"result", "type"}).as_string(), "replay");
        std::vector<std::string> expected;
        for (const Value& a : slow_actions) {
            if (u64(at(a, {"serverSeq"})) > floor) expected.push_back(text_of(a));
        }
        std::vector<std::string> replayed;
        for (const Value& a : at(*r, {"result", "actions"}).as_array()) {
            replayed.push_back(text_of(a));
        }
        EXPECT_FALSE(replayed.empty());
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both lists on a
        // failure, and these notifications are megabytes long.
        EXPECT_TRUE(replayed == expected)
            << replayed.size() << " replayed, " << expected.size() << " expected above " << floor;
    }
    EXPECT_EQ(replay_form(floor - 1), "snapshot");

    // One that dropped its connection instead comes back to a snapshot of the state now.
    AhpClient back = d.client();
    auto again = reconnect(back, "ide-slow", slow_seen, chat);
    ASSERT_TRUE(again);
    const Value& snapshots = at(*again, {"result", "snapshots"});
    ASSERT_EQ(snapshots.as_array().size(), 1u) << text_of(*again).substr(0, 300);
    EXPECT_EQ(text_of(at(snapshots.as_array()[0], {"state"})), text_of(at(chat_now, {"state"})));
}

TEST(AhpEndpoint, EventsThatOutrunTheEndpointResynchroniseTheSession) {
    AhpDaemon d;
    AhpClient root_only = d.initialized();
    d.trusted_session(root_only, "ahp-session:/rs", "rs");
    const std::string chat = "ahp-chat:/rs";
    auto [watcher, watched_snapshot] = watching(d, "ide-w", chat);
    const std::uint64_t watched = u64(at(watched_snapshot, {"fromSeq"}));

    // One step of the mock's echo (the answer streamed, then committed) weighs more than the
    // session bus holds for a receiver, so the endpoint's receiver lags.
    auto pipe = app_pipe(d.daemon);
    ASSERT_TRUE(pipe);
    // The prompt goes over the app pipe because 6 MiB is more than the WebSocket takes in one
    // message, where it would just end the connection.
    pipe->send_all(
        R"({"jsonrpc":"2.0","id":2,"method":"kavrel/session/prompt","params":{"session_id":"rs","text":")" +
        std::string(6 * 1024 * 1024, 'y') + "\"}}\n");
    // Reads until the connection is closed; the close code and reason are available after that.
    // Code 1012 tells a client that the service restarts, so it should connect again.
    while (watcher.next_message()) {
    }
    EXPECT_EQ(watcher.closed_code(), 1012) << d.daemon.process().err();
    EXPECT_EQ(watcher.closed_reason(), "state resynchronised");
    // A client of other channels only keeps its connection.
    EXPECT_TRUE(root_only.call("ping", "null"));

    // Reconnecting with the last number seen gives a snapshot; it and the actions after it
    // fold into the state once the turn is over.
    AhpClient back = d.client();
    auto again = reconnect(back, "ide-w", watched, chat);
    ASSERT_TRUE(again);
    ASSERT_EQ(at(*again, {"result", "type"}).as_string(), "snapshot")
        << text_of(*again).substr(0, 300);
    const Value start = at(*again, {"result", "snapshots"}).as_array().at(0);
    std::vector<Value> actions;
    Value now = resubscribed(back, chat, actions);
    // The turn may still be running when the client is back. This waits for it in at most 200
    // rounds of 50 ms, about 10 seconds, and each round adds the actions it read to the list the
    // fold needs.
    for (int i = 0; i < 200 && !at(now, {"state", "activeTurn"}).is_null(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = resubscribed(back, chat, actions);
    }
    ASSERT_TRUE(at(now, {"state", "activeTurn"}).is_null());
    EXPECT_EQ(json::to_text(folded<ahp::ChatState>(start, actions, u64(at(now, {"fromSeq"})), chat_reducer(now))),
              text_of(at(now, {"state"})));
    EXPECT_NE(text_of(at(now, {"state"})).find("mock-echo: yyy"), std::string::npos);
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(log.find("ahp: session events lagged; resynchronising"), std::string::npos);
    EXPECT_NE(log.find("ahp: session resynchronised"), std::string::npos);
}

// Actions read on the way are thrown away. A test that waits for a particular action must read it
// before calling this again, as the active-client test does with the removal.
std::string active_clients_of(AhpClient& watcher, const std::string& session) {
    std::vector<Value> ignored;
    return text_of(at(resubscribed(watcher, session, ignored), {"state", "activeClients"}));
}

TEST(AhpEndpoint, AnActiveClientGoesWithTheLastConnectionOfItsId) {
    AhpDaemon d;
    // Held in an optional so that the connection can be closed and destroyed in the middle of the
    // test, while the others stay open.
    std::optional<AhpClient> first = d.initialized();
    const auto folder = d.scratch / "ac";
    std::filesystem::create_directories(folder);
    std::string params = create_params("ahp-session:/ac", folder);
    // Takes off the closing brace so that an activeClient member can be added; the text appended
    // below brings its own brace.
    params.pop_back();
    auto created = create_session(
        *first, params + R"(,"activeClient":{"clientId":"ide-1","displayName":"IDE one"}})",
        R"("result":{"trusted":true})");
    ASSERT_TRUE(created);
    ASSERT_EQ(text_of(at(*created, {"result"})), "null") << text_of(*created);
    // An entry for another client is ignored; the session is still created.
    std::string other_params = create_params("ahp-session:/ac2", folder);
    other_params.pop_back();
    // The sender is ide-1 but the entry names ide-9, so the entry is dropped and the session is
    // created with an empty list. No trust question is expected, because the folder was accepted
    // with the first session.
    auto other = create_session(*first, other_params + R"(,"activeClient":{"clientId":"ide-9"}})",
                                std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(text_of(at(*other, {"result"})), "null") << text_of(*other);

    const std::string session = "ahp-session:/ac";
    auto [watcher, start] = watching(d, "ide-w", session);
    const std::string entry = R"([{"clientId":"ide-1","displayName":"IDE one"}])";
    EXPECT_EQ(text_of(at(start, {"state", "activeClients"})), entry);
    EXPECT_EQ(active_clients_of(watcher, "ahp-session:/ac2"), "[]");

    // Two connections share the id: closing one of them keeps the entry.
    std::optional<AhpClient> second =
        d.initialized(R"({"clientId":"ide-1","protocolVersions":["1.0.0"]})");
    first->close();
    first.reset();
    // The claim is that nothing happens, and there is no message to wait for. The pause gives the
    // daemon time to notice the closed connection, so an entry removed by mistake would be gone by
    // the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(active_clients_of(watcher, session), entry);

    // Closing the last one removes it, as a numbered action every watcher sees.
    second->close();
    second.reset();
    // Here there is an event to wait for, so no pause is needed. It must be read before the state
    // is fetched again, since that call discards the actions it meets.
    auto removed = watcher.next_notification("action");
    ASSERT_TRUE(removed);
    EXPECT_EQ(text_of(at(*removed, {"params", "action"})),
              R"({"type":"session/activeClientRemoved","clientId":"ide-1"})");
    EXPECT_GT(u64(at(*removed, {"params", "serverSeq"})), u64(at(start, {"fromSeq"})));
    EXPECT_EQ(active_clients_of(watcher, session), "[]");
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(
        log.find(
            "ahp: createSession activeClient ignored reason=A client may only set its own entry"),
        std::string::npos);
}

// The markdown of the turn's answer: its responsePart's content.
std::string answered_turn(AhpClient& c, const std::string& chat, const std::string& turn,
                          const std::string& text, int client_seq) {
    // The client must be subscribed to the chat, or the wait for the end of the turn sees nothing.
    // The contents of all the turn's response parts are joined in order, so an answer sent in
    // pieces is compared as one text.
    std::string quoted;
    json::write_string(quoted, text);
    auto reply =
        c.call("dispatchAction",
               R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(client_seq) +
                   R"(,"action":{"type":"chat/turnStarted","turnId":")" + turn +
                   R"(","message":{"text":)" + quoted + R"(,"origin":{"kind":"user"}}}})");
    EXPECT_TRUE(reply && at(*reply, {"result"}).is_null());
    std::string content;
    for (const Value& a : actions_until(c, chat, "chat/turnComplete")) {
        if (at(a, {"action", "type"}).as_string() == "chat/responsePart") {
            content += at(a, {"action", "part", "content"}).as_string();
        }
    }
    return content;
}

TEST(AhpEndpoint, TheContextCardAndSettingsFromTheIde) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    d.trusted_session(c, "ahp-session:/cx", "cx");
    const std::string chat = "ahp-chat:/cx";
    const std::string session = "ahp-session:/cx";
    std::vector<Value> ignored;
    (void)resubscribed(c, chat, ignored);

    // "/context" never reaches the agent: the endpoint answers with the card of its report.
    const std::string card = answered_turn(c, chat, "t-1", "/context", 1);
    // rfind with position 0 can match at the very start only, so this checks that the card begins
    // with the heading.
    EXPECT_EQ(card.rfind("**Context**: ", 0), 0u) << card;
    EXPECT_NE(card.find("| \U0001F7E6 Tool definitions (12 tools) |"), std::string::npos) << card;
    EXPECT_EQ(answered_turn(c, chat, "t-2", "/context of what", 2),
              "Usage: /context, or /context exact for the provider's count.");

    // Settings: a refusal is numbered and seen by every watcher of the session; the daemon's
    // session keeps its mode. An accepted change reaches the daemon's session and comes back
    // in the values.
    auto [watcher, start] = watching(d, "ide-w", session);
    const std::string before = text_of(at(start, {"state", "config", "values"}));
    struct Refused {
        std::string action;
        std::string reason;
    };
    int seq = 10;
    // Each row is the config value, and the last one closes it early to add "replace" to the
    // action itself. Names of modes and levels are case-sensitive: "Ask" and "HIGH" are unknown.
    // The third row mixes a valid setting with an unknown one and is refused as a whole, which the
    // unchanged values after the loop confirm.
    for (const Refused& r : std::vector<Refused>{
             {R"({"kavrel.permissionMode":"Ask"})",
              "kavrel.permissionMode: unknown permission mode"},
             {R"({"kavrel.thinkingLevel":"HIGH"})", "kavrel.thinkingLevel: unknown thinking level"},
             {R"({"kavrel.permissionMode":"ask","colour":"red"})", "colour: unknown setting"},
             {R"({"kavrel.permissionMode":"ask"},"replace":true)",
              "Replacing all settings is not supported"},
         }) {
        c.call("dispatchAction",
               R"({"channel":")" + session + R"(","clientSeq":)" + std::to_string(++seq) +
                   R"(,"action":{"type":"session/configChanged","config":)" + r.action + "}}");
        auto seen = watcher.next_notification("action");
        ASSERT_TRUE(seen) << r.reason;
        EXPECT_EQ(at(*seen, {"params", "rejectionReason"}).as_string(), r.reason);
        EXPECT_EQ(text_of(at(*seen, {"params", "origin"})),
                  R"({"clientId":"ide-1","clientSeq":)" + std::to_string(seq) + "}");
    }
    EXPECT_EQ(text_of(at(resubscribed(watcher, session, ignored), {"state", "config", "values"})),
              before);

    c.call(
        "dispatchAction",
        R"({"channel":")" + session +
            R"(","clientSeq":20,"action":{"type":"session/configChanged","config":{"kavrel.permissionMode":"ask","kavrel.thinkingLevel":"low"}}})");
    std::string values;
    // The change goes to the daemon's session and comes back into the state some time later, so
    // the values are polled, up to 100 times with 50 ms between. If the change is refused, the
    // values stay as they were and the comparison after the loop fails.
    for (int i = 0; i < 100; ++i) {
        values =
            text_of(at(resubscribed(watcher, session, ignored), {"state", "config", "values"}));
        if (values != before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(values, R"({"kavrel.permissionMode":"ask","kavrel.thinkingLevel":"low"})") << before;
}

}  // namespace
}  // namespace kavrel::testing
