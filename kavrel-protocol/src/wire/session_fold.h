#pragma once

// The rules by which a session's numbered events change its cached state: one fold for the
// daemon's live state (session_bus/live_state.h) and for a client's copy of it
// (client/session_cache.h), so that a client applying the events it receives holds what the
// daemon holds.
//
//   wire::apply_session_event(state, event, seq, timestamp_ms);
//
// `State` has the members
//   session_meta          SessionMeta, or std::optional<SessionMeta> (absent: the meta parts
//                         of an event are skipped, the rest still applies)
//   in_flight_assistant   std::optional<InFlightAssistant>
//   running_tools         std::map<std::string, RunningTool>, by tool_call_id
//   active_tool_calls     std::vector<ToolCallRecord>, the turn's calls not yet on a message
//   pending_approvals     std::map<std::string, PendingApproval>, by request_id
//   pending_steers        std::vector<PendingSteer>, in queue order
// and the functions
//   void commit(CommittedMessage message);                 keeps a committed message
//   void receive_approval(PendingApproval& approval, std::uint64_t seq);   before it is kept

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wire/session_events.h"
#include "wire/session_records.h"
#include "wire/tool_output.h"

namespace kavrel::wire {

namespace fold_detail {

inline SessionMeta* meta_of(SessionMeta& meta) {
    return &meta;
}
inline SessionMeta* meta_of(std::optional<SessionMeta>& meta) {
    return meta ? &*meta : nullptr;
}

inline ToolCallRecord* find_call(std::vector<ToolCallRecord>& calls,
                                 const std::string& tool_call_id) {
    auto found = std::find_if(calls.begin(), calls.end(), [&](const ToolCallRecord& r) {
        return r.tool_call_id == tool_call_id;
    });
    return found == calls.end() ? nullptr : &*found;
}

// The turn's end: open calls settle as completed (or cancelled), and with the streamed text
// they make one message. Streamed text without tool calls was never committed: it goes.
template <class State>
void finish_turn(State& s, const std::string& stop_reason, std::uint64_t seq, std::uint64_t ts) {
    if (SessionMeta* meta = meta_of(s.session_meta)) {
        meta->status = SessionStatus::idle;
        meta->last_stop_reason = stop_reason;
    }
    std::optional<InFlightAssistant> in_flight = std::exchange(s.in_flight_assistant, std::nullopt);
    s.running_tools.clear();
    if (s.active_tool_calls.empty()) return;

    std::vector<ToolCallRecord> records = std::exchange(s.active_tool_calls, {});
    for (ToolCallRecord& record : records) {
        if (!is_unsettled(record.status)) continue;
        record.status = stop_reason == "cancelled" ? "cancelled" : "completed";
        if (!record.finished_at_ms) record.finished_at_ms = ts;
    }
    CommittedMessage message;
    message.id = "assistant-tools-" + std::to_string(seq);
    message.role = "assistant";
    if (in_flight) {
        message.text = std::move(in_flight->text);
        if (!in_flight->thinking.empty()) message.thinking = std::move(in_flight->thinking);
    }
    message.timestamp_ms = ts;
    message.tool_calls = std::move(records);
    s.commit(std::move(message));
}

template <class State>
struct Apply {
    State& s;
    std::uint64_t seq;
    std::uint64_t ts;

    SessionMeta* meta() const { return meta_of(s.session_meta); }

