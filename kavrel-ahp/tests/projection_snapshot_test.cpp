// Projections built from snapshots, rebuilt after lost events, and their summaries, kept
// contents and changesets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projection_fixture.h"

namespace kavrel::ahp {
namespace {

using testing::message_of;
using testing::meta_of;
using testing::Session;
using testing::snapshot_of;
using testing::types_of;
using V = std::vector<std::string>;

// Builds a projection straight from history, with no events fed. The time 5000 lies after the
// message times used with it, so a test can tell a date taken from a message from one taken from
// the clock.
SessionProjection from(std::vector<wire::CommittedMessage> messages,
                       wire::SessionStatus status = wire::SessionStatus::idle,
                       std::uint64_t now = 5000) {
    wire::SessionMeta meta = meta_of();
    meta.status = status;
    return SessionProjection::from_snapshot(snapshot_of(meta, std::move(messages)), std::nullopt,
                                            now);
}

// Busy alone does not make a running turn: without a user message there is nothing to attach it
// to, so the status stays 1, idle. With no message times to go by, both dates fall back to the
// given clock, 5000.
TEST(AhpSnapshot, EmptySession) {
    SessionProjection p = from({}, wire::SessionStatus::busy);
    EXPECT_TRUE(p.chat.turns.empty());
    EXPECT_FALSE(p.active_turn);
    EXPECT_EQ(p.session.title, "New session");
    EXPECT_EQ(p.created_at_ms, 5000u);
    EXPECT_EQ(p.modified_at_ms, 5000u);
    EXPECT_EQ(p.session_uri, "ahp-session:/s1");
    // The schema part is produced by session_config_schema instead of being written out, so this
    // text pins where the schema sits but not what it contains.
    EXPECT_EQ(
        json::to_text(p.session),
        R"({"provider":"kavrel","title":"New session","status":1,"workingDirectories":["file:///work/p"],)"
        R"("lifecycle":"ready","activeClients":[],"chats":[{"resource":"ahp-chat:/s1","title":"Chat","status":1,)"
        R"("modifiedAt":"1970-01-01T00:00:05.000Z","origin":{"kind":"user"},"provider":"kavrel",)"
        R"("workingDirectories":["file:///work/p"]}],"defaultChat":"ahp-chat:/s1",)"
        R"("config":{"schema":)" +
            json::to_text(session_config_schema({})) +
            R"(,"values":{"kavrel.permissionMode":"ask"}},"changesets":[{"label":"Session",)"
            R"("description":"All files the agent changed in this session","uriTemplate":"ahp-changeset:/s1/session",)"
            R"("changeKind":"session"},{"label":"This Turn","description":"The files the agent changed in this turn",)"
            R"("uriTemplate":"ahp-changeset:/s1/turn/{turnId}","changeKind":"turn"}]})");
}

// A user message opens a turn and the assistant messages after it fill that turn. Here a0 comes
// before any user message and so lands in no turn, yet its time still counts as the session's
// creation.
TEST(AhpSnapshot, TurnsFromHistory) {
    std::vector<wire::CommittedMessage> messages = {
        message_of("a0", "assistant", "before any user", 1),
        message_of("u1", "user", "first\nline", 1000),
        message_of("a1", "assistant", "", 1200, std::string("only thinking")),
        message_of("a2", "assistant", "answer", 1500, std::string("more")),
        message_of("u2", "user", "second", 2000),
    };
    SessionProjection idle = from(messages);
    ASSERT_EQ(idle.chat.turns.size(), 2u);
    // The duration runs from the user message to the last answer, 1500 - 1000 = 500. The part
    // numbers follow the assistant messages: a1 has no text and gives only rs-0, while a2 gives
    // both rs-1 and md-1.
    EXPECT_EQ(
        json::to_text(idle.chat.turns[0]),
        R"({"id":"u1","startedAt":"1970-01-01T00:00:01.000Z","duration":500,"message":{"text":"first\nline",)"
        R"("origin":{"kind":"user"}},"responseParts":[{"kind":"reasoning","id":"u1-rs-0","content":"only thinking"},)"
        R"({"kind":"reasoning","id":"u1-rs-1","content":"more"},{"kind":"markdown","id":"u1-md-1","content":"answer"}],)"
        R"("state":"complete"})");
    // The last user message has no answer. As the session is idle, it still becomes a finished
    // turn, with no parts and duration 0.
    EXPECT_EQ(json::to_text(idle.chat.turns[1].responseParts), "[]");
    EXPECT_EQ(idle.chat.turns[1].duration, 0u);
    // Only the first line of the first user message becomes the title, though the turn keeps both
    // lines.
    EXPECT_EQ(idle.session.title, "first");
    EXPECT_EQ(idle.created_at_ms, 1u);
    EXPECT_EQ(idle.modified_at_ms, 2000u);
    EXPECT_FALSE(idle.active_turn) << "an idle session never gets a running turn";
}

TEST(AhpSnapshot, BusySessionReplaysItsRunningTurnQuietly) {
    wire::SessionMeta meta = meta_of();
    meta.status = wire::SessionStatus::busy;
    auto snapshot = snapshot_of(
        meta, {message_of("u1", "user", "one", 1000), message_of("a1", "assistant", "ok", 1100),
               message_of("u2", "user", "two", 2000)});
    // The text comes first in this struct and the thinking second, but the rebuilt turn shows the
    // thinking before the text.
    snapshot.in_flight_assistant = wire::InFlightAssistant{"partial", "hmm", {}};
    snapshot.running_tools = {wire::RunningTool{"t1", "Read", "running", "tail"}};
    wire::PendingApproval approval;
    approval.request_id = "req";
    approval.tool_name = "write";
    approval.payload = kavrel::testing::parse_json(
        R"({"toolCall":{"toolCallId":"t2","title":"Write"},"options":[]})");
    snapshot.pending_approvals = {approval};
    // The projection takes this over as the last event it has seen, so that it knows where the
    // snapshot stands in the event stream.
    snapshot.snapshot_seq = 42;
    SessionProjection p = SessionProjection::from_snapshot(snapshot, std::string("x:/mine"), 5000);
    EXPECT_EQ(p.session_uri, "x:/mine");
    EXPECT_EQ(p.last_event_seq, 42u);
    // Only the answered turn u1 is in the history; u2 is held as the active turn and must not
    // appear in both places.
    ASSERT_EQ(p.chat.turns.size(), 1u);
    ASSERT_TRUE(p.active_turn);
    EXPECT_EQ(p.active_turn->turn_id, "u2");
    ASSERT_TRUE(p.chat.activeTurn);
    // Parts come in a fixed order: thinking, text, running tools, then approvals. Thinking and
    // text share one counter, hence rs-1 and md-2. The thinking starts at the clock's 5000, not at
    // the user message's 2000. The second tool is named by the payload's title, Write, not by
    // tool_name, write.
    EXPECT_EQ(
        json::to_text(p.chat.activeTurn->responseParts),
        R"([{"kind":"reasoning","id":"rs-1","content":"hmm","startedAt":"1970-01-01T00:00:05.000Z"},)"
        R"({"kind":"markdown","id":"md-2","content":"partial"},)"
        R"({"kind":"toolCall","toolCall":{"toolCallId":"t1","toolName":"Read","displayName":"Read","intention":"Read",)"
        R"("status":"running","invocationMessage":"Read","confirmed":"not-needed","content":[{"type":"text","text":"tail"}]}},)"
        R"({"kind":"toolCall","toolCall":{"toolCallId":"t2","toolName":"Write","displayName":"Write","intention":"Write",)"
        R"("status":"pending-confirmation","invocationMessage":"Write","options":[]}}])");
    EXPECT_EQ(p.active_turn->tool_calls.at("t1").output, "tail");
    EXPECT_EQ(p.active_turn->tool_calls.at("t2").confirmation, Confirmation::awaiting);
    // One tool runs while another waits for confirmation, and waiting wins. The mask leaves out
    // status bits that do not concern the run.
    EXPECT_EQ(p.chat.status & status::run_mask, status::input_needed);
    EXPECT_EQ(p.session.status & status::run_mask, status::input_needed);
    EXPECT_EQ(p.session.chats[0].status, status::idle) << "the chat entry waits for the next sync";

    // The copy is still busy and still carries the partial text, the running tool and the
    // approval. The only difference is an assistant message after u2, which is enough to count the
    // turn as answered.
    auto answered = snapshot;
    answered.committed_messages.push_back(message_of("a2", "assistant", "done", 2100));
    SessionProjection complete = SessionProjection::from_snapshot(answered, std::nullopt, 5000);
    EXPECT_FALSE(complete.active_turn) << "in-flight state is ignored when the turn was answered";
    EXPECT_EQ(complete.chat.turns.size(), 2u);
}

// A rebuild replaces what the snapshot knows, such as turns and sequence number, and carries over
// what it cannot know: draft, clients, read mark, kept texts, terminals and changes. The steps
// before the rebuild put one of each in place.
TEST(AhpSnapshot, RebuildKeepsWhatOnlyTheAhpSideKnows) {
    Session s;
    (void)s.user("u1", "hi", 3000);
    (void)s.tool_start("t1", "sh", "bash");
    (void)s.tool_update("t1", "x");
    (void)s.tool_end("t1", "completed", {{"f", "a", "b"}});
    ASSERT_TRUE(
        s.p.validate_chat_action(
               testing::action_of(
                   R"({"type":"chat/pendingMessageSet","kind":"steering","id":"stale","message":{"text":"s","origin":{"kind":"user"}}})"),
               3000)
            .accepted());
    ASSERT_TRUE(
        s.p.validate_chat_action(
               testing::action_of(
                   R"({"type":"chat/pendingMessageSet","kind":"steering","id":"live","message":{"text":"l","origin":{"kind":"user"}}})"),
               3000)
            .accepted());
    // Both steering messages are entered as pending by hand, so the rebuild starts with two and
    // has to tell them apart by the snapshot alone.
    s.p.pending_steering["stale"] = true;
    s.p.pending_steering["live"] = true;
    ASSERT_TRUE(
        s.p.validate_chat_action(
               testing::action_of(
                   R"({"type":"chat/draftChanged","draft":{"text":"typing","origin":{"kind":"user"}}})"),
               3000)
            .accepted());
    ASSERT_TRUE(s.p.validate_chat_action(
                       testing::action_of(R"({"type":"chat/isReadChanged","isRead":true})"), 3000)
                    .accepted());
    ASSERT_TRUE(s.p.set_active_client(kavrel::testing::parse_json(R"({"clientId":"c1"})"), "c1"));
    s.p.session.status |= 1u << 7;
    s.p.queued_turn_counter = 4;
    // A copy, not a reference; otherwise the check after the rebuild would compare the map with
    // itself.
    const auto kept = s.p.kept_contents;
    const auto created = s.p.created_at_ms;

    wire::SessionMeta meta = meta_of();
    meta.status = wire::SessionStatus::busy;
    auto snapshot = snapshot_of(meta, {message_of("u1", "user", "hi", 3000)});
    // Lists only live, so the rebuild must drop stale, which the daemon no longer holds, and show
    // live again among the queued messages.
    snapshot.pending_steers = {wire::PendingSteer{"live", "l", 9}};
    snapshot.snapshot_seq = 77;
    // The clock is 9000, but the modification time stays at 3000, the time of the latest activity:
    // rebuilding is not itself a change to the session.
    s.p.rebuild(snapshot, 9000);

    ASSERT_TRUE(s.p.chat.draft);
    EXPECT_EQ(s.p.chat.draft->text, "typing");
    EXPECT_EQ(s.p.session.activeClients.size(), 1u);
    EXPECT_TRUE(s.p.chat.status & status::read);
    EXPECT_TRUE(s.p.session.status & (1u << 7));
    EXPECT_EQ(s.p.kept_contents, kept);
    EXPECT_EQ(s.p.terminals.size(), 1u);
    EXPECT_EQ(s.p.session_changes.size(), 1u);
    EXPECT_EQ(s.p.created_at_ms, created);
    EXPECT_EQ(s.p.modified_at_ms, 3000u) << "the larger of old and new";
    EXPECT_EQ(s.p.queued_turn_counter, 4u);
    // Restarts because this snapshot has no partial text or thinking to number, whereas the
    // counter of queued turns goes on from 4.
    EXPECT_EQ(s.p.part_counter, 0u);
    EXPECT_EQ(s.p.last_event_seq, 77u);
    EXPECT_FALSE(s.p.pending_steering.count("stale"));
    EXPECT_TRUE(s.p.pending_steering.count("live"));
    ASSERT_TRUE(s.p.chat.queuedMessages);
    ASSERT_EQ(s.p.chat.queuedMessages->size(), 1u);
    EXPECT_EQ(s.p.chat.queuedMessages->front().id, "live");
    // Differs from a projection newly built from a snapshot, whose chat entry still lags behind
    // the chat's own status.
    EXPECT_EQ(s.p.session.chats[0].status, s.p.chat.status) << "synchronised after the rebuild";
}

TEST(AhpSummary, ChangesAndStatus) {
    Session s;
    // Before any file has changed, changes is null, not a set of zero counts.
    EXPECT_EQ(
        json::to_text(s.p.session_summary()),
        R"({"provider":"kavrel","title":"New session","status":1,"workingDirectories":["file:///work/p"],)"
        R"("resource":"ahp-session:/s1","createdAt":"1970-01-01T00:00:01.000Z","modifiedAt":"1970-01-01T00:00:01.000Z",)"
        R"("chats":[{"resource":"ahp-chat:/s1","title":"Chat","status":1}],"defaultChat":"ahp-chat:/s1","changes":null})");
    (void)s.user("u1", "hi");
    (void)s.tool_start("t1", "Write", "write");
    (void)s.tool_end("t1", "completed", {{"new.txt", std::nullopt, "1\n2\n3\n"}});
    auto summary = s.p.session_summary();
    // The file did not exist before, so all three of its lines count as additions and none as
    // deletions.
    EXPECT_EQ(json::to_text(summary.changes), R"({"files":1,"additions":3,"deletions":0})");
    // The numbers an IDE reads: running 8, waiting for an answer 24, idle 1.
    EXPECT_EQ(summary.status, 8u);
    (void)s.approval("req", R"({"toolCall":{"toolCallId":"t2","title":"W"},"options":[]})");
    EXPECT_EQ(s.p.session_summary().status, 24u);
    // Without the kept texts no diff can be computed. The file itself is still recorded, so only
    // the line counts vanish; they must not turn into zeros, which would claim an unchanged text.
    s.p.kept_contents.clear();
    EXPECT_EQ(json::to_text(s.p.session_summary().changes), R"({"files":1})")
        << "a file without a diff leaves the counts out";
    (void)s.finished("end_turn", 2000);
    // The approval was never answered, yet the end of the turn clears the waiting state as well.
    EXPECT_EQ(s.p.session_summary().status, 1u);
}

// Texts are dropped oldest first until the total fits 32 MiB or only the newest is left. 20 + 15 =
// 35 MiB is too much, so the first goes and 15 remain. Adding 40 makes 55, so the second goes, and
// the last stays alone at 40.
TEST(AhpKeptContents, OldestTextsGiveWayAboveThirtyTwoMebibytes) {
    Session s;
    const std::uint64_t mib = 1024 * 1024;
    std::string first = s.p.keep_content(std::string(20 * mib, 'a'));
    EXPECT_EQ(first, "kavrel-content:/s1/1");
    std::string second = s.p.keep_content(std::string(15 * mib, 'b'));
    EXPECT_FALSE(s.p.kept_content(first));
    EXPECT_TRUE(s.p.kept_content(second));
    std::string huge = s.p.keep_content(std::string(40 * mib, 'c'));
    EXPECT_FALSE(s.p.kept_content(second));
    EXPECT_TRUE(s.p.kept_content(huge)) << "the newest stays even above the bound";
    // The byte total and the order list must shrink with each dropped text, or later evictions
    // would work from wrong sums.
    EXPECT_EQ(s.p.kept_content_bytes, 40 * mib);
    EXPECT_EQ(s.p.kept_content_order.size(), 1u);
}

TEST(AhpKeptContents, LineDiffs) {
    // Makes n lines that differ from each other and, with another tag, from every line of the
    // other text, so each line counts as removed or added.
    auto lines = [](int n, const std::string& tag) {
        std::string out;
        for (int i = 0; i < n; ++i) out += tag + std::to_string(i) + "\n";
        return out;
    };
    struct Case {
        std::string before, after;
        // No value means the texts were too big to compare, which is different from counts of 0
        // and 0.
        std::optional<DiffCounts> diff;
        std::string_view why;
    } cases[] = {
        {"a\nb\nc\n", "a\nx\nc\n", DiffCounts{1, 1}, "middle line changed"},
        {"a\r\nb", "a\nb\n", DiffCounts{0, 0}, "CR before LF and a final LF do not count"},
        {"", "", DiffCounts{0, 0}, "no lines"},
        {lines(2000, "a"), lines(2000, "b"), DiffCounts{2000, 2000}, "2000 x 2000 is diffed"},
        {lines(2000, "a"), lines(2001, "b"), std::nullopt, "2000 x 2001 is too big"},
    };
    for (const auto& c : cases) {
        Session s;
        // The text after the change comes before the text before it in this record, the reverse of
        // the order in a tool's diff.
        FileChangeRecord record{"file:///x", s.p.keep_content(c.after), s.p.keep_content(c.before)};
        // The largest accepted case makes 2000 x 2000 = 4,000,000 line pairs; one more line makes
        // 4,002,000, and the edit is given without counts.
        EXPECT_EQ(s.p.build_file_edit(record).diff, c.diff) << c.why;
    }
}

// A list holds one record per file, merged over its changes: v0 to v1 and then v1 to v2 becomes v0
// to v2. Changing back to v0 leaves no difference, so the record goes and clients are told to
// remove the file.
TEST(AhpChangesets, FileChangedTwiceThenBack) {
    Session s;
    std::vector<FileChangeRecord> list;
    const std::string channel = "ahp-changeset:/s1/session";
    std::string original = s.p.keep_content("v0");
    FileChangeRecord first{"file:///f", s.p.keep_content("v1"), original};
    EXPECT_EQ(types_of(s.p.update_changeset(list, first, channel)), V{"changeset/fileSet"});
    FileChangeRecord second{"file:///f", s.p.keep_content("v2"), s.p.keep_content("v1")};
    EXPECT_EQ(types_of(s.p.update_changeset(list, second, channel)), V{"changeset/fileSet"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].before, original) << "the text before the first change stays";
    // The text v0 is kept anew here, so the test never hands the projection the uri in original a
    // second time.
    FileChangeRecord back{"file:///f", s.p.keep_content("v0"), s.p.keep_content("v2")};
    auto removed = s.p.update_changeset(list, back, channel);
    EXPECT_EQ(testing::texts_of(removed),
              V{R"({"type":"changeset/fileRemoved","fileId":"file:///f"})"});
    EXPECT_TRUE(list.empty());

    std::vector<FileChangeRecord> created;
    FileChangeRecord made{"file:///n", s.p.keep_content("x"), std::nullopt};
    (void)s.p.update_changeset(created, made, channel);
    // An empty text after the change is not the same as having no file before it. The created file
    // therefore stays listed, although neither side has any content.
    FileChangeRecord emptied{"file:///n", s.p.keep_content(""), s.p.keep_content("x")};
    EXPECT_EQ(types_of(s.p.update_changeset(created, emptied, channel)), V{"changeset/fileSet"})
        << "a created file never gains a before side";
    // The second change did come with a text before it, x, which must not replace the missing one
    // of the first change.
    EXPECT_FALSE(created[0].before);
}

TEST(AhpChangesets, Snapshots) {
    Session s;
    (void)s.user("u1", "hi");
    (void)s.tool_start("t1", "Write", "write");
    (void)s.tool_end("t1", "completed", {{"a", std::nullopt, "x"}});
    auto session = s.p.changeset_snapshot("ahp-changeset:/s1/session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, "ready");
    EXPECT_EQ(session->files.size(), 1u);
    EXPECT_EQ(s.p.changeset_snapshot("ahp-changeset:/s1/turn/u1")->files.size(), 1u);
    // A turn without changes, even one the session has never seen, gives a ready answer with no
    // files. Only a uri of another session or of an unknown kind, as in the last two checks, gives
    // none at all.
    auto quiet = s.p.changeset_snapshot("ahp-changeset:/s1/turn/other");
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->files.empty());
    EXPECT_FALSE(s.p.changeset_snapshot("ahp-changeset:/s2/session"));
    EXPECT_FALSE(s.p.changeset_snapshot("ahp-changeset:/s1/other"));
}

}  // namespace
}  // namespace kavrel::ahp
