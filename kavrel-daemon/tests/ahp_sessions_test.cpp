// Sessions seen from the IDE: creation with the trust question, sessions of the app, disposal,
// completions and config, active clients, and the daemon's stop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "ahp_fixture.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"

namespace kavrel::testing {
namespace {

// One folder goes through refusals, then a missing answer, then acceptance, and that order carries
// the test. Until the acceptance no session may exist under s1, and everything after it relies on
// the trust recorded there, so those calls supply no answer.
TEST(AhpEndpoint, CreateSessionAsksTheTrustQuestion) {
    // The limit of 300 ms keeps the unanswered case short; that case has to wait it out in full.
    AhpDaemon d(
        std::vector<std::pair<std::string, std::string>>{{"KAVREL_AHP_TRUST_TIMEOUT_MS", "300"}});
    AhpClient c = d.initialized();
    const auto folder = d.scratch / "project";
    std::filesystem::create_directories(folder);
    // Every way of not getting a yes must give this same error, compared as exact JSON text, so
    // member order and wording both count.
    const std::string refused =
        R"({"code":-32009,"message":"This folder is not trusted. Trust it in the kavrel app or CLI, then try again."})";
    // An answer is the tail of a JSON-RPC response, either its result or its error member. Only
    // the boolean true under "trusted" is a yes; whatever else comes back is treated as a no.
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
        // Each round asks for the same channel again. A refused creation must leave nothing
        // behind, or the next round would get "Session already exists" instead of the trust error.
        auto reply = create_session(c, create_params("ahp-session:/s1", folder), k.answer);
        ASSERT_TRUE(reply) << k.why;
        EXPECT_EQ(text_of(at(*reply, {"error"})), refused) << k.why;
    }
    // No answer within the time limit.
    {
        // Sent as raw text instead of through create_session, so that the test leaves the daemon's
        // question unanswered. The params are already a complete object, so the last brace closes
        // the request itself, and the reply is picked out by its id 1.
        c.send_text(R"({"jsonrpc":"2.0","id":1,"method":"createSession","params":)" +
                    create_params("ahp-session:/s1", folder) + "}");
        auto reply = c.reply_to(1);
        ASSERT_TRUE(reply);
        EXPECT_EQ(text_of(at(*reply, {"error"})), refused);
    }
    // Same channel and folder as in the refusals above: a no or a timeout is not remembered, and a
    // later yes still succeeds.
    auto yes =
        create_session(c, create_params("ahp-session:/s1", folder), R"("result":{"trusted":true})");
    ASSERT_TRUE(yes);
    EXPECT_EQ(text_of(at(*yes, {"result"})), "null") << text_of(*yes);
    // The trust was recorded: the same folder asks no more.
    auto again = create_session(c, create_params("my-scheme:///s2", folder), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(text_of(at(*again, {"result"})), "null") << text_of(*again);
    // The folder is trusted and the params are valid, so the channel already being in use is the
    // one thing left to refuse.
    auto taken = create_session(c, create_params("ahp-session:/s1", folder), std::nullopt);
    ASSERT_TRUE(taken);
    EXPECT_EQ(text_of(at(*taken, {"error"})),
              R"({"code":-32003,"message":"Session already exists"})");

    // A full params text and the exact error it must produce. The valid folder is trusted by now,
    // so a case that uses it cannot fail for lack of trust.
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

// What createSession takes from each member: one of another kind counts as missing, or is
// ignored where the member is optional.
TEST(AhpEndpoint, CreateSessionReadsEachMemberOnItsOwn) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    // Creating a:/first makes its folder trusted, so the cases below need no answer. The result is
    // a bare member without outer braces, to be spliced before or after the others, as in
    // {"workingDirectories":["..."],"channel":5}.
    const std::string wd =
        R"("workingDirectories":[")" + folder_uri(d.trusted_session(c, "a:/first", "p")) + "\"]";
    const std::string created = "null";
    const std::string no_channel = R"({"code":-32602,"message":"channel is required"})";
    struct Case {
        std::string params;
        std::string reply;  // the result or the error
        const char* why;
    };
    // Each case that names a valid channel has an id of its own, p1 to p7, so that none can fail
    // because an earlier one already took the channel.
    const Case cases[] = {
        {R"(["a:/x",[],{}])", no_channel, "params in an array are no params"},
        {"{" + wd + R"(,"channel":5})", no_channel, "a channel that is not a string"},
        {R"({"channel":"a:/p1","provider":5,)" + wd + "}", created,
         "a provider that is not a string is ignored"},
        {R"({"channel":"a:/p2","provider":"kavrel",)" + wd + "}", created, "kavrel itself"},
        {R"({"channel":"a:/p3","workingDirectories":"file:///"})",
         R"({"code":-32602,"message":"workingDirectories is required"})", "not an array"},
        {R"({"channel":"a:/p4","config":"ask",)" + wd + "}", created,
         "a config that is not an object is ignored"},
        {R"({"channel":"a:/p5","config":null,)" + wd + "}", created, "nor is a null one used"},
        {R"({"channel":"a:/p6","config":{"kavrel.permissionMode":"never"},)" + wd + "}",
         R"({"code":-32602,"message":"kavrel.permissionMode: unknown permission mode"})",
         "a config object is checked"},
        {R"({"channel":"a:/p7","activeClient":null,)" + wd + "}", created,
         "a null activeClient is taken, and refused without failing the creation"},
    };
    for (const Case& k : cases) {
        auto reply = create_session(c, k.params, std::nullopt);
        ASSERT_TRUE(reply) << k.why;
        // A missing error member reads as null here, which selects the result for the comparison.
        // An unexpected error is compared in its place, so the failure output shows its text.
        const bool ok = at(*reply, {"error"}).is_null();
        EXPECT_EQ(text_of(at(*reply, {ok ? "result" : "error"})), k.reply) << k.why;
    }
    // A config is refused before a folder nobody trusts yet is asked about.
    const auto untrusted = d.scratch / "untrusted";
    // The folder has to exist, so that the missing trust is the only thing wrong with it besides
    // the config.
    std::filesystem::create_directories(untrusted);
    auto refused = create_session(
        c,
        R"({"channel":"a:/p8","config":{"kavrel.thinkingLevel":"extreme"},"workingDirectories":[")" +
            folder_uri(untrusted) + "\"]}",
        std::nullopt);
    ASSERT_TRUE(refused);
    EXPECT_EQ(text_of(at(*refused, {"error"})),
              R"({"code":-32602,"message":"kavrel.thinkingLevel: unknown thinking level"})");
    // Case p7 got an ordinary null reply, so the log is where the ignored activeClient can be
    // noticed. Both output streams are searched, and only up to the start of the reason, which
    // leaves the rest of its wording free.
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(log.find("ahp: createSession activeClient ignored reason=activeClient: "),
              std::string::npos)
        << log;
}

