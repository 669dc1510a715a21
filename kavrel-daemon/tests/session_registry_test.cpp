// The session registry on the real daemon: create, list, close and delete with their notices
// and refusals; load and history from saved transcripts; the settings handlers.

#include <gtest/gtest.h>

#include <fstream>

#include "session_harness.h"

namespace kavrel::daemon::testing {
namespace {

// Each test drives a real daemon through client connections and compares its replies, errors and
// notices with the expected values, often as exact JSON text. The fixture gives every test its own
// daemon on the mock engine, with its own home folder, and can write saved transcripts there
// before the requests that read them. The test bodies are coroutines that use the shared helpers:
// one returns the value of a request that must succeed, the other the error of one that must fail,
// and both throw on the opposite outcome. Order matters throughout, because notices and session
// events are read from queues and a later check relies on the earlier ones having been drained.
class SessionRegistry : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, and the body needs that: record() and
    // connect() dereference the discovery record without checking it.
    void SetUp() override { ASSERT_TRUE(daemon.started()); }

    // A transcript in the home's sessions folder: a header, then one line per message.
    void write_transcript(const std::string& id, const std::string& cwd,
                          const std::vector<std::string>& messages) {
        // An output stream does not create missing folders, so the folder comes first. A second
        // transcript finds it in place, which is not an error.
        std::filesystem::create_directories(daemon.home() / "sessions");
        // For the id "saved" the file is sessions/2026-01-01-saved.jsonl. The stream closes when
        // the function returns, so the whole text is written before a request can look for it.
        std::ofstream out(daemon.home() / "sessions" / ("2026-01-01-" + id + ".jsonl"));
        // The id goes into the JSON as it stands, so it must hold no quotes or backslashes. The
        // folder goes through to_text, which adds the quotes and escapes it.
        out << R"({"type":"session","id":")" << id
            << R"(","timestamp":"2026-01-01T00:00:00Z","cwd":)" << json::to_text(json::Value(cwd))
            << "}\n";
        // A message must be one complete JSON object without a raw line break, since a line break
        // ends the record.
        for (const std::string& m : messages) out << m << "\n";
    }

    // The user's text is encoded by to_text, which supplies its quotes. The two closing braces end
    // the inner message and then the record around it.
    static std::string user_line(const std::string& text) {
        return R"({"type":"message","message":{"role":"user","content":)" +
               json::to_text(json::Value(text)) + "}}";
    }

    // Constructed before SetUp and the test body, so transcripts are written while the daemon is
    // already up. GoogleTest builds a new fixture object for each test, so no sessions carry over.
    MockDaemon daemon;
};

// Takes one notice off the client's queue, so two calls in a row give two successive changes. It
// throws when there is none, because a GoogleTest ASSERT macro returns from the function in a way
// a coroutine does not allow.
asio::awaitable<wire::SessionsChangedNotification> next_change(
    client::SessionsChangedReceiver& changes) {
    auto change = co_await changes.recv();
    // The check comes before the double dereference below: the first star unwraps the result of
    // the receive, the second reaches the notification, which is returned by value.
    if (!change) throw std::runtime_error("no sessions_changed notification");
    co_return **change;
}

