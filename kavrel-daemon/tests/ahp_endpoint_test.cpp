// The AHP endpoint of the real daemon, driven by our own IDE client over a real WebSocket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ahp_client.h"
#include "projection/uris.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"
#include "protocol/state.h"

namespace kavrel::testing {
namespace {

using json::Value;

const std::vector<std::string> kAhpArgs = {"--mock-engine", "--ahp", "--ahp-origin",
                                           "https://ide.example"};

std::string text_of(const Value& v) {
    return json::to_text(v);
}

std::uint64_t u64(const Value& v) {
    return v.kind() == json::Kind::unsigned_int ? v.as_u64() : 0;
}

const std::string kInitialize =
    R"({"clientId":"ide-1","protocolVersions":["1.0.0"],"initialSubscriptions":["ahp-root://"]})";

struct AhpDaemon {
    explicit AhpDaemon(std::vector<std::pair<std::string, std::string>> env = {})
        : daemon(kAhpArgs, nullptr, ChildSetup{std::move(env), std::nullopt}) {
        auto found = ahp_address(daemon);
        EXPECT_TRUE(found) << daemon.process().err();
        if (found) address = *found;
    }
    AhpClient client() {
        auto opened = AhpClient::open(address);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    // A session in a new folder of that name, trusted on the way; the folder.
    std::filesystem::path trusted_session(AhpClient& c, const std::string& channel,
                                          const std::string& folder_name);

    AhpClient initialized(const std::string& params = kInitialize) {
        AhpClient c = client();
        auto reply = c.call("initialize", params);
        EXPECT_TRUE(reply && at(*reply, {"result"}).is_object()) << (reply ? text_of(*reply) : "");
        return c;
    }

    TempDir scratch;
    Daemon daemon;
    AhpAddress address;
};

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

// Reads "action" notifications of `channel` until one of type `last`.
std::vector<Value> actions_until(AhpClient& c, const std::string& channel, std::string_view last) {
    std::vector<Value> out;
    for (;;) {
        auto n = c.next_notification("action");
        if (!n) return out;
        const Value& params = at(*n, {"params"});
        if (at(params, {"channel"}).as_string() != channel) continue;
        out.push_back(params);
        if (at(params, {"action", "type"}).as_string() == last) return out;
    }
}

std::string folder_uri(const std::filesystem::path& path) {
    return ahp::path_to_file_uri(path.string());
}

std::string create_params(const std::string& channel, const std::filesystem::path& folder) {
    return R"({"channel":")" + channel + R"(","workingDirectories":[")" + folder_uri(folder) +
           R"("]})";
}

// Sends createSession, answers the trust question with `answer` (none: expects no question)
// and gives the reply.
std::optional<Value> create_session(AhpClient& c, const std::string& params,
                                    std::optional<std::string> answer) {
    static std::uint64_t id = 1000;
    const std::uint64_t my_id = ++id;
    c.seen.clear();
    c.send_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(my_id) +
                R"(,"method":"createSession","params":)" + params + "}");
    if (answer) {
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
        c.send_text(R"({"jsonrpc":"2.0","id":1,"method":"createSession","params":)" +
                    create_params("ahp-session:/s1", folder) + "}");
        auto reply = c.reply_to(1);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"error"})), refused);
    }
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

std::filesystem::path AhpDaemon::trusted_session(AhpClient& c, const std::string& channel,
                                                 const std::string& folder_name) {
    const auto folder = scratch / folder_name;
    std::filesystem::create_directories(folder);
    auto created =
        create_session(c, create_params(channel, folder), R"("result":{"trusted":true})");
    EXPECT_TRUE(created && at(*created, {"result"}).is_null() &&
                !at(*created, {"error"}).is_object())
        << (created ? text_of(*created) : "no reply");
    return folder;
}

