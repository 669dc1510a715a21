/*
 * Plays a daemon session in memory, with two records of what happened: the session fields, which
 * describe the present, and the ring of recent events. The mutators first change the fields and
 * then pass a matching event to emit, which alone assigns sequence numbers. attach reads both
 * records: it replays from the ring when the caller's position is still covered, and otherwise
 * copies the fields into a snapshot. A field changed without an event would therefore show up in
 * snapshots but be missed by clients that resume.
 */
#include "lib/daemon_bridge_state.h"

#include <limits>

#include "codec/js_text.h"

namespace kavrel::wuvm {

using client::codec::BufferedEvent;

namespace {

constexpr std::string_view kSeededRequest =
    "Please run the phase 1.0 spike verification of the desktop framework.";

BufferedEvent event_of(std::string type) {
    BufferedEvent e;
    e.type = std::move(type);
    return e;
}

}  // namespace

DaemonBridgeState DaemonBridgeState::make(std::optional<std::string> epoch,
                                          std::optional<std::uint32_t> max_events) {
    DaemonBridgeState s;
    s.epoch = epoch ? std::move(*epoch) : "epoch-spike-01";
    // A bound of 0 would make emit drop each event as soon as it is ringed, so 0 is raised to 1.
    if (max_events) s.max_events = *max_events == 0 ? 1 : *max_events;
    s.committed_messages.push_back({"m0", "user", std::string(kSeededRequest)});
    return s;
}

std::uint64_t DaemonBridgeState::emit(BufferedEvent event, bool notify) {
    event.seq = ++seq;
    // The text is built after the number is assigned, because it carries the number, and before
    // the event is moved into the ring. Its length is what the byte bound counts.
    std::string text = client::codec::js_text(event);
    const std::uint64_t size = text.size();
    ring.push_back({seq, size, std::move(event)});
    ring_bytes += size;
    // With max_events 2, the third event drops the first and leaves 2 and 3. An event larger than
    // max_ring_bytes empties the whole ring, itself included; oldest_seq then answers seq + 1.
    while (!ring.empty() && (ring.size() > max_events || ring_bytes > max_ring_bytes)) {
        ring_bytes -= std::min(ring_bytes, ring.front().size);
        ring.pop_front();
    }
    if (notify) {
        for (const host::Function& listener : listeners) listener->call(text);
    }
    return seq;
}

void DaemonBridgeState::append_delta(std::string_view delta) {
    status = "busy";
    if (!in_flight) in_flight.emplace();
    in_flight->append(delta);
}

std::uint64_t DaemonBridgeState::emit_text_delta(std::string_view delta) {
    append_delta(delta);
    BufferedEvent e = event_of("text_delta");
    e.delta = std::string(delta);
    return emit(std::move(e), true);
}

std::uint64_t DaemonBridgeState::request_approval(std::string request_id, std::string command) {
    // seq + 1 is the number emit is about to assign, so no other event may come between this line
    // and the emit. The strings are copied here because they are moved into the event below. A
    // repeated id replaces the earlier approval.
    pending_approvals[request_id] = {request_id, command, seq + 1};
    BufferedEvent e = event_of("approval_requested");
    e.request_id = std::move(request_id);
    e.command = std::move(command);
    return emit(std::move(e), true);
}

std::uint64_t DaemonBridgeState::resolve_approval(std::string request_id, std::string decision) {
    // An unknown id erases nothing, yet the event is still sent. The erase needs the id before it
    // is moved away.
    pending_approvals.erase(request_id);
    BufferedEvent e = event_of("approval_resolved");
    e.request_id = std::move(request_id);
    e.decision = std::move(decision);
    return emit(std::move(e), true);
}

std::uint64_t DaemonBridgeState::queue_steer(std::string steer_id, std::string preview) {
    pending_steers.push_back({steer_id, preview, seq + 1});
    BufferedEvent e = event_of("steer_queued");
    e.steer_id = std::move(steer_id);
    e.preview = std::move(preview);
    return emit(std::move(e), true);
}

std::uint64_t DaemonBridgeState::simulate_offline_overflow(std::uint32_t count,
                                                           std::string approval_id,
                                                           std::string steer_id) {
    status = "busy";
    const std::string command = "rm -rf build/";
    pending_approvals[approval_id] = {approval_id, command, seq + 1};
    BufferedEvent approval = event_of("approval_requested");
    approval.request_id = std::move(approval_id);
    approval.command = command;
    emit(std::move(approval), false);

    const std::string preview = "focus on tests";
    pending_steers.push_back({steer_id, preview, seq + 1});
    BufferedEvent steer = event_of("steer_queued");
    steer.steer_id = std::move(steer_id);
    steer.preview = preview;
    emit(std::move(steer), false);

    for (std::uint32_t i = 0; i < count; ++i) {
        const char digit[1] = {static_cast<char>('0' + i % 10)};
        // Calls append_delta and emit separately because emit_text_delta would notify the
        // listeners. The digit is i modulo 10, so i = 12 adds "2".
        append_delta(std::string_view(digit, 1));
        BufferedEvent e = event_of("text_delta");
        e.delta = std::string(digit, 1);
        emit(std::move(e), false);
    }
    return seq;
}

void DaemonBridgeState::reset() {
    seq = 0;
    ring.clear();
    ring_bytes = 0;
    in_flight.reset();
    running_tools.clear();
    pending_approvals.clear();
    pending_steers.clear();
    status = "idle";
}

client::codec::SpikeAttachResponse DaemonBridgeState::attach(
    const std::optional<std::string>& last_epoch, std::optional<std::uint64_t> after_seq) const {
    const std::uint64_t latest = seq;
    const std::uint64_t oldest = oldest_seq();
    client::codec::SpikeAttachResponse out;
    out.current_epoch = epoch;
    // The ring must still hold the event after the caller's position, or the caller must be up to
    // date. If the ring holds 2 and 3, position 1 replays both, while position 0 has lost event 1
    // and gets a gap. The maximum is tested apart because adding 1 to it would wrap to 0.
    const bool resumable =
        last_epoch && after_seq && *last_epoch == epoch && *after_seq <= latest &&
        (*after_seq == std::numeric_limits<std::uint64_t>::max() || *after_seq + 1 >= oldest);
    if (resumable) {
        out.gap = false;
        auto& events = out.events.emplace();
        for (const RingEntry& r : ring) {
            if (r.seq > *after_seq) events.push_back(r.event);
        }
        return out;
    }
    out.gap = true;
    client::codec::SpikeSnapshot& snap = out.snapshot.emplace();
    // Attaching again with this epoch and number resumes without a gap as long as the ring still
    // covers what followed.
    snap.snapshot_seq = latest;
    snap.daemon_epoch = epoch;
    snap.committed_messages = committed_messages;
    if (in_flight) snap.in_flight_assistant = client::codec::SpikeInFlight{*in_flight};
    snap.running_tools = running_tools;
    for (const auto& [id, approval] : pending_approvals) snap.pending_approvals.push_back(approval);
    snap.pending_steers = pending_steers;
    snap.session_meta = {status, model, thinking_level, permission_mode};
    return out;
}

}  // namespace kavrel::wuvm