// Two clients watch the same changes. The first queue is read as the test goes along, the second
// is left to fill up and read at the end, which shows that neither client takes notices away from
// the other.
TEST_F(SessionRegistry, CreateListCloseAndDeleteAnnounceEachChangeToEveryClient) {
    // The lambda is called at once, and the coroutine reaches its captures through the closure
    // object. That object lives until the end of this statement, so the body has to run to its end
    // inside run_bounded and must not be stored for later.
    run_bounded([&]() -> asio::awaitable<void> {
        auto first = co_await daemon.connect("first");
        auto second = co_await daemon.connect("second");
        // Both subscriptions are made before the first create, so that its notice cannot be
        // missed.
        client::SessionsChangedReceiver changes_a = first->subscribe_sessions_changed();
        client::SessionsChangedReceiver changes_b = second->subscribe_sessions_changed();

        // The path takes a detour on purpose: the list below must show it resolved to "/tmp".
        json::Value created =
            co_await ok(first, "kavrel/session/create", "{\"cwd\":\"/tmp/../tmp\"}");
        const std::string id = created.find("session_id")->as_string();
        // 32 hex digits and 4 dashes make 36 characters. The version digit opens the third group,
        // at index 8 + 1 + 4 + 1 = 14.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '7') << id;  // a version 7 UUID
        // Comparing the whole text also fixes the order of the members and shows that the reply
        // carries no others.
        EXPECT_EQ(json::to_text(created), "{\"session_id\":\"" + id + "\",\"daemon_epoch\":\"" +
                                              daemon.record().daemon_epoch +
                                              "\",\"engine\":\"mock\"}");
        // The client that made the request gets the notice as well as the other one.
        for (auto* changes : {&changes_a, &changes_b}) {
            wire::SessionsChangedNotification change = co_await next_change(*changes);
            EXPECT_EQ(change.session_id, id);
            EXPECT_EQ(json::to_text(change.serialize_value()),
                      "{\"session_id\":\"" + id + "\",\"change\":\"added\"}");
        }
        // The second client creates this session, with an id of its own choosing. Its "added"
        // notice is drained from the first queue right below, so that the next one read there is a
        // removal.
        std::string named = co_await create_session(
            second,
            "{\"cwd\":\"/does/not/exist\",\"session_id\":\"named.one\",\"engine\":\"rust\","
            "\"permission_mode\":\"auto\",\"workspace_root\":\"/w\"}");
        EXPECT_EQ(named, "named.one");
        (void)co_await next_change(changes_a);

        json::Value listed = co_await ok(first, "kavrel/session/list", "null");
        // This refers into the listed value, which must stay alive and unchanged while the array
        // is used.
        const json::Array& sessions = listed.find("sessions")->as_array();
        // With exactly two sessions, the else branch below can only be meant for the named one.
        // Entries are told apart by id, so the order of the list is left open.
        KAVREL_REQUIRE_EQ(sessions.size(), 2u);
        for (const json::Value& meta : sessions) {
            if (meta.find("session_id")->as_string() == id) {
                EXPECT_EQ(meta.find("cwd")->as_string(), "/tmp");
                EXPECT_EQ(meta.find("engine")->as_string(), "mock");
                // The create request gave no permission mode, so this and the thinking level below
                // are the defaults.
                EXPECT_EQ(meta.find("permission_mode")->as_string(), "ask");
                EXPECT_EQ(meta.find("thinking_level")->as_string(), "off");
                EXPECT_EQ(meta.find("models")->as_array().size(), 2u);
            } else {
                // A folder that does not exist is kept as given; the engine name as asked.
                EXPECT_EQ(meta.find("cwd")->as_string(), "/does/not/exist");
                EXPECT_EQ(meta.find("engine")->as_string(), "rust");
                EXPECT_EQ(meta.find("permission_mode")->as_string(), "auto");
                EXPECT_EQ(meta.find("workspace_root")->as_string(), "/w");
            }
        }

        const std::string close = "{\"session_id\":\"" + id + "\"}";
        json::Value closed = co_await ok(first, "kavrel/session/close", close);
        EXPECT_EQ(json::to_text(closed), "{\"closed\":true,\"session_id\":\"" + id + "\"}");
        // Closing a session that is already closed succeeds with false instead of an error. It
        // also sends no notice, or the read after the delete below would find it in place of the
        // one for "named.one".
        closed = co_await ok(first, "kavrel/session/close", close);
        EXPECT_EQ(json::to_text(closed), "{\"closed\":false,\"session_id\":\"" + id + "\"}");
        wire::SessionsChangedNotification removed = co_await next_change(changes_a);
        EXPECT_EQ(json::to_text(removed.serialize_value()),
                  "{\"session_id\":\"" + id + "\",\"change\":\"removed\"}");

        // Delete trims the id; an id that is neither open nor saved deletes nothing.
        json::Value deleted =
            co_await ok(first, "kavrel/session/delete", "{\"session_id\":\"  named.one \"}");
        // The reply repeats the id as it was sent, blanks included, while the notice that follows
        // carries the trimmed one.
        EXPECT_EQ(json::to_text(deleted), "{\"deleted\":true,\"session_id\":\"  named.one \"}");
        removed = co_await next_change(changes_a);
        EXPECT_EQ(removed.session_id, "named.one");
        // The session is gone by now, so the same delete is a successful request that reports
        // false.
        deleted = co_await ok(first, "kavrel/session/delete", "{\"session_id\":\"named.one\"}");
        EXPECT_FALSE(deleted.find("deleted")->as_bool());

        json::Value status = co_await ok(first, "kavrel/daemon/status", "null");
        EXPECT_EQ(status.find("session_count")->as_u64(), 0u);
        // The second client's own queue saw the same changes in the same order.
        wire::SessionsChangedNotification change = co_await next_change(changes_b);
        // The loop above took the first notice from this queue. Three are left, in this order:
        // "named.one" added, the first session removed, "named.one" removed.
        EXPECT_EQ(change.session_id, "named.one");
        change = co_await next_change(changes_b);
        EXPECT_EQ(json::to_text(change.serialize_value()),
                  "{\"session_id\":\"" + id + "\",\"change\":\"removed\"}");
        change = co_await next_change(changes_b);
        EXPECT_EQ(change.session_id, "named.one");
    }());
}