// The params of the app's "kavrel/session/create" of session "app-1", in a folder of its own.
std::string app_session_params(AhpDaemon& d) {
    const auto work = d.scratch / "app";
    std::filesystem::create_directories(work);
    std::string cwd;
    // write_string adds the quotes and escapes the path, which is why cwd goes into the params
    // below without quotes of its own.
    json::write_string(cwd, work.string());
    return R"({"cwd":)" + cwd + R"(,"session_id":"app-1"})";
}

// The app pipe and the IDE connection reach the same daemon. The session id "app-1" given by the
// app becomes the channel ahp-session:/app-1 for the IDE.
TEST(AhpEndpoint, ASessionCreatedOverTheAppPipeAppearsOnTheRootChannel) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    auto pipe = app_pipe(d.daemon);
    ASSERT_TRUE(pipe);
    // The newline ends the message on the pipe. The reply is not read; the announcement on the
    // IDE's connection shows that the creation worked.
    pipe->send_all(R"({"jsonrpc":"2.0","id":2,"method":"kavrel/session/create","params":)" +
                   app_session_params(d) + "}\n");
    // Waiting here orders the two connections: a disposeSession sent at once could reach the
    // daemon before the session exists.
    expect_first_session_announced(c, "ahp-session:/app-1");
    // Nobody used it yet, so the IDE may dispose of it.
    auto disposed = c.call("disposeSession", R"({"channel":"ahp-session:/app-1"})");
    ASSERT_TRUE(disposed);
    EXPECT_EQ(text_of(*disposed), R"({"jsonrpc":"2.0","id":2,"result":null})");
}

