// The client's session reducer: the epoch and sequence checks, each event kind's effect, the
// bounds on what it keeps, the snapshot it gives, and attach answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/session_cache.h"
#include "json/record.h"

namespace kavrel::client {
namespace {

namespace ev = wire::event;
using Kind = ApplyOutcome::Kind;

// Feeds a session cache hand-made envelopes, attach answers and snapshots, and checks the state
// they leave behind. Envelopes belong to session s1 and are stamped 1000 plus their seq, so a time
// found in the state tells which event set it. Tests about an event's effect mostly go through
// Fed, which numbers events without gaps and expects each to apply; tests about epochs, gaps and
// rebuilding call the cache directly. The cache's state is open to the tests, and some place tool
// records in it before sending the event under test.
wire::EventEnvelope envelope(std::uint64_t seq, wire::SessionEventKind event,
                             std::string epoch = "E1") {
    wire::EventEnvelope e;
    e.session_id = "s1";
    e.daemon_epoch = std::move(epoch);
    e.seq = seq;
    e.timestamp_ms = 1000 + seq;
    e.event = std::move(event);
    return e;
}

// A cache that has been given this can produce a snapshot; one without meta produces none.
wire::SessionMeta meta() {
    wire::SessionMeta m;
    m.session_id = "s1";
    m.cwd = "/w";
    m.engine = "mock";
    return m;
}

// The text is built from `m.id` because `id` has been moved from by then.
wire::CommittedMessage message(std::string id, std::string role) {
    wire::CommittedMessage m;
    m.id = std::move(id);
    m.role = std::move(role);
    m.text = "text of " + m.id;
    return m;
}

// The finish time stays unset, so a test can see whether an event filled it in.
wire::ToolCallRecord record(std::string id, std::string status) {
    wire::ToolCallRecord r;
    r.tool_call_id = std::move(id);
    r.title = "t";
    r.status = std::move(status);
    return r;
}

// A cache fed `events` from seq 1 on, each expected to apply.
struct Fed {
    SessionCache cache;
    // The seq of the last event sent. As add() raises it first, `seq + 1` read beforehand is the
    // number the next event will get.
    std::uint64_t seq = 0;

    // The meta event takes seq 1, so a test's own first event is then number 2. Passing false
    // leaves the cache without meta and starts the test's events at 1.
    explicit Fed(bool with_meta = true) {
        if (with_meta) add(ev::SessionMetaUpdated{meta()});
    }
    void add(wire::SessionEventKind event) {
        EXPECT_EQ(cache.apply_envelope(envelope(++seq, std::move(event))), ApplyOutcome::applied());
    }
};

TEST(ClientSessionCache, EpochAndSequenceChecks) {
    SessionCache cache;
    EXPECT_EQ(cache.apply_envelope(envelope(17, ev::TextDelta{"a"})), ApplyOutcome::applied())
        << "a new cache takes any first seq";
    EXPECT_EQ(cache.last_seq, 17u);
    EXPECT_EQ(cache.daemon_epoch, "E1");
    // After 17 the cache wants 18, so the outcome names the expected seq and then the one
    // received. The position stays at 17.
    EXPECT_EQ(cache.apply_envelope(envelope(19, ev::TextDelta{"b"})), ApplyOutcome::gap(18, 19));
    // A seq already seen is reported as applied although its text is dropped, so a repeat doesn't
    // look like a failure to the caller.
    EXPECT_EQ(cache.apply_envelope(envelope(17, ev::TextDelta{"c"})), ApplyOutcome::applied());
    EXPECT_EQ(cache.in_flight_assistant->text, "a") << "the gap and the repeat changed nothing";
    // 18 would be the next seq, so the epoch alone causes the refusal.
    EXPECT_EQ(cache.apply_envelope(envelope(18, ev::TextDelta{"d"}, "E2")),
              ApplyOutcome::epoch_mismatch("E1", "E2"));
    // Seq 1 would pass as a harmless repeat if the seq were checked before the epoch.
    EXPECT_EQ(cache.apply_envelope(envelope(1, ev::TextDelta{"d"}, "E2")),
              ApplyOutcome::epoch_mismatch("E1", "E2"))
        << "whatever its seq";
    // That 18 is still accepted in E1 shows that the two refusals left the position where it was.
    EXPECT_EQ(cache.apply_envelope(envelope(18, ev::BtwDelta{"b1", "x"})), ApplyOutcome::applied());
    EXPECT_EQ(cache.last_seq, 18u) << "a side question advances the seq and nothing else";
    EXPECT_EQ(cache.in_flight_assistant->text, "a");
}

// Output is kept whole, while a line that starts with a mark such as U+2713 is also kept as a
// progress line, without its line feed. The plain line "a" is output only.
TEST(ClientSessionCache, ToolOutputAndProgressLines) {
    Fed f;
    f.add(ev::ToolStart{"tc1", "Run ls", "bash", std::nullopt});
    f.add(ev::ToolUpdate{"tc1", "a\n"});
    f.add(ev::ToolUpdate{"tc1", "\xE2\x9C\x93 done\n"});
    // Meta, start and two updates took seqs 1 to 4, so the end is number 5 and the finish time
    // 1005.
    const std::uint64_t end_seq = f.seq + 1;
    f.add(ev::ToolEnd{"tc1", "completed", {}, std::nullopt, std::nullopt});
    ASSERT_EQ(f.cache.active_tool_calls.size(), 1u);
    const wire::ToolCallRecord& r = f.cache.active_tool_calls[0];
    EXPECT_EQ(r.output, "a\n\xE2\x9C\x93 done\n");
    EXPECT_EQ(r.progress_lines, std::vector<std::string>{"\xE2\x9C\x93 done"});
    EXPECT_EQ(r.finished_at_ms, 1000 + end_seq);
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.tool_name, "bash");
    // Ending a call removes it from the running tools, while its record stays among the active
    // calls until a message takes it.
    EXPECT_TRUE(f.cache.running_tools.empty());

