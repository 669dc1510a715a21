#include "client/session_cache.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "wire/tool_output.h"

namespace kavrel::client {

namespace ev = wire::event;

ApplyOutcome SessionCache::apply_envelope(wire::EventEnvelope envelope) {
    if (!daemon_epoch.empty() && daemon_epoch != envelope.daemon_epoch) {
        return ApplyOutcome::epoch_mismatch(daemon_epoch, std::move(envelope.daemon_epoch));
    }
    // Already applied: a replay overlapping the live stream.
    if (envelope.seq <= last_seq) return ApplyOutcome::applied();
    if (last_seq != 0 && envelope.seq != last_seq + 1) {
        return ApplyOutcome::gap(last_seq + 1, envelope.seq);
    }
    if (daemon_epoch.empty()) daemon_epoch = std::move(envelope.daemon_epoch);
    last_seq = envelope.seq;
    apply_event(envelope.event, envelope.seq, envelope.timestamp_ms);
    return ApplyOutcome::applied();
}

ApplyOutcome SessionCache::apply_attach(const wire::AttachResponse& answer) {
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

std::optional<wire::SessionStateSnapshot> SessionCache::to_snapshot() const {
    if (!session_meta) return std::nullopt;
    wire::SessionStateSnapshot out;
    out.daemon_epoch = daemon_epoch;
    out.snapshot_seq = last_seq;
    const std::size_t held = committed_messages.size();
    const std::size_t shown = std::min(held, kSnapshotMessages);
    out.committed_messages.assign(committed_messages.end() - static_cast<std::ptrdiff_t>(shown),
                                  committed_messages.end());
    const std::uint64_t total = std::max<std::uint64_t>(held, total_messages);
    out.total_messages = total;
    out.history_start_index = total > kSnapshotMessages ? total - kSnapshotMessages : 0;
    out.has_more_history = total > kSnapshotMessages;
    out.in_flight_assistant = in_flight_assistant;
    out.running_tools.reserve(running_tools.size());
    for (const auto& [id, tool] : running_tools) out.running_tools.push_back(tool);
    out.active_tool_calls = active_tool_calls;
    out.pending_approvals.reserve(pending_approvals.size());
    for (const auto& [id, approval] : pending_approvals) out.pending_approvals.push_back(approval);
    out.pending_steers = pending_steers;
    out.session_meta = *session_meta;
    return out;
}

wire::ToolCallRecord* SessionCache::active_tool(const std::string& tool_call_id) {
    auto found =
        std::find_if(active_tool_calls.begin(), active_tool_calls.end(),
                     [&](const wire::ToolCallRecord& r) { return r.tool_call_id == tool_call_id; });
    return found == active_tool_calls.end() ? nullptr : &*found;
}

void SessionCache::push_message(wire::CommittedMessage message) {
    committed_messages.push_back(std::move(message));
    while (committed_messages.size() > kMaxCommittedMessages) committed_messages.pop_front();
    total_messages = std::max<std::uint64_t>(committed_messages.size(), total_messages + 1);
}

void SessionCache::finish_turn(const std::string& stop_reason, std::uint64_t seq,
                               std::uint64_t ts) {
    if (session_meta) {
        session_meta->status = wire::SessionStatus::idle;
        session_meta->last_stop_reason = stop_reason;
    }
    std::optional<wire::InFlightAssistant> in_flight =
        std::exchange(in_flight_assistant, std::nullopt);
    running_tools.clear();
    // Streamed text of a turn without tool calls was never committed: it goes.
    if (active_tool_calls.empty()) return;

    std::vector<wire::ToolCallRecord> records = std::exchange(active_tool_calls, {});
    for (wire::ToolCallRecord& record : records) {
        if (!wire::is_unsettled(record.status)) continue;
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
    push_message(std::move(message));
}

void SessionCache::apply_event(wire::SessionEventKind& event, std::uint64_t seq, std::uint64_t ts) {
    struct Apply {
        SessionCache& c;
        std::uint64_t seq;
        std::uint64_t ts;

        void operator()(const ev::SessionStatusChanged& e) const {
            if (c.session_meta) c.session_meta->status = e.status;
            if (e.status == wire::SessionStatus::idle) {
                c.in_flight_assistant.reset();
                c.running_tools.clear();
            } else if (e.status == wire::SessionStatus::busy && c.session_meta) {
                c.session_meta->last_error.reset();
            }
        }
        void operator()(ev::SessionMetaUpdated& e) const { c.session_meta = std::move(e.meta); }
        void operator()(const ev::TextDelta& e) const {
            if (!c.in_flight_assistant) c.in_flight_assistant.emplace();
            c.in_flight_assistant->text += e.delta;
        }
        void operator()(const ev::ThinkingDelta& e) const {
            if (!c.in_flight_assistant) c.in_flight_assistant.emplace();
            c.in_flight_assistant->thinking += e.delta;
        }
        void operator()(ev::ToolStart& e) const {
            c.running_tools.insert_or_assign(
                e.tool_call_id, wire::RunningTool{e.tool_call_id, e.name, "running", {}});
            if (wire::ToolCallRecord* record = c.active_tool(e.tool_call_id)) {
                record->title = std::move(e.name);
                if (e.tool_name) record->tool_name = std::move(e.tool_name);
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
            c.active_tool_calls.push_back(std::move(record));
        }
        void operator()(const ev::ToolUpdate& e) const {
            auto running = c.running_tools.find(e.tool_call_id);
            if (running != c.running_tools.end()) {
                wire::append_bounded(running->second.output_tail, e.chunk,
                                     wire::kMaxOutputTailBytes);
            }
            if (wire::ToolCallRecord* record = c.active_tool(e.tool_call_id)) {
                wire::append_bounded(record->output, e.chunk, wire::kMaxToolOutputBytes);
                wire::add_progress_lines(record->progress_lines, e.chunk);
            }
        }
        void operator()(ev::ToolEnd& e) const {
            c.running_tools.erase(e.tool_call_id);
            wire::ToolCallRecord* record = c.active_tool(e.tool_call_id);
            if (!record) return;
            record->status = std::move(e.status);
            record->finished_at_ms = ts;
            if (e.exit_code) record->exit_code = e.exit_code;
            // The event reads missing diffs as an empty list: only a list with files replaces.
            if (!e.diffs.empty()) record->diffs = std::move(e.diffs);
            if (e.output) {
                record->output.clear();
                wire::append_bounded(record->output, *e.output, wire::kMaxToolOutputBytes);
                wire::add_progress_lines(record->progress_lines, *e.output);
            }
        }
        void operator()(ev::MessageCommitted& e) const {
            wire::CommittedMessage& message = e.message;
            if (message.role == "assistant") {
                c.in_flight_assistant.reset();
                if (message.tool_calls.empty()) {
                    // The records that have ended go onto the message; the open ones stay.
                    std::vector<wire::ToolCallRecord> open;
                    for (wire::ToolCallRecord& record : c.active_tool_calls) {
                        (wire::is_unsettled(record.status) ? open : message.tool_calls)
                            .push_back(std::move(record));
                    }
                    c.active_tool_calls = std::move(open);
                }
            }
            c.push_message(std::move(message));
        }
        void operator()(ev::ApprovalRequested& e) const {
            std::string id = e.approval.request_id;
            c.pending_approvals.insert_or_assign(std::move(id), std::move(e.approval));
        }
        void operator()(const ev::ApprovalResolved& e) const {
            c.pending_approvals.erase(e.request_id);
        }
        void operator()(ev::SteerQueued& e) const {
            c.pending_steers.push_back(
                wire::PendingSteer{std::move(e.steer_id), std::move(e.preview), seq});
        }
        void operator()(const ev::SteerAnnounced& e) const { drop_steer(e.steer_id); }
        void operator()(const ev::SteerCleared& e) const { drop_steer(e.steer_id); }
        // Side questions are not part of the cached state.
        void operator()(const ev::BtwDelta&) const {}
        void operator()(const ev::BtwDone&) const {}
        void operator()(ev::ContextUsageUpdated& e) const {
            if (c.session_meta) c.session_meta->context_usage = std::move(e.usage);
        }
        void operator()(ev::TurnUsage& e) const {
            if (c.session_meta) c.session_meta->last_usage = std::move(e.usage);
        }
        void operator()(const ev::TurnFinished& e) const { c.finish_turn(e.stop_reason, seq, ts); }
        void operator()(ev::Error& e) const {
            if (c.session_meta) c.session_meta->last_error = std::move(e.message);
        }

        void drop_steer(const std::string& steer_id) const {
            std::erase_if(c.pending_steers,
                          [&](const wire::PendingSteer& p) { return p.steer_id == steer_id; });
        }
    };
    std::visit(Apply{*this, seq, ts}, event);
}

}  // namespace kavrel::client