// A table of bad requests, each with the exact error it must get. The session "dup" is opened
// first because the duplicate case needs an id in use.
TEST_F(SessionRegistry, CreateAndDeleteRefusals) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        (void)co_await create_session(client, "{\"cwd\":\"/tmp\",\"session_id\":\"dup\"}");
        // The error holds the full text that error_text builds, so an extra or absent data member
        // fails the case too. The first member only labels a failure.
        struct Case {
            const char* why;
            const char* method;
            std::string params;
            std::string error;
        };
        // Shared by create and load. The table shows that blanks and capitals around the mode do
        // not get past the trust check: " Always-Approve " is refused as untrusted, not as
        // unknown.
        const std::string untrusted =
            "{\"code\":-32010,\"message\":\"cannot enable always-approve in an untrusted "
            "workspace\",\"data\":{\"reason\":\"untrusted_project\"}}";
        const std::string invalid_id = "{\"code\":-32602,\"message\":\"invalid session_id\"}";
        // The strings are escaped twice, for C++ and for JSON: four backslashes in the source
        // reach the daemon as one in the id, and the NUL travels as a JSON escape, so it does not
        // cut the C string short. No transcript called "saved" exists here, so the trust refusal
        // does not depend on finding one.
        const Case cases[] = {
            {"duplicate id", "kavrel/session/create", "{\"cwd\":\"/tmp\",\"session_id\":\"dup\"}",
             "{\"code\":-32602,\"message\":\"session already exists: dup\",\"data\":{\"reason\":"
             "\"session_already_exists\"}}"},
            {"unknown engine", "kavrel/session/create", "{\"cwd\":\"/tmp\",\"engine\":\"perl\"}",
             "{\"code\":-32602,\"message\":\"unknown engine \\\"perl\\\": use python, rust or "
             "mock\",\"data\":{\"reason\":\"unknown_engine\"}}"},
            {"unknown permission mode", "kavrel/session/create",
             "{\"cwd\":\"/tmp\",\"permission_mode\":\"yolo\"}",
             "{\"code\":-32602,\"message\":\"ACP error (-32602): unknown permission mode: yolo\"}"},
            {"always-approve, untrusted", "kavrel/session/create",
             "{\"cwd\":\"/tmp\",\"permission_mode\":\"always-approve\"}", untrusted},
            {"always-approve in capitals", "kavrel/session/create",
             "{\"cwd\":\"/tmp\",\"permission_mode\":\" Always-Approve \"}", untrusted},
            {"load: always-approve, untrusted", "kavrel/session/load",
             "{\"session_id\":\"saved\",\"permission_mode\":\"always-approve\"}", untrusted},
            {"load: blank id", "kavrel/session/load", "{\"session_id\":\"   \"}",
             "{\"code\":-32602,\"message\":\"session_id must not be empty\"}"},
            // Ids that delete refuses are never opened: a worker would name a file after them.
            {"create: empty id", "kavrel/session/create", "{\"cwd\":\"/tmp\",\"session_id\":\"\"}",
             invalid_id},
            {"create: escaping id", "kavrel/session/create",
             "{\"cwd\":\"/tmp\",\"session_id\":\"../../etc/x\"}", invalid_id},
            {"load: escaping id", "kavrel/session/load", "{\"session_id\":\"a\\\\b\"}", invalid_id},
            {"delete: empty", "kavrel/session/delete", "{\"session_id\":\"\"}", invalid_id},
            {"delete: blanks", "kavrel/session/delete", "{\"session_id\":\"  \"}", invalid_id},
            {"delete: slash", "kavrel/session/delete", "{\"session_id\":\"a/b\"}", invalid_id},
            {"delete: backslash", "kavrel/session/delete", "{\"session_id\":\"a\\\\b\"}",
             invalid_id},
            {"delete: two dots", "kavrel/session/delete", "{\"session_id\":\"x..y\"}", invalid_id},
            {"delete: NUL", "kavrel/session/delete", "{\"session_id\":\"a\\u0000b\"}", invalid_id},
        };
        // A request that succeeds by mistake makes refused throw, which ends the test there. A
        // wrong error is recorded with its label and the loop goes on.
        for (const Case& c : cases) {
            ClientError error = co_await refused(client, c.method, c.params);
            EXPECT_EQ(error_text(error), c.error) << c.why;
        }
        // Nothing of the refused creates was registered.
        json::Value listed = co_await ok(client, "kavrel/session/list", "null");
        // The one session left is "dup", from before the table.
        EXPECT_EQ(listed.find("sessions")->as_array().size(), 1u);
        // The counterpart of "x..y" in the table: single dots are allowed in an id, so this passes
        // the check and merely finds nothing to delete.
        json::Value single_dots =
            co_await ok(client, "kavrel/session/delete", "{\"session_id\":\"a.b.c\"}");
        EXPECT_FALSE(single_dots.find("deleted")->as_bool());
    }());
}