// The app attached to a session and detached again: nobody uses it any more, so the IDE may
// dispose of it, as it may not while the app is attached.
TEST(AhpEndpoint, ASessionTheAppAttachedAndDetachedMayStillBeDisposed) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    auto pipe = app_pipe(d.daemon);
    ASSERT_TRUE(pipe);
    // Sends one request as a line and reads lines until the reply to it, passing over anything
    // else on the pipe. The match relies on replies starting with jsonrpc and id. The comma after
    // the id matters: the head for id 3 would otherwise also fit id 30.
    auto call = [&](int id, const std::string& method, const std::string& params) {
        const std::string sent = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                 R"(,"method":")" + method + R"(","params":)" + params + "}";
        EXPECT_TRUE(pipe->send_all(sent + "\n"));
        const std::string reply_head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
        for (;;) {
            std::optional<std::string> line = pipe->read_line();
            // When the pipe ends, the returned text contains no "result", so the caller's check
            // fails and names the method.
            if (!line) return std::string("no reply to ") + method;
            if (line->starts_with(reply_head)) return *line;
        }
    };
    EXPECT_NE(call(2, "kavrel/session/create", app_session_params(d)).find("\"result\""),
              std::string::npos);
    expect_first_session_announced(c, "ahp-session:/app-1");
    EXPECT_NE(call(3, "kavrel/daemon/attach", R"({"session_id":"app-1"})").find("\"result\""),
              std::string::npos);
    // The session has no messages, so the attached app is the only ground for this refusal.
    auto in_use = c.call("disposeSession", R"({"channel":"ahp-session:/app-1"})");
    ASSERT_TRUE(in_use);
    EXPECT_EQ(
        text_of(at(*in_use, {"error"})),
        R"({"code":-32009,"message":"kavrel keeps a session that has messages or that another client uses"})");

    EXPECT_NE(call(4, "kavrel/daemon/detach", R"({"session_id":"app-1"})").find("\"result\""),
              std::string::npos);
    // The detached pusher lets go of the session a moment after the reply.
    std::optional<Value> disposed;
    // At most 500 attempts with 20 ms between them, about 10 seconds of waiting. A refusal just
    // means trying again, while a missing reply ends the test; if the last attempt is still
    // refused, the check after the loop reports it.
    for (int attempt = 0; attempt < 500; ++attempt) {
        disposed = c.call("disposeSession", R"({"channel":"ahp-session:/app-1"})");
        ASSERT_TRUE(disposed);
        if (!disposed->as_object().find("error")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(disposed->as_object().find("error")) << text_of(*disposed);
    EXPECT_EQ(text_of(at(*disposed, {"result"})), "null");
}

// A stop by SIGTERM has to end with exit code 0 even though a session exists, its chat is
// subscribed and the client stays connected. The test does not close the client, so the daemon has
// to end that connection itself.
TEST(AhpEndpoint, TheDaemonStopsWithSessionsFollowedAndClientsConnected) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto work = d.trusted_session(c, "ahp-session:/q1", "w");
    ASSERT_TRUE(c.call("subscribe", R"({"channel":"ahp-chat:/q1"})"));
    d.daemon.process().send_signal(SIGTERM);
    EXPECT_EQ(d.daemon.process().wait_exit(), 0) << d.daemon.process().err();
    EXPECT_FALSE(c.next_message());  // the connection ends with the daemon
}

// All cases share the session c1, and none of them starts a turn. The disposal at the end depends
// on that, because a session with messages is kept.
TEST(AhpEndpoint, CompletionsTurnsConfigAndDisposal) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto work = d.trusted_session(c, "ahp-session:/c1", "w");
    // The reply holds the text of the error if there is one, otherwise that of the result.
    struct Case {
        std::string method;
        std::string params;
        std::string reply;
    };
    const std::string chat = "ahp-chat:/c1";
    // "/CON" matches /context regardless of case, and the range 0 to 4 is the typed text to
    // replace. With the cursor behind a space, as in "/co x" at 5, nothing is offered. Offset 2 in
    // the one-character "/" is an error for a userMessage, yet offset 9 without a kind gives an
    // empty list. An offset written 1.0 is refused even without a kind. Chat and session channels
    // cannot stand in for each other.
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
    // The mode appears twice, first misspelled as "Auto", next to an unknown setting. None of this
    // is an error here: the values come back with just the valid "auto".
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
    // c1 was the only session of this daemon, so the listing must now be empty.
    EXPECT_EQ(text_of(at(*listed, {"result"})), R"({"items":[]})");
}

