#include "session_bus/live_state.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace kavrel::daemon {

namespace {

bool is_open(const wire::ToolCallRecord& record) {
    return wire::is_unsettled(record.status);
}

}  // namespace

wire::ToolCallRecord* SessionLiveState::active_tool(std::string_view tool_call_id) {
    auto found =
        std::find_if(active_tool_calls.begin(), active_tool_calls.end(),
                     [&](const wire::ToolCallRecord& r) { return r.tool_call_id == tool_call_id; });
    return found == active_tool_calls.end() ? nullptr : &*found;
}

void SessionLiveState::commit(const wire::CommittedMessage& message) {
    committed_messages.push_back(message);
    while (committed_messages.size() > kMaxCommittedMessages) committed_messages.pop_front();
}

std::vector<wire::ToolCallRecord> SessionLiveState::settle_running_tools() {
    std::vector<wire::ToolCallRecord> settled;
    std::vector<wire::ToolCallRecord> open;
    for (wire::ToolCallRecord& record : active_tool_calls) {
        (is_open(record) ? open : settled).push_back(std::move(record));
    }
    active_tool_calls = std::move(open);
    return settled;
}

void SessionLiveState::finish_turn(const std::string& stop_reason, std::uint64_t seq,
                                   std::uint64_t ts) {
    session_meta.status = wire::SessionStatus::idle;
    session_meta.last_stop_reason = stop_reason;
    std::optional<wire::InFlightAssistant> in_flight =
        std::exchange(in_flight_assistant, std::nullopt);
    running_tools.clear();
    // Streamed text without tool calls was never committed by the engine: it is dropped.
    if (active_tool_calls.empty()) return;

    std::vector<wire::ToolCallRecord> records = std::exchange(active_tool_calls, {});
    for (wire::ToolCallRecord& record : records) {
        if (!is_open(record)) continue;
        record.status = stop_reason == "cancelled" ? "cancelled" : "completed";
        if (!record.finished_at_ms) record.finished_at_ms = ts;
    }
    wire::CommittedMessage message;
    message.id = "assistant-tools-" + std::to_string(seq);
    message.role = "assistant";
    if (in_flight) {
        message.text = std::move(in_flight->text);
        if (!in_flight->thinking.empty()) message.thinking = std::move(in_flight->thinking);
    }
    message.timestamp_ms = ts;
    message.tool_calls = std::move(records);
    commit(message);
}