// Starts its own daemon instead of using the fixture, which always asks for the mock engine and so
// would not start a worker.
TEST(SessionWorkerEngines, AWorkerThatCannotStartFailsCreateAndLoadAndRegistersNothing) {
    // Neither path exists, so starting either kind of worker fails.
    kavrel::testing::Daemon daemon({"--idle-timeout-secs", "0", "--python-bin",
                                    "/nonexistent/python", "--rust-bin", "/nonexistent/rust"});
    // The record is checked here, before the coroutine dereferences it.
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    run_bounded([&]() -> asio::awaitable<void> {
        auto opened = co_await DaemonClient::open(
            client::OpenOptions::from_discovery(*record, daemon.token(), "worker-test"));
        if (!opened) throw std::runtime_error(opened.error().message());
        std::shared_ptr<DaemonClient> client = *opened;
        // The tests below compare just this prefix and leave the rest of the message open. If the
        // message is shorter, substr returns what there is and the comparison fails without
        // throwing.
        const std::string spawn_failure = "failed to spawn the ACP worker: ";
        // No engine is named, so this shows that the daemon's default here is a worker, unlike
        // under the fixture.
        ClientError created =
            co_await refused(client, "kavrel/session/create", "{\"cwd\":\"/tmp\"}");
        EXPECT_EQ(created.code, -32050);
        EXPECT_EQ(created.rpc_message.substr(0, spawn_failure.size()), spawn_failure);
        EXPECT_FALSE(created.data.has_value());
        // The id has no transcript, yet the load gets as far as starting the worker and fails with
        // the same code as create.
        ClientError loaded = co_await refused(client, "kavrel/session/load",
                                              "{\"session_id\":\"s\",\"engine\":\"rust\"}");
        EXPECT_EQ(loaded.code, -32050);
        EXPECT_EQ(loaded.rpc_message.substr(0, spawn_failure.size()), spawn_failure);
        // The mode is checked before any worker would start.
        ClientError mode = co_await refused(client, "kavrel/session/create",
                                            "{\"cwd\":\"/tmp\",\"permission_mode\":\"Ask\"}");
        // "Ask" is unknown although "ask" is a valid mode: ordinary modes must match in case.
        EXPECT_EQ(
            error_text(mode),
            "{\"code\":-32602,\"message\":\"ACP error (-32602): unknown permission mode: Ask\"}");
        // Neither the failed create nor the failed load left a session behind.
        json::Value status = co_await ok(client, "kavrel/daemon/status", "null");
        EXPECT_EQ(status.find("session_count")->as_u64(), 0u);
        // The mock engine stays available by name.
        (void)co_await create_session(client, "{\"cwd\":\"/tmp\",\"engine\":\"mock\"}");
        status = co_await ok(client, "kavrel/daemon/status", "null");
        EXPECT_EQ(status.find("session_count")->as_u64(), 1u);
    }());
}