    // A restart of the same call keeps what the record has and what the event lacks.
    f.add(ev::ToolStart{"tc1", "Run ls again", std::nullopt, json::Value(1)});
    // The second start carries the same id, so it updates the record in place: the title and
    // status are new, and the missing tool name leaves "bash" standing.
    EXPECT_EQ(f.cache.active_tool_calls.size(), 1u);
    EXPECT_EQ(f.cache.active_tool_calls[0].title, "Run ls again");
    EXPECT_EQ(f.cache.active_tool_calls[0].tool_name, "bash");
    EXPECT_EQ(f.cache.active_tool_calls[0].status, "running");
    EXPECT_EQ(f.cache.active_tool_calls[0].output, r.output);
}

TEST(ClientSessionCache, OutputTailIsCutAtACharacterStart) {
    struct Case {
        const char* why;
        std::string chunk;
        // The number of bytes expected in the tail.
        std::size_t kept;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // The limit is 65536 bytes, and a cut inside a character moves forward to the next start. In
    // the second case the chunk has 1 + 3 + 65534 = 65538 bytes, so the cut falls at offset 2,
    // inside the character at offsets 1 to 3; it moves to 4 and 65534 bytes remain. In the third
    // the character fills offsets 0 to 2, so the cut moves from 2 to 3 and 65535 remain.
    const Case cases[] = {
        {"the cut falls on a character start", std::string(65536 + 10, 'x'), 65536},
        {"one byte into a character", "x" + euro + std::string(65536 - 2, 'y'), 65534},
        {"two bytes into a character", euro + std::string(65536 - 1, 'y'), 65535},
    };
    for (const Case& c : cases) {
        Fed f;
        f.add(ev::ToolStart{"tc", "n", std::nullopt, std::nullopt});
        f.add(ev::ToolUpdate{"tc", c.chunk});
        // The call is left unended on purpose, since an ended call is no longer found in this map.
        const std::string& tail = f.cache.running_tools.at("tc").output_tail;
        EXPECT_EQ(tail.size(), c.kept) << c.why;
        // Compared with the end of the chunk, so keeping the right number of bytes from the wrong
        // place fails too.
        EXPECT_EQ(tail, c.chunk.substr(c.chunk.size() - c.kept)) << c.why;
    }
}

TEST(ClientSessionCache, RepeatedProgressLinesAndTheirBound) {
    Fed f;
    f.add(ev::ToolStart{"tc", "n", std::nullopt, std::nullopt});
    const std::string one = "\xE2\x96\xB8 one";
    const std::string two = "\xE2\x9C\x97 two";
    // The second copy ends in a carriage return and a line feed. Both are removed before
    // comparing, so it counts as the same line.
    f.add(ev::ToolUpdate{"tc", one + "\n" + one + "\r\n"});
    EXPECT_EQ(f.cache.active_tool_calls[0].progress_lines.size(), 1u) << "twice in a row: once";
    // Only the line just before is compared: `one` is kept again once `two` stands between. It
    // also counts without a line feed at its end.
    f.add(ev::ToolUpdate{"tc", two + "\n" + one});
    EXPECT_EQ(f.cache.active_tool_calls[0].progress_lines,
              (std::vector<std::string>{one, two, one}));
    // Three lines are held already, so 61 more reach the bound of 64 exactly and nothing has been
    // dropped yet.
    for (int i = 0; i < 61; ++i) f.add(ev::ToolUpdate{"tc", "\xE2\x9C\x93 " + std::to_string(i)});
    EXPECT_EQ(f.cache.active_tool_calls[0].progress_lines.size(), 64u);
    EXPECT_EQ(f.cache.active_tool_calls[0].progress_lines.front(), one);
    f.add(ev::ToolUpdate{"tc", "\xE2\x9C\x93 65th"});
    EXPECT_EQ(f.cache.active_tool_calls[0].progress_lines.size(), 64u);
    EXPECT_EQ(f.cache.active_tool_calls[0].progress_lines.front(), two) << "the first went";
}

TEST(ClientSessionCache, TurnFinishedSettlesTheTurnsToolCalls) {
    Fed f;
    // One call still running and one already ended, both without a finish time, to show which of
    // them the turn's end touches.
    f.cache.active_tool_calls = {record("run", "running"), record("bad", "failed")};
    f.add(ev::TextDelta{"said"});
    f.add(ev::ThinkingDelta{"thought"});
    // Meta, text and thinking took seqs 1 to 3, so the turn ends at 4: the new message is
    // "assistant-tools-4", stamped 1004.
    const std::uint64_t seq = f.seq + 1;
    f.add(ev::TurnFinished{"cancelled"});
    ASSERT_EQ(f.cache.committed_messages.size(), 1u);
    const wire::CommittedMessage& m = f.cache.committed_messages.back();
    EXPECT_EQ(m.id, "assistant-tools-" + std::to_string(seq));
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.text, "said");
    EXPECT_EQ(m.thinking, "thought");
    EXPECT_EQ(m.timestamp_ms, 1000 + seq);
    ASSERT_EQ(m.tool_calls.size(), 2u);
    // The running call takes its status from the stop reason "cancelled"; with "end_turn", as in
    // the next test, open calls become "completed".
    EXPECT_EQ(m.tool_calls[0].status, "cancelled");
    EXPECT_EQ(m.tool_calls[0].finished_at_ms, 1000 + seq);
    EXPECT_EQ(m.tool_calls[1].status, "failed");
    // A call that has already ended is moved as it is, and a missing finish time is not filled in.
    EXPECT_FALSE(m.tool_calls[1].finished_at_ms);
    EXPECT_TRUE(f.cache.active_tool_calls.empty());
    EXPECT_FALSE(f.cache.in_flight_assistant);
    EXPECT_EQ(f.cache.session_meta->status, wire::SessionStatus::idle);
    EXPECT_EQ(f.cache.session_meta->last_stop_reason, "cancelled");

    // Nothing active: the streamed text goes and nothing is pushed.
    f.add(ev::TextDelta{"lost"});
    f.add(ev::TurnFinished{"end_turn"});
    EXPECT_EQ(f.cache.committed_messages.size(), 1u);
    EXPECT_FALSE(f.cache.in_flight_assistant);
}

TEST(ClientSessionCache, AnAssistantMessageTakesTheEndedCallsAndTheTurnsEndTheRest) {
    Fed f;
    f.cache.active_tool_calls = {record("a", "completed"), record("b", "running"),
                                 record("c", "pending"), record("d", "failed")};
    // The message takes "a" and "d", which have ended, in their order. "b" and "c" are still open
    // and stay active for the turn's end to settle.
    f.add(ev::MessageCommitted{message("m1", "assistant")});
    const wire::CommittedMessage& m1 = f.cache.committed_messages.back();
    ASSERT_EQ(m1.tool_calls.size(), 2u);
    EXPECT_EQ(m1.tool_calls[0].tool_call_id, "a");
    EXPECT_EQ(m1.tool_calls[1].tool_call_id, "d");
    ASSERT_EQ(f.cache.active_tool_calls.size(), 2u);

    const std::uint64_t seq = f.seq + 1;
    f.add(ev::TurnFinished{"end_turn"});
    const wire::CommittedMessage& m2 = f.cache.committed_messages.back();
    EXPECT_EQ(m2.id, "assistant-tools-" + std::to_string(seq));
    // Nothing was streamed since the last commit, so the message made for the leftover calls has
    // no text.
    EXPECT_EQ(m2.text, "");
    ASSERT_EQ(m2.tool_calls.size(), 2u);
    EXPECT_EQ(m2.tool_calls[0].status, "completed");
    EXPECT_EQ(m2.tool_calls[1].status, "completed");

    // Another role is pushed as it is and takes nothing.
    f.cache.active_tool_calls = {record("e", "completed")};
    f.add(ev::MessageCommitted{message("u", "user")});
    EXPECT_TRUE(f.cache.committed_messages.back().tool_calls.empty());
    EXPECT_EQ(f.cache.active_tool_calls.size(), 1u);
}

TEST(ClientSessionCache, TheCommittedQueueIsBoundedAndTheSnapshotShowsTheLast200) {
    Fed f;
    // One message more than the queue holds, so the first is dropped while the total goes on
    // counting it.
    for (int i = 1; i <= 5001; ++i) f.add(ev::MessageCommitted{message(std::to_string(i), "user")});
    EXPECT_EQ(f.cache.committed_messages.size(), 5000u);
    EXPECT_EQ(f.cache.committed_messages.front().id, "2");
    EXPECT_EQ(f.cache.total_messages, 5001u);
    auto snapshot = f.cache.to_snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->total_messages, 5001u);
    // The index is zero-based over the whole history: 5001 - 200 = 4801. The ids start at 1, so
    // the message at that index is "4802".
    EXPECT_EQ(snapshot->history_start_index, 4801u);
    EXPECT_TRUE(snapshot->has_more_history);
    ASSERT_EQ(snapshot->committed_messages.size(), 200u);
    EXPECT_EQ(snapshot->committed_messages.front().id, "4802");
    EXPECT_EQ(snapshot->committed_messages.back().id, "5001");
}