void SessionLiveState::apply_event(wire::SessionEventKind event, std::uint64_t seq,
                                   std::uint64_t ts) {
    namespace ev = wire::event;
    struct Apply {
        SessionLiveState& s;
        std::uint64_t seq;
        std::uint64_t ts;

        void operator()(const ev::SessionStatusChanged& e) const {
            s.session_meta.status = e.status;
            if (e.status == wire::SessionStatus::idle) {
                s.in_flight_assistant.reset();
                s.running_tools.clear();
            } else if (e.status == wire::SessionStatus::busy) {
                s.session_meta.last_error.reset();
            }
        }
        void operator()(ev::SessionMetaUpdated& e) const { s.session_meta = std::move(e.meta); }
        void operator()(const ev::TextDelta& e) const {
            if (!s.in_flight_assistant) s.in_flight_assistant.emplace();
            s.in_flight_assistant->text += e.delta;
        }
        void operator()(const ev::ThinkingDelta& e) const {
            if (!s.in_flight_assistant) s.in_flight_assistant.emplace();
            s.in_flight_assistant->thinking += e.delta;
        }
        void operator()(ev::ToolStart& e) const {
            s.running_tools[e.tool_call_id] =
                wire::RunningTool{e.tool_call_id, e.name, "running", std::string()};
            if (wire::ToolCallRecord* record = s.active_tool(e.tool_call_id)) {
                record->title = e.name;
                if (e.tool_name) record->tool_name = e.tool_name;
                if (e.raw_input) record->raw_input = std::move(e.raw_input);
                record->status = "running";
                return;
            }
            wire::ToolCallRecord record;
            record.tool_call_id = std::move(e.tool_call_id);
            record.title = std::move(e.name);
            record.tool_name = std::move(e.tool_name);
            record.raw_input = std::move(e.raw_input);
            record.status = "running";
            record.started_at_ms = ts;
            s.active_tool_calls.push_back(std::move(record));
        }
        void operator()(const ev::ToolUpdate& e) const {
            auto running = s.running_tools.find(e.tool_call_id);
            if (running != s.running_tools.end()) {
                append_bounded(running->second.output_tail, e.chunk, kMaxOutputTailBytes);
            }
            if (wire::ToolCallRecord* record = s.active_tool(e.tool_call_id)) {
                append_bounded(record->output, e.chunk, kMaxToolOutputBytes);
                add_progress_lines(record->progress_lines, e.chunk);
            }
        }
        void operator()(ev::ToolEnd& e) const {
            s.running_tools.erase(e.tool_call_id);
            wire::ToolCallRecord* record = s.active_tool(e.tool_call_id);
            if (!record) return;
            record->status = e.status;
            record->finished_at_ms = ts;
            if (e.exit_code) record->exit_code = e.exit_code;
            if (!e.diffs.empty()) record->diffs = std::move(e.diffs);
            if (e.output) {
                record->output.clear();
                append_bounded(record->output, *e.output, kMaxToolOutputBytes);
                add_progress_lines(record->progress_lines, *e.output);
            }
        }
        void operator()(ev::MessageCommitted& e) const {
            wire::CommittedMessage& message = e.message;
            if (message.role == "assistant") {
                s.in_flight_assistant.reset();
                if (message.tool_calls.empty()) message.tool_calls = s.settle_running_tools();
            }
            s.commit(message);
        }
        void operator()(ev::ApprovalRequested& e) const {
            wire::PendingApproval approval = std::move(e.approval);
            approval.seq = seq;
            const std::string id = approval.request_id;
            s.pending_approvals.insert_or_assign(id, std::move(approval));
        }
        void operator()(const ev::ApprovalResolved& e) const {
            s.pending_approvals.erase(e.request_id);
        }
        void operator()(ev::SteerQueued& e) const {
            s.pending_steers.push_back(
                wire::PendingSteer{std::move(e.steer_id), std::move(e.preview), seq});
        }
        void operator()(const ev::SteerAnnounced& e) const { drop_steer(e.steer_id); }
        void operator()(const ev::SteerCleared& e) const { drop_steer(e.steer_id); }
        void operator()(const ev::BtwDelta&) const {}
        void operator()(const ev::BtwDone&) const {}
        void operator()(ev::ContextUsageUpdated& e) const {
            s.session_meta.context_usage = std::move(e.usage);
        }
        void operator()(ev::TurnUsage& e) const { s.session_meta.last_usage = std::move(e.usage); }
        void operator()(const ev::TurnFinished& e) const { s.finish_turn(e.stop_reason, seq, ts); }
        void operator()(ev::Error& e) const { s.session_meta.last_error = std::move(e.message); }

        void drop_steer(const std::string& steer_id) const {
            std::erase_if(s.pending_steers,
                          [&](const wire::PendingSteer& p) { return p.steer_id == steer_id; });
        }
    };
    std::visit(Apply{*this, seq, ts}, event);
}

wire::SessionStateSnapshot SessionLiveState::snapshot(const std::string& epoch,
                                                      std::uint64_t last_seq) const {
    wire::SessionStateSnapshot out;
    out.daemon_epoch = epoch;
    out.snapshot_seq = last_seq;
    const std::size_t total = committed_messages.size();
    const std::size_t start = total > kSnapshotMessages ? total - kSnapshotMessages : 0;
    out.committed_messages = committed_messages.copy(start, total);
    out.has_more_history = total > kSnapshotMessages;
    out.history_start_index = start;
    out.total_messages = total;
    out.in_flight_assistant = in_flight_assistant;
    out.running_tools.reserve(running_tools.size());
    for (const auto& [id, tool] : running_tools) out.running_tools.push_back(tool);
    out.active_tool_calls = active_tool_calls;
    out.pending_approvals.reserve(pending_approvals.size());
    for (const auto& [id, approval] : pending_approvals) out.pending_approvals.push_back(approval);
    out.pending_steers = pending_steers;
    out.session_meta = session_meta;
    return out;
}

}  // namespace kavrel::daemon