ahp::ChatState chat_state_of(const Value& snapshot) {
    auto state = json::from_value<ahp::ChatState>(at(snapshot, {"state"}));
    EXPECT_TRUE(state) << (state ? "" : state.error().text());
    return state ? *state : ahp::ChatState{};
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
    for (const Value& a : actions) {
        EXPECT_GT(u64(at(a, {"serverSeq"})), last) << text_of(a);
        last = u64(at(a, {"serverSeq"}));
    }

    // Snapshot plus every action, folded by our reducers, is what a fresh snapshot shows.
    ahp::ChatState folded = chat_state_of(snapshot);
    for (const Value& a : actions) {
        auto action = ahp::action_from_value(at(a, {"action"}));
        ASSERT_TRUE(action) << text_of(a);
        EXPECT_TRUE(ahp::reduce_chat(folded, *action)) << text_of(a);
    }
    AhpClient fresh = d.initialized(R"({"clientId":"ide-2","protocolVersions":["1.0.0"]})");
    auto now = fresh.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(now);
    EXPECT_EQ(json::to_text(folded),
              json::to_text(chat_state_of(at(*now, {"result", "snapshot"}))));

    // Reconnect at the number before the turn: the same actions, from the log.
    AhpClient back = d.client();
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
    // Below the floor (any number of an earlier run) and above the last number: snapshots.
    for (const std::string& seen : {std::string("0"), std::to_string(last + 1000)}) {
        AhpClient other = d.client();
        auto snap = other.call("reconnect", R"({"clientId":"ide-3","lastSeenServerSeq":)" + seen +
                                                R"(,"subscriptions":[")" + chat + R"("]})");
        ASSERT_TRUE(snap);
        EXPECT_EQ(at(*snap, {"result", "type"}).as_string(), "snapshot") << seen;
        EXPECT_EQ(at(*snap, {"result", "snapshots"}).as_array().size(), 1u);
    }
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
        auto got = actions_until(c, chat, at(*json::parse(r.action), {"type"}).as_string());
        ASSERT_FALSE(got.empty()) << r.reason;
        EXPECT_EQ(at(got.back(), {"rejectionReason"}).as_string(), r.reason);
        EXPECT_EQ(u64(at(got.back(), {"origin", "clientSeq"})), static_cast<std::uint64_t>(seq))
            << r.reason;
        actions.insert(actions.end(), got.begin(), got.end() - 1);
    }
    dispatch(99, R"({"type":"chat/toolCallConfirmed","turnId":"t1","toolCallId":")" + tool +
                     R"(","approved":true,"confirmed":"user-action"})");
    std::vector<Value> rest = actions_until(c, chat, "chat/turnComplete");
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(at(rest.back(), {"action", "type"}).as_string(), "chat/turnComplete");
    actions.insert(actions.end(), rest.begin(), rest.end());

    ahp::ChatState folded = chat_state_of(snapshot);
    for (const Value& a : actions) {
        if (!at(a, {"rejectionReason"}).is_null()) continue;  // a refused action changes nothing
        auto action = ahp::action_from_value(at(a, {"action"}));
        ASSERT_TRUE(action) << text_of(a);
        EXPECT_TRUE(ahp::reduce_chat(folded, *action)) << text_of(a);
    }
    auto now = c.call("subscribe", R"({"channel":")" + chat + R"("})");
    ASSERT_TRUE(now);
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

TEST(AhpEndpoint, ASessionCreatedOverTheAppPipeAppearsOnTheRootChannel) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    auto discovery = d.daemon.discovery();
    ASSERT_TRUE(discovery);
    auto pipe = RawSocket::connect_pipe(discovery->ipc_endpoint);
    ASSERT_TRUE(pipe);
    pipe->send_all(handshake_request(d.daemon.token()) + "\n");
    ASSERT_TRUE(pipe->read_line());
    const auto work = d.scratch / "app";
    std::filesystem::create_directories(work);
    std::string cwd;
    json::write_string(cwd, work.string());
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
    d.daemon.process().send_signal(SIGTERM);
    EXPECT_EQ(d.daemon.process().wait_exit(), 0) << d.daemon.process().err();
    EXPECT_FALSE(c.next_message());  // the connection ends with the daemon
}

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
    write_file(work / "bin", "\xff");
    write_file(work / "exact", std::string(8388608, 'x'));
    write_file(work / "big", std::string(8388609, 'x'));
    write_file(outside / "secret", "no");
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(outside / "secret", work / "escape");
    std::filesystem::create_symlink(outside, work / "away");
    const auto uri = [](const std::filesystem::path& p) { return folder_uri(p); };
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
        EXPECT_EQ(result.is_null() ? text_of(at(*reply, {"error"})) : text_of(result), k.reply)
            << k.why;
    }
    auto exact = c.call("resourceRead", R"({"uri":")" + uri(work / "exact") + R"("})");
    ASSERT_TRUE(exact);
    EXPECT_EQ(at(*exact, {"result", "data"}).as_string().size(), 8388608u);

    auto listed = c.call("resourceList", R"({"uri":")" + uri(work) + R"("})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(text_of(at(*listed, {"result", "entries"})),
              R"([{"name":"a.txt","type":"file"},{"name":"away","type":"symlink"},)"
              R"({"name":"big","type":"file"},{"name":"bin","type":"file"},)"
              R"({"name":"empty","type":"file"},{"name":"escape","type":"symlink"},)"
              R"({"name":"exact","type":"file"},{"name":"fifo","type":"file"},)"
              R"({"name":"sub","type":"directory"}])");
    auto link = c.call("resourceResolve",
                       R"({"uri":")" + uri(work / "escape") + R"(","followSymlinks":false})");
    ASSERT_TRUE(link);
    EXPECT_EQ(at(*link, {"result", "type"}).as_string(), "symlink") << text_of(*link);
    auto followed = c.call("resourceResolve", R"({"uri":")" + uri(work / "sub") + R"("})");
    ASSERT_TRUE(followed);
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
        const Value* error = reply->as_object().find("error");
        EXPECT_EQ(error ? text_of(*error) : text_of(at(*reply, {"result"})), k.reply) << k.params;
    }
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

}  // namespace
}  // namespace kavrel::testing
