#pragma once

// The desktop program's copy of one attached session, kept current from the daemon's events:
//
//   SessionCache cache;
//   cache.apply_attach(attached.response);                // seeds it: a replay or a snapshot
//   while (auto envelope = co_await attached.events.recv()) {
//       ApplyOutcome outcome = cache.apply_envelope(std::move(*envelope));
//       if (outcome.kind != ApplyOutcome::Kind::Applied) …   // stuck until attached again
//   }
//   std::optional<wire::SessionStateSnapshot> shown = cache.to_snapshot();
//   cache.write_snapshot_text(text);                      // the same as JSON, or null
//
// Every envelope is checked against the cache's daemon epoch and sequence number before it is
// applied; one from another daemon run, or one that skips a number, changes nothing. Events
// apply by the daemon's own fold (wire/session_fold.h), with its bounds, so a long session
// with chatty tools stays small. Plain data: one call at a time.
//
// The messages a snapshot shows are kept as JSON text too, written once when they are
// committed: every event hands listeners the whole snapshot, and re-writing up to 200 unchanged
// messages for each delta was most of the cost of an event.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/control.h"
#include "wire/session_events.h"
#include "wire/session_records.h"

namespace kavrel::client {

struct ApplyOutcome {
    enum class Kind {
        Applied,        // applied, or stale and ignored
        Replaced,       // an attach gap answer rebuilt the cache or moved it
        Gap,            // an envelope was skipped: expected, got
        EpochMismatch,  // another daemon run: cached_epoch, envelope_epoch
    };

    Kind kind = Kind::Applied;
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
    std::string cached_epoch;
    std::string envelope_epoch;

    static ApplyOutcome applied() { return {}; }
    static ApplyOutcome replaced() { return {.kind = Kind::Replaced}; }
    static ApplyOutcome gap(std::uint64_t expected, std::uint64_t got) {
        return {.kind = Kind::Gap, .expected = expected, .got = got};
    }
    static ApplyOutcome epoch_mismatch(std::string cached, std::string envelope) {
        return {.kind = Kind::EpochMismatch,
                .cached_epoch = std::move(cached),
                .envelope_epoch = std::move(envelope)};
    }

    bool operator==(const ApplyOutcome&) const = default;
};

class SessionCache {
  public:
    static constexpr std::size_t kMaxCommittedMessages = 5000;
    static constexpr std::size_t kSnapshotMessages = 200;

    // Applied, Gap or EpochMismatch. The envelope's session id is not read: the caller routes.
    ApplyOutcome apply_envelope(wire::EventEnvelope envelope);
    ApplyOutcome apply_attach(const wire::AttachResponse& answer);
    void rebuild(const wire::SessionStateSnapshot& snapshot);
    // Absent while no meta is known.
    std::optional<wire::SessionStateSnapshot> to_snapshot() const;
    // Appends to_snapshot() as compact JSON, byte for byte what its writer gives, or null.
    void write_snapshot_text(std::string& out) const;

    std::optional<wire::SessionMeta> session_meta;
    std::string daemon_epoch;  // empty until the first envelope or snapshot
    std::uint64_t last_seq = 0;
    // Oldest first; changed only by commit and rebuild, which keep the shown texts with it.
    std::deque<wire::CommittedMessage> committed_messages;
    std::uint64_t total_messages = 0;  // as far as the cache knows; at least the queue's length
    std::optional<wire::InFlightAssistant> in_flight_assistant;
    std::map<std::string, wire::RunningTool> running_tools;          // by tool_call_id
    std::vector<wire::ToolCallRecord> active_tool_calls;             // not yet on a message
    std::map<std::string, wire::PendingApproval> pending_approvals;  // by request_id
    std::vector<wire::PendingSteer> pending_steers;                  // in arrival order

    // For the event fold (wire/session_fold.h): keeps a committed message within the bound
    // and counts it; an approval is kept as the event brings it.
    void commit(wire::CommittedMessage message);
    void receive_approval(wire::PendingApproval&, std::uint64_t) {}

  private:
    // Everything of to_snapshot() but its messages.
    wire::SessionStateSnapshot snapshot_head() const;
    // The JSON texts of the last messages up to kSnapshotMessages, oldest first.
    void keep_text(const wire::CommittedMessage& message);

    std::deque<std::string> shown_texts_;
};

}  // namespace kavrel::client