// Follows two saved conversations from the history list through load, replay and paging to
// deletion. One was saved in a folder that exists and the other in one that does not, which
// decides the folder a load ends up with.
TEST_F(SessionRegistry, LoadReplaysTheSavedConversationAndHistoryListsIt) {
    const std::string project = (daemon.home() / "project").string();
    // The folder has to exist on disk, or the load below would fall back to the folder in the
    // request.
    std::filesystem::create_directories(project);
    // The user lines hold their content as a plain string and the assistant line as an array of
    // blocks, so both forms are covered.
    write_transcript(
        "saved", project,
        {user_line("first question"),
         R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":"an answer"}]}})",
         user_line("second question")});
    write_transcript("elsewhere", "/gone/folder", {user_line("other")});
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        // Null parameters mean no filter, so both transcripts are listed.
        json::Value all = co_await ok(client, "kavrel/session/history", "null");
        EXPECT_EQ(all.find("sessions")->as_array().size(), 2u);
        json::Value one = co_await ok(client, "kavrel/session/history",
                                      "{\"cwd\":" + json::to_text(json::Value(project)) + "}");
        KAVREL_REQUIRE_EQ(one.find("sessions")->as_array().size(), 1u);
        EXPECT_EQ(one.find("sessions")->as_array()[0].find("session_id")->as_string(), "saved");
        // A limit of 0 is treated neither as "none" nor as "no limit": two transcripts are saved
        // and one comes back.
        json::Value limited = co_await ok(client, "kavrel/session/history", "{\"limit\":0}");
        EXPECT_EQ(limited.find("sessions")->as_array().size(), 1u);

        // The blanks around the id are trimmed, and unlike delete, the reply gives the trimmed
        // form.
        json::Value loaded = co_await ok(client, "kavrel/session/load",
                                         "{\"session_id\":\" saved \",\"cwd\":\"/tmp\"}");
        // The saved folder still exists, so it wins over the "/tmp" in the request.
        EXPECT_EQ(json::to_text(loaded),
                  "{\"session_id\":\"saved\",\"daemon_epoch\":\"" + daemon.record().daemon_epoch +
                      "\",\"engine\":\"mock\",\"cwd\":" + json::to_text(json::Value(project)) +
                      ",\"already_open\":false}");
        SessionEventStream stream;
        // With the daemon's current epoch and after_seq 0, the client says it has seen nothing of
        // this run, so the attach reply itself carries the whole conversation.
        json::Value attached = co_await attach(
            client, stream, "saved",
            ",\"last_epoch\":\"" + daemon.record().daemon_epoch + "\",\"after_seq\":0");
        const json::Array& replayed = attached.find("events")->as_array();
        KAVREL_REQUIRE_EQ(replayed.size(), 3u);
        std::vector<std::string> roles;
        for (std::size_t i = 0; i < replayed.size(); ++i) {
            // Sequence numbers start at 1, so the three replayed messages have 1, 2 and 3.
            EXPECT_EQ(replayed[i].find("seq")->as_u64(), i + 1);
            const json::Value& event = *replayed[i].find("event");
            EXPECT_EQ(event.find("type")->as_string(), "message_committed");
            roles.push_back(event.find("message")->find("role")->as_string());
        }
        EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user"}));

        // The session is open by now, so the load returns it as it is: the other folder in the
        // request does not change it, and asking for another engine is no error.
        json::Value again =
            co_await ok(client, "kavrel/session/load",
                        "{\"session_id\":\"saved\",\"cwd\":\"/elsewhere\",\"engine\":\"python\"}");
        EXPECT_TRUE(again.find("already_open")->as_bool());
        EXPECT_EQ(again.find("cwd")->as_string(), project);

        // The saved folder is gone: an existing request folder wins, trimmed.
        json::Value moved = co_await ok(client, "kavrel/session/load",
                                        "{\"session_id\":\"elsewhere\",\"cwd\":\"  /tmp \"}");
        EXPECT_EQ(moved.find("cwd")->as_string(), "/tmp");

        // The index is exclusive: before 3 with a limit of 2 gives the messages at 1 and 2. The
        // page therefore starts at 1, and the message at 0 makes has_more true.
        json::Value page = co_await ok(client, "kavrel/session/history_page",
                                       "{\"session_id\":\"saved\",\"before_index\":3,\"limit\":2}");
        EXPECT_EQ(page.find("messages")->as_array().size(), 2u);
        EXPECT_EQ(page.find("start_index")->as_u64(), 1u);
        EXPECT_TRUE(page.find("has_more")->as_bool());
        EXPECT_EQ(page.find("total_messages")->as_u64(), 3u);
        ClientError unknown = co_await refused(client, "kavrel/session/history_page",
                                               "{\"session_id\":\"nope\",\"before_index\":0}");
        EXPECT_EQ(unknown.code, -32020);

        // Delete removes the open session and its transcript; a saved one alone counts too.
        json::Value deleted =
            co_await ok(client, "kavrel/session/delete", "{\"session_id\":\"saved\"}");
        EXPECT_TRUE(deleted.find("deleted")->as_bool());
        (void)co_await ok(client, "kavrel/session/close", "{\"session_id\":\"elsewhere\"}");
        // The close just above leaves only the transcript, and removing that is enough for the
        // reply to be true.
        deleted = co_await ok(client, "kavrel/session/delete", "{\"session_id\":\"elsewhere\"}");
        EXPECT_TRUE(deleted.find("deleted")->as_bool());
        // An empty history shows that the transcripts themselves are gone, not just the open
        // sessions.
        all = co_await ok(client, "kavrel/session/history", "null");
        EXPECT_TRUE(all.find("sessions")->as_array().empty());
    }());
}

