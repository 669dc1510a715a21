#pragma once

// The cached view of one session that its bus keeps up to date: metadata, the committed
// conversation, the streamed assistant message, the running tools, the tool calls of the turn
// and what waits (approvals, steers). Folding the numbered events in, in order, by
// apply_event is the contract of the event stream: a client applies the same events by the
// same fold (wire/session_fold.h) and holds the same state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_bus/committed_log.h"
#include "wire/session_events.h"
#include "wire/session_records.h"
#include "wire/tool_output.h"

namespace kavrel::daemon {

class SessionLiveState {
  public:
    static constexpr std::size_t kMaxCommittedMessages = 5000;
    static constexpr std::size_t kMaxOutputTailBytes = wire::kMaxOutputTailBytes;
    static constexpr std::size_t kMaxToolOutputBytes = wire::kMaxToolOutputBytes;
    static constexpr std::size_t kMaxProgressLines = wire::kMaxProgressLines;
    static constexpr std::size_t kSnapshotMessages = 200;

    explicit SessionLiveState(wire::SessionMeta meta = {}) : session_meta(std::move(meta)) {}

    // Takes what it keeps of the event (an approval, the meta) as it is; a committed message is
    // kept as its text.
    void apply_event(wire::SessionEventKind event, std::uint64_t seq, std::uint64_t ts);
    wire::SessionStateSnapshot snapshot(const std::string& epoch, std::uint64_t last_seq) const;

    wire::SessionMeta session_meta;
    // Kept as texts rather than records: a commit, which runs as the event is published,
    // allocates nothing of its own, and the oldest goes without being read.
    CommittedLog committed_messages;                      // oldest first
    std::vector<wire::ToolCallRecord> active_tool_calls;  // in tool_start order
    std::optional<wire::InFlightAssistant> in_flight_assistant;
    std::map<std::string, wire::RunningTool> running_tools;          // by tool_call_id
    std::map<std::string, wire::PendingApproval> pending_approvals;  // by request_id
    std::vector<wire::PendingSteer> pending_steers;                  // in queue order

    // For the event fold (wire/session_fold.h): keeps a committed message, within the bound;
    // and gives an approval the sequence number of its request.
    void commit(const wire::CommittedMessage& message);
    void receive_approval(wire::PendingApproval& approval, std::uint64_t seq);
};

using wire::add_progress_lines;
using wire::append_bounded;

}  // namespace kavrel::daemon
