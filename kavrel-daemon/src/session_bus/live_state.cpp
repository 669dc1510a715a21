/*
 * Folds a session's events into its cached view and copies that view out for clients that need a
 * fresh start. apply_event passes the object itself to the shared fold, which fills its fields and
 * uses commit and receive_approval for what is kept in this class's own way.
 */
#include "session_bus/live_state.h"

#include <utility>

#include "wire/session_fold.h"

namespace kavrel::daemon {

void SessionLiveState::commit(const wire::CommittedMessage& message) {
    committed_messages.push_back(message);
    while (committed_messages.size() > kMaxCommittedMessages) committed_messages.pop_front();
}

void SessionLiveState::receive_approval(wire::PendingApproval& approval, std::uint64_t seq) {
    approval.seq = seq;
}

void SessionLiveState::apply_event(wire::SessionEventKind event, std::uint64_t seq,
                                   std::uint64_t ts) {
    wire::apply_session_event(*this, event, seq, ts);
}

wire::SessionStateSnapshot SessionLiveState::snapshot(const std::string& epoch,
                                                      std::uint64_t last_seq) const {
    wire::SessionStateSnapshot out;
    out.daemon_epoch = epoch;
    out.snapshot_seq = last_seq;
    const std::size_t total = committed_messages.size();
    // With 450 messages held, start is 250 and the newest 200 are copied; with 200 or fewer it is
    // 0. The index counts from the oldest message still held.
    const std::size_t start = total > kSnapshotMessages ? total - kSnapshotMessages : 0;
    out.committed_messages = committed_messages.copy(start, total);
    out.has_more_history = total > kSnapshotMessages;
    out.history_start_index = start;
    out.total_messages = total;
    wire::copy_turn_state(*this, out);
    out.session_meta = session_meta;
    return out;
}

}  // namespace kavrel::daemon
