// How a session's cached state folds events in, and what its snapshot shows.

#include "session_bus/live_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"
#include "wire/session_events.h"

namespace kavrel::daemon {
namespace {

namespace ev = wire::event;

// A cut can damage only the front of the text, so the first byte decides. Empty text counts as a
// boundary, which also keeps front() from being called on it.
bool starts_on_char_boundary(const std::string& text) {
    return text.empty() || !text::utf8::is_continuation(text.front());
}

// A state fed events with consecutive seqs; each event's time is 1000 + its seq.
struct Fed {
    // Public, so tests read the folded state directly instead of going through a snapshot.
    SessionLiveState state{wire::SessionMeta{.session_id = "s-1"}};
    std::uint64_t seq = 0;

    // The counter moves before the event is applied, so the first event has seq 1 and time 1001.
    // Returning the object lets a test chain events in the order they happen. Expected seqs and
    // times in the tests follow from that order, so an event added in the middle shifts the later
    // ones.
    Fed& operator<<(wire::SessionEventKind event) {
        ++seq;
        state.apply_event(event, seq, 1000 + seq);
        return *this;
    }
};

// Leaves the other fields at their defaults. In particular the message has no tool calls of its
// own, which decides whether an assistant message takes the turn's records.
wire::CommittedMessage message(std::string id, std::string role = "user") {
    wire::CommittedMessage m;
    m.id = std::move(id);
    m.role = std::move(role);
    return m;
}

// Output and exit code stay unset, so a test that needs them fills them in on the returned event.
ev::ToolEnd tool_end(std::string id, std::string status) {
    ev::ToolEnd end;
    end.tool_call_id = std::move(id);
    end.status = std::move(status);
    return end;
}

TEST(AppendBounded, KeepsTheNewestBytesFromACharacterBoundary) {
    struct Case {
        std::string text, more;
        std::size_t limit;
        std::string expected;
        const char* why;
    };
    // The limit counts bytes, and the result may be shorter than it. In the fourth case the last 5
    // of the chunk's 6 bytes begin inside its first character, so the start moves on to the second
    // one and 3 bytes remain; the old text is gone completely.
    const std::vector<Case> cases = {
        {"ab", "cd", 4, "abcd", "fits"},
        {"ab", "cde", 4, "bcde", "front cut by one byte"},
        // "é" is C3 A9: cutting at its second byte moves on to the next character.
        {"\xC3\xA9\xC3\xA9", "x", 4, "\xC3\xA9x", "cut inside a character"},
        {"old", "\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC", "the chunk alone is too long"},
        {"", "abcdef", 3, "def", "empty text"},
    };
    for (const Case& c : cases) {
        // The function changes its argument in place, so it works on a copy of the constant case.
        std::string text = c.text;
        append_bounded(text, c.more, c.limit);
        EXPECT_EQ(text, c.expected) << c.why;
    }
}

TEST(ProgressLines, KeepsMarkedTrimmedLinesWithoutRepeats) {
    struct Case {
        std::vector<std::string> before;
        std::string text;
        std::vector<std::string> expected;
        const char* why;
    };
    // The space after each mark also ends the hex escape: a letter such as "a" or "b" written
    // directly after it would be read as another hex digit.
    const std::vector<Case> cases = {
        {{},
         "\xE2\x96\xB8 build\r\nplain\n  \xE2\x9C\x93 ok  \n\xE2\x9C\x97 failed",
         {"\xE2\x96\xB8 build", "\xE2\x9C\x93 ok", "\xE2\x9C\x97 failed"},
         "CR removed, trimmed, a last line without line feed counts"},
        {{},
         "\xC2\xA0\xE3\x80\x80\xE2\x9C\x93 wide\xE3\x80\x80\n",
         {"\xE2\x9C\x93 wide"},
         "Unicode white space trimmed"},
        {{"\xE2\x9C\x93 a"},
         "\xE2\x9C\x93 a\n\xE2\x9C\x93 a\n",
         {"\xE2\x9C\x93 a"},
         "equal to the last one: once"},
        {{},
         "\xE2\x9C\x93 a\n\xE2\x9C\x93 b\n\xE2\x9C\x93 a\n",
         {"\xE2\x9C\x93 a", "\xE2\x9C\x93 b", "\xE2\x9C\x93 a"},
         "another line between: twice"},
        {{}, "x \xE2\x9C\x93 not first\n\n", {}, "the mark must begin the line"},
    };
    for (const Case& c : cases) {
        // The function adds to lines that are already there. A repeat is judged against the last
        // line held, even when an earlier call added it, and not against the whole list.
        std::vector<std::string> lines = c.before;
        add_progress_lines(lines, c.text);
        EXPECT_EQ(lines, c.expected) << c.why;
    }

    // The numbers make the lines differ, so none is dropped as a repeat. Of 70 lines the newest 64
    // stay: the first 6 go and the list begins at step 7.
    std::string seventy;
    for (int i = 1; i <= 70; ++i) seventy += "\xE2\x96\xB8 step " + std::to_string(i) + "\n";
    std::vector<std::string> lines;
    add_progress_lines(lines, seventy);
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines.front(), "\xE2\x96\xB8 step 7");
    EXPECT_EQ(lines.back(), "\xE2\x96\xB8 step 70");
}

TEST(LiveState, ToolOutputIsBoundedAndCutOnCharacterBoundaries) {
    Fed fed;
    // The update and the end below carry the same id, "t1", which is how they find this tool.
    fed << ev::ToolStart{"t1", "Run", "bash", std::nullopt};
    std::string chunk = "a";  // one byte first, so the cut points fall inside "€"
    while (chunk.size() < 200000) chunk += "\xE2\x82\xAC";
    // The loop stops at 200002 bytes: 1 for the "a" and 3 for each of 66667 characters. One update
    // feeds both the running tool's tail and the turn's record, each under its own limit.
    fed << ev::ToolUpdate{"t1", chunk};
    // This refers into the running tool's entry, which is gone after tool_end, so it must be read
    // before that event is fed.
    const std::string& tail = fed.state.running_tools.at("t1").output_tail;
    const std::string& output = fed.state.active_tool_calls.at(0).output;
    EXPECT_LE(tail.size(), SessionLiveState::kMaxOutputTailBytes);
    // Moving on from a cut inside a 3-byte character drops at most 2 further bytes. A kept text is
    // therefore longer than the limit minus 3, which shows that no more than needed was thrown
    // away.
    EXPECT_GT(tail.size(), SessionLiveState::kMaxOutputTailBytes - 3);
    EXPECT_LE(output.size(), SessionLiveState::kMaxToolOutputBytes);
    EXPECT_GT(output.size(), SessionLiveState::kMaxToolOutputBytes - 3);
    EXPECT_TRUE(starts_on_char_boundary(tail));
    EXPECT_TRUE(starts_on_char_boundary(output));
    // Being a suffix of the chunk shows that the newest bytes were kept, and kept unchanged.
    EXPECT_TRUE(chunk.ends_with(tail));
    EXPECT_TRUE(chunk.ends_with(output));

    // tool_end's output replaces the collected one, under the same bound.
    ev::ToolEnd end = tool_end("t1", "completed");
    end.output = "\xE2\x9C\x93 done";
    end.exit_code = 0;
    fed << end;
    // Ending the tool removes it from the running ones, but its record stays with the turn until a
    // message takes it.
    EXPECT_TRUE(fed.state.running_tools.empty());
    const wire::ToolCallRecord& record = fed.state.active_tool_calls.at(0);
    EXPECT_EQ(record.output, "\xE2\x9C\x93 done");
    // The chunk held no marked line, so the one progress line comes from the final output.
    EXPECT_EQ(record.progress_lines, std::vector<std::string>{"\xE2\x9C\x93 done"});
    EXPECT_EQ(record.exit_code, 0);
    // The end is the third event, so the time is 1003.
    EXPECT_EQ(record.finished_at_ms, 1000u + fed.seq);
}

TEST(LiveState, ToolEventsForUnknownIdsChangeNothing) {
    Fed fed;
    fed << ev::ToolStart{"t1", "Read", std::nullopt, std::nullopt};
    // Epoch and seq are arguments of the snapshot. Passing the same ones both times means that a
    // difference can come only from the state.
    const wire::SessionStateSnapshot before = fed.state.snapshot("e", 0);
    // The chunk has a marked line and the end has a final status, so either event would show in
    // the snapshot if it were attached to the wrong tool.
    fed << ev::ToolUpdate{"nobody", "\xE2\x9C\x93 x"} << tool_end("nobody", "failed");
    EXPECT_EQ(fed.state.snapshot("e", 0), before);
}

TEST(LiveState, ARestartedToolKeepsItsRecord) {
    Fed fed;
    fed << ev::ToolStart{"t1", "Read", "read", json::Value("first")};
    fed << ev::ToolUpdate{"t1", "out"};
    // "pending" is not a finished status, and the record stays in the turn for the restart to find
    // by its id.
    fed << tool_end("t1", "pending");
    fed << ev::ToolStart{"t1", "Read again", std::nullopt, std::nullopt};
    // The second start must reuse the record. A second entry would list the same tool call twice
    // in the turn.
    ASSERT_EQ(fed.state.active_tool_calls.size(), 1u);
    const wire::ToolCallRecord& record = fed.state.active_tool_calls[0];
    EXPECT_EQ(record.title, "Read again");
    EXPECT_EQ(record.tool_name, "read");  // kept: not given again
    EXPECT_EQ(record.raw_input, json::Value("first"));
    EXPECT_EQ(record.status, "running");
    EXPECT_EQ(record.output, "out");
    // The time of the first start, event 1, and not of the restart, event 4.
    EXPECT_EQ(record.started_at_ms, 1001u);
    // The running entry begins anew with an empty tail, although the record above still holds the
    // earlier output.
    EXPECT_EQ(fed.state.running_tools.at("t1").output_tail, "");
}

TEST(LiveState, StatusChangesClearWhatTheyEnd) {
    Fed fed;
    // Sets up one thing of each kind that a status change might clear: an error, streamed text,
    // streamed thinking and, on the next line, a running tool.
    fed << ev::Error{"boom"} << ev::TextDelta{"hi"} << ev::ThinkingDelta{"hm"};
    fed << ev::ToolStart{"t1", "Run", std::nullopt, std::nullopt};
    fed << ev::SessionStatusChanged{wire::SessionStatus::aborting};
    // Aborting ends nothing yet: both the error and the streamed answer stay.
    EXPECT_EQ(fed.state.session_meta.last_error, "boom");
    EXPECT_EQ(fed.state.in_flight_assistant, (wire::InFlightAssistant{"hi", "hm", {}}));

    // Going busy clears the last error and leaves the streamed answer alone.
    fed << ev::SessionStatusChanged{wire::SessionStatus::busy};
    EXPECT_EQ(fed.state.session_meta.last_error, std::nullopt);
    EXPECT_TRUE(fed.state.in_flight_assistant.has_value());

    // Going idle drops the streamed answer and the running tools, whether or not they ended.
    fed << ev::SessionStatusChanged{wire::SessionStatus::idle};
    EXPECT_EQ(fed.state.session_meta.status, wire::SessionStatus::idle);
    EXPECT_FALSE(fed.state.in_flight_assistant.has_value());
    EXPECT_TRUE(fed.state.running_tools.empty());
    EXPECT_EQ(fed.state.active_tool_calls.size(), 1u);  // still waits for the turn's end
}

TEST(LiveState, AnAssistantMessageTakesTheFinishedToolCalls) {
    Fed fed;
    // Three tools with three different ends. "completed" and "failed" count as finished, "pending"
    // does not, so the assistant message below may take a and c but must leave b.
    fed << ev::TextDelta{"streamed"} << ev::ToolStart{"a", "A", std::nullopt, std::nullopt}
        << ev::ToolStart{"b", "B", std::nullopt, std::nullopt}
        << ev::ToolStart{"c", "C", std::nullopt, std::nullopt} << tool_end("a", "completed")
        << tool_end("b", "pending") << tool_end("c", "failed");
    fed << ev::MessageCommitted{message("u1")};
    EXPECT_TRUE(fed.state.in_flight_assistant.has_value());  // a user message leaves it

    fed << ev::MessageCommitted{message("m1", "assistant")};
    EXPECT_FALSE(fed.state.in_flight_assistant.has_value());
    const wire::CommittedMessage& taken = fed.state.committed_messages.back();
    // Taken records keep the order in which the tools started.
    ASSERT_EQ(taken.tool_calls.size(), 2u);
    EXPECT_EQ(taken.tool_calls[0].tool_call_id, "a");
    EXPECT_EQ(taken.tool_calls[1].tool_call_id, "c");
    ASSERT_EQ(fed.state.active_tool_calls.size(), 1u);
    EXPECT_EQ(fed.state.active_tool_calls[0].tool_call_id, "b");

    // A message with its own tool calls leaves the turn's records alone.
    wire::CommittedMessage own = message("m2", "assistant");
    own.tool_calls.push_back(wire::ToolCallRecord{.tool_call_id = "x", .status = "completed"});
    // By now b is finished and could be taken. The message already lists a call, so it is stored
    // exactly as given and b stays with the turn.
    fed << tool_end("b", "completed") << ev::MessageCommitted{own};
    EXPECT_EQ(fed.state.committed_messages.back(), own);
    EXPECT_EQ(fed.state.active_tool_calls.size(), 1u);
}

TEST(LiveState, TurnFinishedCommitsWhatIsLeftOfTheTurn) {
    struct Case {
        const char* stop_reason;
        bool tool_started;
        const char* open_status;  // of the tool that never ended
        std::optional<std::string> committed_text;
        const char* why;
    };
    // With tools started the events are status 1, text 2, start 3, end 4, start 5 and
    // turn_finished 6. The committed message is then "assistant-tools-6" with time 1006, and the
    // tool that ended earlier keeps its time, 1004.
    const std::vector<Case> cases = {
        {"cancelled", true, "cancelled", "partial", "a cancelled turn cancels the open tool"},
        {"end_turn", true, "completed", "partial", "otherwise the open tool completes"},
        {"end_turn", false, nullptr, std::nullopt, "no tool calls: the streamed text is dropped"},
    };
    for (const Case& c : cases) {
        Fed fed;
        fed << ev::SessionStatusChanged{wire::SessionStatus::busy} << ev::TextDelta{"partial"};
        if (c.tool_started) {
            fed << ev::ToolStart{"done", "D", std::nullopt, std::nullopt}
                << tool_end("done", "failed")
                << ev::ToolStart{"open", "O", std::nullopt, std::nullopt};
        }
        fed << ev::TurnFinished{c.stop_reason};
        // Read after turn_finished was applied, so it is that event's own time.
        const std::uint64_t finished_at = 1000 + fed.seq;
        EXPECT_EQ(fed.state.session_meta.status, wire::SessionStatus::idle) << c.why;
        EXPECT_EQ(fed.state.session_meta.last_stop_reason, c.stop_reason) << c.why;
        EXPECT_FALSE(fed.state.in_flight_assistant.has_value()) << c.why;
        EXPECT_TRUE(fed.state.running_tools.empty()) << c.why;
        EXPECT_TRUE(fed.state.active_tool_calls.empty()) << c.why;
        // Without tool calls nothing is committed, so the case ends here. This also keeps the null
        // open_status of that case from being used below.
        if (!c.committed_text) {
            EXPECT_TRUE(fed.state.committed_messages.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(fed.state.committed_messages.size(), 1u) << c.why;
        const wire::CommittedMessage& m = fed.state.committed_messages[0];
        EXPECT_EQ(m.id, "assistant-tools-" + std::to_string(fed.seq)) << c.why;
        EXPECT_EQ(m.role, "assistant");
        EXPECT_EQ(m.text, *c.committed_text);
        EXPECT_EQ(m.thinking, std::nullopt);  // none was streamed
        EXPECT_EQ(m.timestamp_ms, finished_at);
        // Both tools go into the one message in starting order: the ended one first, the one still
        // open second.
        ASSERT_EQ(m.tool_calls.size(), 2u);
        EXPECT_EQ(m.tool_calls[0].status, "failed");  // ended ones stay as they are
        EXPECT_EQ(m.tool_calls[0].finished_at_ms, 1000u + 4);
        EXPECT_EQ(m.tool_calls[1].status, c.open_status) << c.why;
        EXPECT_EQ(m.tool_calls[1].finished_at_ms, finished_at) << c.why;
    }
}

TEST(LiveState, CommittedMessagesAreCappedAndTheSnapshotShowsTheNewest) {
    struct Case {
        int committed;
        std::uint64_t total, start;
        bool has_more;
        std::size_t shown;
    };
    // At most 5000 messages are kept and a snapshot shows the newest 200. After 5001 the first is
    // dropped, and the start index is 5000 - 200 = 4800: it counts from the oldest message still
    // kept, not from the first one ever committed. The cases with 200 and 201 lie on the two sides
    // of having more history.
    const std::vector<Case> cases = {
        {5001, 5000, 4800, true, 200},
        {200, 200, 0, false, 200},
        {201, 201, 1, true, 200},
        {3, 3, 0, false, 3},
    };
    for (const Case& c : cases) {
        Fed fed;
        for (int i = 1; i <= c.committed; ++i) {
            fed << ev::MessageCommitted{message("m" + std::to_string(i))};
        }
        const wire::SessionStateSnapshot snap = fed.state.snapshot("epoch", 77);
        EXPECT_EQ(snap.total_messages, c.total) << c.committed;
        EXPECT_EQ(snap.history_start_index, c.start) << c.committed;
        EXPECT_EQ(snap.has_more_history, c.has_more) << c.committed;
        ASSERT_EQ(snap.committed_messages.size(), c.shown) << c.committed;
        EXPECT_EQ(snap.committed_messages.back().id, "m" + std::to_string(c.committed));
        // The oldest message kept: with 5001 committed and 5000 kept it is m2. The subtraction is
        // unsigned, which holds because the total never exceeds the number committed.
        EXPECT_EQ(fed.state.committed_messages.front().id,
                  "m" + std::to_string(c.committed - c.total + 1));
        // Epoch and seq are passed through as given; the state does not check 77 against the
        // events it has seen.
        EXPECT_EQ(snap.snapshot_seq, 77u);
        EXPECT_EQ(snap.daemon_epoch, "epoch");
    }
}

TEST(LiveState, SteersApprovalsAndUsage) {
    Fed fed;
    // A repeated id does not replace the steer already queued. Both entries are kept, each with
    // the seq of its own event.
    fed << ev::SteerQueued{"s1", "first"} << ev::SteerQueued{"s1", "again"}
        << ev::SteerQueued{"s2", "other"};
    ASSERT_EQ(fed.state.pending_steers.size(), 3u);
    EXPECT_EQ(fed.state.pending_steers[1], (wire::PendingSteer{"s1", "again", 2}));
    // Announcing an id removes every pending steer under it, here both entries of s1.
    fed << ev::SteerAnnounced{"s1"};
    EXPECT_EQ(fed.state.pending_steers, (std::vector<wire::PendingSteer>{{"s2", "other", 3}}));
    fed << ev::SteerCleared{"s2", "cancelled"};
    EXPECT_TRUE(fed.state.pending_steers.empty());

    wire::PendingApproval approval;
    // Requested as r-b first and r-a second, so that order by id and order of arrival differ in
    // the snapshot.
    approval.request_id = "r-b";
    approval.seq = 999;  // the event's own seq wins
    fed << ev::ApprovalRequested{approval};
    approval.request_id = "r-a";
    fed << ev::ApprovalRequested{approval};
    const wire::SessionStateSnapshot snap = fed.state.snapshot("e", fed.seq);
    ASSERT_EQ(snap.pending_approvals.size(), 2u);
    EXPECT_EQ(snap.pending_approvals[0].request_id, "r-a");  // ordered by id
    // Five steer events came before, so r-b was event 6 and r-a event 7.
    EXPECT_EQ(snap.pending_approvals[0].seq, 7u);
    EXPECT_EQ(snap.pending_approvals[1].seq, 6u);
    // Resolving an id that is not pending is ignored, so one of the two approvals is left.
    fed << ev::ApprovalResolved{"r-b", "allow"} << ev::ApprovalResolved{"never", "allow"};
    EXPECT_EQ(fed.state.pending_approvals.size(), 1u);

    wire::ContextUsage context;
    context.used = 5;
    wire::TokenUsage usage;
    usage.input_tokens = 9;
    // The btw events come after the two usage updates and must leave both values as they were.
    fed << ev::ContextUsageUpdated{context} << ev::TurnUsage{usage} << ev::BtwDelta{"b", "x"}
        << ev::BtwDone{"b", "end_turn", std::nullopt};
    EXPECT_EQ(fed.state.session_meta.context_usage, context);
    EXPECT_EQ(fed.state.session_meta.last_usage, usage);

    // Has no usage and no context usage. Equality at the end therefore shows that the new meta
    // replaces the old one as a whole, without keeping values it does not mention.
    wire::SessionMeta replaced;
    replaced.session_id = "s-1";
    replaced.status = wire::SessionStatus::busy;
    fed << ev::SessionMetaUpdated{replaced};
    EXPECT_EQ(fed.state.session_meta, replaced);
}

}  // namespace
}  // namespace kavrel::daemon