// The snapshot text is spliced from message texts kept since their commit; it must be what the
// snapshot's own writer gives, across the 200-message window and after a rebuild.
TEST(ClientSessionCache, TheSnapshotTextIsTheSnapshotsOwnText) {
    // Makes messages that are hard to splice: the text contains the very key the snapshot uses,
    // along with quotes, a backslash, a non-ASCII letter and a line feed that need care in JSON.
    // Tool calls on each third message and thinking on each fifth vary which members are filled.
    auto tricky = [](int i) {
        wire::CommittedMessage m = message(std::to_string(i), i % 2 ? "user" : "assistant");
        m.text = "say \"committed_messages\":[] \\ \u00e9\n" + m.id;
        if (i % 3 == 0) m.tool_calls = {record("t" + m.id, "completed")};
        if (i % 5 == 0) m.thinking = "hm";
        return m;
    };
    auto expect_same = [](const SessionCache& cache, const std::string& when) {
        SCOPED_TRACE(when);
        // Starts with a bracket to show that the writer appends to the text it is given and
        // doesn't replace it.
        std::string text = "[";
        cache.write_snapshot_text(text);
        auto snapshot = cache.to_snapshot();
        EXPECT_EQ(text, "[" + (snapshot ? json::to_text(*snapshot) : std::string("null")));
    };

    Fed no_meta(false);
    no_meta.add(ev::MessageCommitted{tricky(1)});
    expect_same(no_meta.cache, "no meta");

    // 199, 200 and 201 lie around the edge of the 200-message window, 0 and 1 test the list's
    // separators, and 450 leaves most messages outside it.
    for (int count : {0, 1, 199, 200, 201, 450}) {
        Fed f;
        for (int i = 1; i <= count; ++i) f.add(ev::MessageCommitted{tricky(i)});
        f.add(ev::TextDelta{"in \"flight\""});
        f.add(ev::ToolStart{"r", "Run ls", "bash", std::nullopt});
        expect_same(f.cache, std::to_string(count) + " committed");
    }

    // One rebuild that fits the window and one that exceeds it.
    for (int count : {2, 250}) {
        wire::SessionStateSnapshot s;
        s.snapshot_seq = 9;
        // The epoch holds the key's text as well, so a search for it in the finished snapshot
        // could match in the wrong member.
        s.daemon_epoch = "E3 \"committed_messages\":[]";
        for (int i = 1; i <= count; ++i) s.committed_messages.push_back(tricky(i));
        s.total_messages = 300;
        s.session_meta = meta();
        SessionCache cache;
        cache.rebuild(s);
        expect_same(cache, "rebuilt from " + std::to_string(count));
        // The rebuilt cache stands at seq 9, so these must be 10, 11 and 12 and carry the
        // snapshot's epoch, or they would be refused. They mix newly committed messages with those
        // that came from the snapshot.
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(cache.apply_envelope(
                          envelope(9 + i, ev::MessageCommitted{tricky(1000 + i)}, s.daemon_epoch)),
                      ApplyOutcome::applied());
        }
        expect_same(cache, "rebuilt from " + std::to_string(count) + ", then 3 more");
    }
}

