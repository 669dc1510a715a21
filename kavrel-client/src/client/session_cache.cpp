/*
 * Folds a daemon's event stream into a local session state and renders that state as a snapshot,
 * either as a record or as JSON text. An attach answer replaces the state through rebuild, moves
 * its position, or replays its events through the same checks as live ones. Both commit and
 * rebuild pass messages to keep_text, so the stored texts match the tail of the message queue. The
 * two snapshot forms share snapshot_head and differ in where the messages come from.
 */
#include "client/session_cache.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "json/record.h"
#include "wire/session_fold.h"

namespace kavrel::client {

ApplyOutcome SessionCache::apply_envelope(wire::EventEnvelope envelope) {
    // Epochs are compared before numbers, because sequence numbers of different daemon runs say
    // nothing about each other. An empty epoch accepts any run.
    if (!daemon_epoch.empty() && daemon_epoch != envelope.daemon_epoch) {
        return ApplyOutcome::epoch_mismatch(daemon_epoch, std::move(envelope.daemon_epoch));
    }
    // Already applied: a replay overlapping the live stream.
    if (envelope.seq <= last_seq) return ApplyOutcome::applied();
    // A last_seq of 0 means no position yet, so the first envelope may carry any number above 0.
    // After 7, an 8 applies, a 7 is ignored and a 10 returns gap(8, 10).
    if (last_seq != 0 && envelope.seq != last_seq + 1) {
        return ApplyOutcome::gap(last_seq + 1, envelope.seq);
    }
    if (daemon_epoch.empty()) daemon_epoch = std::move(envelope.daemon_epoch);
    last_seq = envelope.seq;
    wire::apply_session_event(*this, envelope.event, envelope.seq, envelope.timestamp_ms);
    return ApplyOutcome::applied();
}

ApplyOutcome SessionCache::apply_attach(const wire::AttachResponse& answer) {
    // Handled before the epoch check, since a gap answer may come from a new daemon run and is how
    // the cache leaves the old one. Without a snapshot only the position moves; messages and turn
    // state stay.
    if (answer.gap) {
        if (answer.snapshot) {
            rebuild(*answer.snapshot);
        } else {
            daemon_epoch = answer.current_epoch;
            if (answer.snapshot_seq) last_seq = *answer.snapshot_seq;
        }
        return ApplyOutcome::replaced();
    }
    if (!daemon_epoch.empty() && daemon_epoch != answer.current_epoch) {
        return ApplyOutcome::epoch_mismatch(daemon_epoch, answer.current_epoch);
    }
    daemon_epoch = answer.current_epoch;
    if (!answer.events) return ApplyOutcome::applied();
    for (const wire::EventEnvelope& envelope : *answer.events) {
        // Stops at the first envelope that does not apply; those before it stay applied.
        ApplyOutcome outcome = apply_envelope(envelope);
        if (outcome.kind != ApplyOutcome::Kind::Applied) return outcome;
    }
    return ApplyOutcome::applied();
}

void SessionCache::rebuild(const wire::SessionStateSnapshot& snapshot) {
    daemon_epoch = snapshot.daemon_epoch;
    last_seq = snapshot.snapshot_seq;
    committed_messages.assign(snapshot.committed_messages.begin(),
                              snapshot.committed_messages.end());
    shown_texts_.clear();
    // Only the tail is written as text: of 5000 messages, the loop starts at index 4800.
    const std::size_t shown = std::min(committed_messages.size(), kSnapshotMessages);
    for (auto it = committed_messages.end() - static_cast<std::ptrdiff_t>(shown);
         it != committed_messages.end(); ++it) {
        keep_text(*it);
    }
    // A snapshot may carry just the end of a long history, so its own count wins when it is
    // larger.
    total_messages = std::max<std::uint64_t>(committed_messages.size(), snapshot.total_messages);
    in_flight_assistant = snapshot.in_flight_assistant;
    running_tools.clear();
    for (const wire::RunningTool& tool : snapshot.running_tools) {
        running_tools.insert_or_assign(tool.tool_call_id, tool);
    }
    active_tool_calls = snapshot.active_tool_calls;
    pending_approvals.clear();
    for (const wire::PendingApproval& approval : snapshot.pending_approvals) {
        pending_approvals.insert_or_assign(approval.request_id, approval);
    }
    pending_steers = snapshot.pending_steers;
    session_meta = snapshot.session_meta;
}

// Needs session_meta to be set, as it is dereferenced below; both callers test it first.
wire::SessionStateSnapshot SessionCache::snapshot_head() const {
    wire::SessionStateSnapshot out;
    out.daemon_epoch = daemon_epoch;
    out.snapshot_seq = last_seq;
    const std::uint64_t total = std::max<std::uint64_t>(committed_messages.size(), total_messages);
    out.total_messages = total;
    // A total of 350 gives start index 150 and more history; a total of 200 gives 0 and none.
    out.history_start_index = total > kSnapshotMessages ? total - kSnapshotMessages : 0;
    out.has_more_history = total > kSnapshotMessages;
    wire::copy_turn_state(*this, out);
    out.session_meta = *session_meta;
    return out;
}

std::optional<wire::SessionStateSnapshot> SessionCache::to_snapshot() const {
    if (!session_meta) return std::nullopt;
    wire::SessionStateSnapshot out = snapshot_head();
    const std::size_t shown = std::min(committed_messages.size(), kSnapshotMessages);
    out.committed_messages.assign(committed_messages.end() - static_cast<std::ptrdiff_t>(shown),
                                  committed_messages.end());
    return out;
}

void SessionCache::write_snapshot_text(std::string& out) const {
    if (!session_meta) {
        out += "null";
        return;
    }
    // The head written with an empty list, then the kept texts spliced into it. Before the
    // list come only a number and an escaped string, so the first match is the list's key.
    std::string head = json::to_text(snapshot_head());
    constexpr std::string_view kEmptyList = "\"committed_messages\":[]";
    // The index of the closing bracket: the texts go between the head up to "[" and the rest from
    // "]".
    const std::size_t at = head.find(kEmptyList) + kEmptyList.size() - 1;
    // One extra byte per text covers the commas, so the appends need no further growth.
    std::size_t size = head.size() + shown_texts_.size();
    for (const std::string& text : shown_texts_) size += text.size();
    out.reserve(out.size() + size);
    out.append(head, 0, at);
    bool first = true;
    for (const std::string& text : shown_texts_) {
        if (!std::exchange(first, false)) out += ',';
        out += text;
    }
    out.append(head, at, std::string::npos);
}

void SessionCache::keep_text(const wire::CommittedMessage& message) {
    std::string text;
    message.serialize_text(text);
    shown_texts_.push_back(std::move(text));
    while (shown_texts_.size() > kSnapshotMessages) shown_texts_.pop_front();
}

void SessionCache::commit(wire::CommittedMessage message) {
    // Must come before the move below, which leaves message without its content.
    keep_text(message);
    committed_messages.push_back(std::move(message));
    while (committed_messages.size() > kMaxCommittedMessages) committed_messages.pop_front();
    // Counts on after old messages are dropped: with 5000 queued and a total of 5000, the next
    // commit gives 5001 while the queue stays at 5000.
    total_messages = std::max<std::uint64_t>(committed_messages.size(), total_messages + 1);
}

}  // namespace kavrel::client