    void operator()(const event::SessionStatusChanged& e) const {
        if (meta()) meta()->status = e.status;
        if (e.status == SessionStatus::idle) {
            s.in_flight_assistant.reset();
            s.running_tools.clear();
        } else if (e.status == SessionStatus::busy && meta()) {
            meta()->last_error.reset();
        }
    }
    void operator()(event::SessionMetaUpdated& e) const { s.session_meta = std::move(e.meta); }
    void operator()(const event::TextDelta& e) const {
        if (!s.in_flight_assistant) s.in_flight_assistant.emplace();
        s.in_flight_assistant->text += e.delta;
    }
    void operator()(const event::ThinkingDelta& e) const {
        if (!s.in_flight_assistant) s.in_flight_assistant.emplace();
        s.in_flight_assistant->thinking += e.delta;
    }
    void operator()(event::ToolStart& e) const {
        s.running_tools.insert_or_assign(e.tool_call_id,
                                         RunningTool{e.tool_call_id, e.name, "running", {}});
        if (ToolCallRecord* record = find_call(s.active_tool_calls, e.tool_call_id)) {
            record->title = std::move(e.name);
            if (e.tool_name) record->tool_name = std::move(e.tool_name);
            if (e.raw_input) record->raw_input = std::move(e.raw_input);
            record->status = "running";
            return;
        }
        ToolCallRecord record;
        record.tool_call_id = std::move(e.tool_call_id);
        record.title = std::move(e.name);
        record.tool_name = std::move(e.tool_name);
        record.raw_input = std::move(e.raw_input);
        record.status = "running";
        record.started_at_ms = ts;
        s.active_tool_calls.push_back(std::move(record));
    }
    void operator()(const event::ToolUpdate& e) const {
        auto running = s.running_tools.find(e.tool_call_id);
        if (running != s.running_tools.end()) {
            append_bounded(running->second.output_tail, e.chunk, kMaxOutputTailBytes);
        }
        if (ToolCallRecord* record = find_call(s.active_tool_calls, e.tool_call_id)) {
            append_bounded(record->output, e.chunk, kMaxToolOutputBytes);
            add_progress_lines(record->progress_lines, e.chunk);
        }
    }
    void operator()(event::ToolEnd& e) const {
        s.running_tools.erase(e.tool_call_id);
        ToolCallRecord* record = find_call(s.active_tool_calls, e.tool_call_id);
        if (!record) return;
        record->status = std::move(e.status);
        record->finished_at_ms = ts;
        if (e.exit_code) record->exit_code = e.exit_code;
        // The event reads missing diffs as an empty list: only a list with files replaces.
        if (!e.diffs.empty()) record->diffs = std::move(e.diffs);
        if (e.output) {
            record->output.clear();
            append_bounded(record->output, *e.output, kMaxToolOutputBytes);
            add_progress_lines(record->progress_lines, *e.output);
        }
    }
    void operator()(event::MessageCommitted& e) const {
        CommittedMessage& message = e.message;
        if (message.role == "assistant") {
            s.in_flight_assistant.reset();
            if (message.tool_calls.empty()) {
                // The calls that have ended go onto the message; the open ones stay.
                std::vector<ToolCallRecord> open;
                for (ToolCallRecord& record : s.active_tool_calls) {
                    (is_unsettled(record.status) ? open : message.tool_calls)
                        .push_back(std::move(record));
                }
                s.active_tool_calls = std::move(open);
            }
        }
        s.commit(std::move(message));
    }
    void operator()(event::ApprovalRequested& e) const {
        s.receive_approval(e.approval, seq);
        std::string id = e.approval.request_id;
        s.pending_approvals.insert_or_assign(std::move(id), std::move(e.approval));
    }
    void operator()(const event::ApprovalResolved& e) const {
        s.pending_approvals.erase(e.request_id);
    }
    void operator()(event::SteerQueued& e) const {
        s.pending_steers.push_back(PendingSteer{std::move(e.steer_id), std::move(e.preview), seq});
    }
    void operator()(const event::SteerAnnounced& e) const { drop_steer(e.steer_id); }
    void operator()(const event::SteerCleared& e) const { drop_steer(e.steer_id); }
    // Side questions are not part of the cached state.
    void operator()(const event::BtwDelta&) const {}
    void operator()(const event::BtwDone&) const {}
    void operator()(event::ContextUsageUpdated& e) const {
        if (meta()) meta()->context_usage = std::move(e.usage);
    }
    void operator()(event::TurnUsage& e) const {
        if (meta()) meta()->last_usage = std::move(e.usage);
    }
    void operator()(const event::TurnFinished& e) const { finish_turn(s, e.stop_reason, seq, ts); }
    void operator()(event::Error& e) const {
        if (meta()) meta()->last_error = std::move(e.message);
    }

    void drop_steer(const std::string& steer_id) const {
        std::erase_if(s.pending_steers,
                      [&](const PendingSteer& p) { return p.steer_id == steer_id; });
    }
};

}  // namespace fold_detail

// Applies one event, numbered `seq` and stamped `ts`; takes what it keeps out of the event.
template <class State>
void apply_session_event(State& state, SessionEventKind& event, std::uint64_t seq,
                         std::uint64_t ts) {
    std::visit(fold_detail::Apply<State>{state, seq, ts}, event);
}

// The snapshot's copy of the turn in progress and what waits: the streamed message, the
// running tools and approvals in key order, the turn's calls and the steers in theirs.
template <class State>
void copy_turn_state(const State& state, SessionStateSnapshot& out) {
    out.in_flight_assistant = state.in_flight_assistant;
    out.running_tools.reserve(state.running_tools.size());
    for (const auto& [id, tool] : state.running_tools) out.running_tools.push_back(tool);
    out.active_tool_calls = state.active_tool_calls;
    out.pending_approvals.reserve(state.pending_approvals.size());
    for (const auto& [id, approval] : state.pending_approvals) {
        out.pending_approvals.push_back(approval);
    }
    out.pending_steers = state.pending_steers;
}

}  // namespace kavrel::wire