TEST(ClientSessionCache, WithoutMetaTheMetaPartsAreSkippedAndThereIsNoSnapshot) {
    Fed f(false);
    f.add(ev::SessionStatusChanged{wire::SessionStatus::busy});
    f.add(ev::TextDelta{"x"});
    f.add(ev::Error{"e"});
    f.add(ev::MessageCommitted{message("m", "assistant")});
    // Streams again after the commit so that the idle status below has something to drop.
    f.add(ev::TextDelta{"y"});
    f.add(ev::SessionStatusChanged{wire::SessionStatus::idle});
    EXPECT_FALSE(f.cache.in_flight_assistant) << "idle drops the stream, meta or not";
    EXPECT_EQ(f.cache.committed_messages.size(), 1u);
    EXPECT_FALSE(f.cache.to_snapshot()) << "messages held, but no meta";

    Fed g;
    g.add(ev::Error{"boom"});
    g.add(ev::SessionStatusChanged{wire::SessionStatus::aborting});
    EXPECT_EQ(g.cache.session_meta->last_error, "boom") << "aborting keeps the error";
    g.add(ev::SessionStatusChanged{wire::SessionStatus::busy});
    EXPECT_FALSE(g.cache.session_meta->last_error) << "busy clears it";
}

TEST(ClientSessionCache, ApprovalsAndSteers) {
    Fed f;
    wire::PendingApproval b;
    b.request_id = "b";
    wire::PendingApproval a;
    a.request_id = "a";
    // "b" is added before "a", so that key order and arrival order differ in the snapshot.
    f.add(ev::ApprovalRequested{b});
    f.add(ev::ApprovalRequested{a});
    // The same request id again replaces the entry, so two remain.
    f.add(ev::ApprovalRequested{a});
    EXPECT_EQ(f.cache.pending_approvals.size(), 2u);
    EXPECT_EQ(f.cache.to_snapshot()->pending_approvals.front().request_id, "a") << "in key order";
    f.add(ev::ApprovalResolved{"a", "allow_once"});
    EXPECT_EQ(f.cache.pending_approvals.size(), 1u);

    f.add(ev::SteerQueued{"s", "first"});
    f.add(ev::SteerQueued{"t", "other"});
    // Unlike approvals, steers are a list: a repeated id adds a second entry, which carries the
    // seq of its own event.
    f.add(ev::SteerQueued{"s", "again"});
    ASSERT_EQ(f.cache.pending_steers.size(), 3u);
    EXPECT_EQ(f.cache.pending_steers[2].seq, f.seq);
    // Clearing "s" removes both of its entries and leaves "t".
    f.add(ev::SteerCleared{"s", "aborted"});
    ASSERT_EQ(f.cache.pending_steers.size(), 1u);
    EXPECT_EQ(f.cache.pending_steers[0].steer_id, "t");
    f.add(ev::SteerAnnounced{"t"});
    EXPECT_TRUE(f.cache.pending_steers.empty());
}