// The event stream is the witness here: a setting that changes something publishes one event,
// while a repeated or refused one must publish none.
TEST_F(SessionRegistry, SettingsChangeTheMetaOnceAndRefuseWhatTheEngineDoesNotKnow) {
    run_bounded([&]() -> asio::awaitable<void> {
        auto client = co_await daemon.connect();
        std::string id = co_await create_session(client);
        // Attached before the first setting, so that the stream sees the events from the start.
        SessionEventStream stream;
        (void)co_await attach(client, stream, id);
        // The value is put between quotes without escaping, so this suits plain words only.
        auto set = [&](const char* key, const std::string& value) {
            return "{\"session_id\":\"" + id + "\",\"" + key + "\":\"" + value + "\"}";
        };

        // Both calls get the same reply, but the second changes nothing and publishes no event.
        for (int i = 0; i < 2; ++i) {
            json::Value level =
                co_await ok(client, "kavrel/session/set_thinking_level", set("level", "high"));
            EXPECT_EQ(json::to_text(level), "{\"session_id\":\"" + id + "\",\"level\":\"high\"}");
        }
        (void)co_await ok(client, "kavrel/session/set_model", set("model", "mock-large"));
        (void)co_await ok(client, "kavrel/session/set_permission_mode", set("mode", "auto"));
        (void)co_await ok(client, "kavrel/session/set_permission_mode", set("mode", "auto"));
        std::vector<std::string> values;
        // Five requests were made and three of them changed something, so three events are due.
        // Reading a fourth here would wait for an event that does not come before the side
        // question.
        for (int i = 0; i < 3; ++i) {
            wire::EventEnvelope updated = co_await next_event(stream);
            // std::get throws if the event is of another kind, which ends the test. The reference
            // points into the envelope and is good for this round of the loop.
            const auto& meta = std::get<wire::event::SessionMetaUpdated>(updated.event).meta;
            values.push_back(meta.thinking_level + " " + meta.model.value_or("-") + " " +
                             meta.permission_mode);
        }
        // Each event carries the full settings, so the values build up. The dash stands for a
        // model not yet set, and "ask" is the mode the session was created with.
        EXPECT_EQ(values, (std::vector<std::string>{"high - ask", "high mock-large ask",
                                                    "high mock-large auto"}));

        struct Case {
            const char* method;
            std::string params;
            std::string error;
        };
        // Names are matched by case, as "High" and "Local" show. The trailing blank in
        // "always-approve " still leads to the trust refusal. An unknown mode is reported here
        // without the "ACP error" prefix that create puts before it.
        const Case cases[] = {
            {"kavrel/session/set_thinking_level", set("level", "High"),
             "{\"code\":-32602,\"message\":\"unknown thinking level: High\"}"},
            {"kavrel/session/set_thinking_level", set("level", "max"),
             "{\"code\":-32602,\"message\":\"unknown thinking level: max\"}"},
            {"kavrel/session/set_model", set("model", "gpt"),
             "{\"code\":-32602,\"message\":\"unknown model: gpt\"}"},
            {"kavrel/session/set_permission_mode", set("mode", "always-approve "),
             "{\"code\":-32010,\"message\":\"cannot enable always-approve in an untrusted "
             "workspace\",\"data\":{\"reason\":\"untrusted_project\"}}"},
            {"kavrel/session/set_permission_mode", set("mode", "bogus"),
             "{\"code\":-32602,\"message\":\"unknown permission mode: bogus\"}"},
            {"kavrel/session/set_model", "{\"session_id\":\"nope\",\"model\":\"mock-small\"}",
             "{\"code\":-32020,\"message\":\"unknown session: nope\"}"},
            {"kavrel/session/context", "{\"session_id\":\"" + id + "\",\"count\":\"Local\"}",
             "{\"code\":-32602,\"message\":\"count must be \\\"local\\\" or \\\"provider\\\", not "
             "\\\"Local\\\"\"}"},
        };
        // The parameters serve as the label, since they differ in each case.
        for (const Case& c : cases) {
            ClientError error = co_await refused(client, c.method, c.params);
            EXPECT_EQ(error_text(error), c.error) << c.params;
        }
        json::Value context = co_await ok(client, "kavrel/session/context",
                                          "{\"session_id\":\"" + id + "\",\"count\":\"provider\"}");
        // The mock engine's local estimate, for this session and the count asked for.
        EXPECT_EQ(json::to_text(*context.find("sessionId")), json::to_text(json::Value(id)));
        EXPECT_EQ(json::to_text(*context.find("counter")->find("method")), "\"provider\"");

        // Nothing of the refusals was published: the next event is the side question's.
        (void)co_await ok(
            client, "kavrel/session/btw",
            "{\"session_id\":\"" + id + "\",\"btw_id\":\"b\",\"text\":\"q\",\"history\":[]}");
        wire::EventEnvelope next = co_await next_event(stream);
        EXPECT_EQ(wire::event_type(next.event), "btw_delta");
        // The three settings events took 1 to 3. A 4 here shows that the repeated and refused
        // requests used up no sequence number.
        EXPECT_EQ(next.seq, 4u);
    }());
}

}  // namespace
}  // namespace kavrel::daemon::testing