// Takes a new snapshot of the session and returns its active clients as JSON text, so that callers
// can compare the whole list at once. What resubscribed collects on the way is dropped.
std::string active_clients_of(AhpClient& watcher, const std::string& session) {
    std::vector<Value> ignored;
    return text_of(at(resubscribed(watcher, session, ignored), {"state", "activeClients"}));
}

// The entry belongs to the client id, not to one connection. The test opens a second connection as
// ide-1, closes the first and expects no change, then closes the second and expects the entry to
// go.
TEST(AhpEndpoint, AnActiveClientGoesWithTheLastConnectionOfItsId) {
    AhpDaemon d;
    // Held in an optional so that the connection can be closed and destroyed in the middle of the
    // test.
    std::optional<AhpClient> first = d.initialized();
    const auto folder = d.scratch / "ac";
    std::filesystem::create_directories(folder);
    std::string params = create_params("ahp-session:/ac", folder);
    // Drops the closing brace so that a further member can be appended. The appended text ends in
    // two braces, one for activeClient and one for the params.
    params.pop_back();
    auto created = create_session(
        *first, params + R"(,"activeClient":{"clientId":"ide-1","displayName":"IDE one"}})",
        R"("result":{"trusted":true})");
    ASSERT_TRUE(created);
    ASSERT_EQ(text_of(at(*created, {"result"})), "null") << text_of(*created);
    // An entry for another client is ignored; the session is still created.
    std::string other_params = create_params("ahp-session:/ac2", folder);
    other_params.pop_back();
    // The connection was opened as ide-1, so an entry naming ide-9 is not its own. The folder is
    // already trusted, so no answer is supplied.
    auto other = create_session(*first, other_params + R"(,"activeClient":{"clientId":"ide-9"}})",
                                std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(text_of(at(*other, {"result"})), "null") << text_of(*other);

    const std::string session = "ahp-session:/ac";
    // The watcher has a third id, so closing the ide-1 connections leaves it connected. Its first
    // snapshot is kept for the number compared at the end.
    auto [watcher, start] = watching(d, "ide-w", session);
    const std::string entry = R"([{"clientId":"ide-1","displayName":"IDE one"}])";
    EXPECT_EQ(text_of(at(start, {"state", "activeClients"})), entry);
    EXPECT_EQ(active_clients_of(watcher, "ahp-session:/ac2"), "[]");

    // Two connections share the id: closing one of them keeps the entry.
    std::optional<AhpClient> second =
        d.initialized(R"({"clientId":"ide-1","protocolVersions":["1.0.0"]})");
    // The second connection must be open before this close; otherwise the first would be the last
    // one of its id and the entry would go now.
    first->close();
    first.reset();
    // No event marks "nothing changed", so the daemon gets a moment to notice the close. Checked
    // at once, the entry could still be there merely because the close had not been handled yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(active_clients_of(watcher, session), entry);

    // Closing the last one removes it, as a numbered action every watcher sees.
    second->close();
    second.reset();
    auto removed = watcher.next_notification("action");
    ASSERT_TRUE(removed);
    EXPECT_EQ(text_of(at(*removed, {"params", "action"})),
              R"({"type":"session/activeClientRemoved","clientId":"ide-1"})");
    // A number above the snapshot's fromSeq tells a watcher that the snapshot does not include
    // this action yet, so it has to be applied.
    EXPECT_GT(u64(at(*removed, {"params", "serverSeq"})), u64(at(start, {"fromSeq"})));
    EXPECT_EQ(active_clients_of(watcher, session), "[]");
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(
        log.find(
            "ahp: createSession activeClient ignored reason=A client may only set its own entry"),
        std::string::npos);
}

}  // namespace
}  // namespace kavrel::testing