TEST(ClientSessionCache, AttachAnswers) {
    // A replay onto an empty cache stops at the first gap.
    SessionCache replayed;
    wire::AttachResponse replay;
    replay.current_epoch = "E1";
    replay.events = std::vector<wire::EventEnvelope>{envelope(5, ev::TextDelta{"a"}),
                                                     envelope(6, ev::TextDelta{"b"}),
                                                     envelope(8, ev::TextDelta{"c"})};
    // An empty cache takes 5 as its first seq, then 6, and refuses 8 because 7 is missing. The
    // events before the gap stay applied, which gives the text "ab" and the position 6.
    EXPECT_EQ(replayed.apply_attach(replay), ApplyOutcome::gap(7, 8));
    EXPECT_EQ(replayed.last_seq, 6u);
    EXPECT_EQ(replayed.in_flight_assistant->text, "ab");

    // Another epoch without a gap answer changes nothing.
    wire::AttachResponse other;
    other.current_epoch = "E2";
    EXPECT_EQ(replayed.apply_attach(other), ApplyOutcome::epoch_mismatch("E1", "E2"));
    EXPECT_EQ(replayed.daemon_epoch, "E1");

    // A gap answer without a snapshot moves the position and keeps the rest.
    Fed f;
    f.add(ev::MessageCommitted{message("m", "user")});
    wire::AttachResponse moved;
    moved.gap = true;
    moved.current_epoch = "E2";
    // The position is taken from the answer itself, since there is no snapshot to read it from.
    moved.snapshot_seq = 40;
    EXPECT_EQ(f.cache.apply_attach(moved), ApplyOutcome::replaced());
    EXPECT_EQ(f.cache.daemon_epoch, "E2");
    EXPECT_EQ(f.cache.last_seq, 40u);
    EXPECT_EQ(f.cache.committed_messages.size(), 1u);

    // A gap answer with a snapshot replaces everything; the snapshot comes back the same.
    wire::SessionStateSnapshot s;
    s.snapshot_seq = 9;
    s.daemon_epoch = "E3";
    s.committed_messages = {message("x", "user"), message("y", "assistant")};
    s.total_messages = 250;
    // With a total of 250 and two messages held, a recomputed start would be 248. Getting 50 back
    // shows that the cache keeps the snapshot's own value.
    s.history_start_index = 50;
    s.has_more_history = true;
    s.in_flight_assistant = wire::InFlightAssistant{"t", "", {}};
    // "r2" is listed before "r1" so that the cache's key order shows as a change.
    s.running_tools = {wire::RunningTool{"r2", "n", "running", "o"},
                       wire::RunningTool{"r1", "n", "running", ""}};
    s.active_tool_calls = {record("r2", "running")};
    s.pending_steers = {wire::PendingSteer{"s", "p", 3}};
    s.session_meta = meta();
    wire::AttachResponse full;
    full.gap = true;
    full.current_epoch = "E3";
    full.snapshot = s;
    EXPECT_EQ(f.cache.apply_attach(full), ApplyOutcome::replaced());
    auto back = f.cache.to_snapshot();
    ASSERT_TRUE(back);
    // Only the expected value is reordered; the answer got its own copy of the snapshot before.
    std::swap(s.running_tools[0], s.running_tools[1]);  // held in key order
    // Comparing the whole text covers all the members the writer puts out, and a leftover of the
    // earlier message "m" would show too.
    EXPECT_EQ(json::to_text(*back), json::to_text(s));
}

}  // namespace
}  // namespace kavrel::client
