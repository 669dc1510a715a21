#pragma once

// The record a session bus keeps under its lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/oneshot.h"
#include "session_bus/event_log.h"  // PublishedEvent, SharedEvent, EventLog
#include "session_bus/live_state.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

struct SessionBusState {
    std::uint64_t last_seq = 0;  // of the last event made; the first event gets 1
    std::string daemon_epoch;
    SessionLiveState live;
    // Writes the notification of each event made; the session's id and the epoch are in it.
    wire::EventNotificationWriter notifier;
    std::string scratch;             // where the next notification is written
    std::vector<SharedEvent> batch;  // a batch being published; empty between batches
    EventLog event_log;
    std::uint64_t max_events = 0;
    std::uint64_t max_bytes = 0;
    // Beside live.pending_approvals: who waits for each decision.
    std::unordered_map<std::string, runtime::OneShot<std::string>::Sender> approval_senders;
    // Set while the running turn of a closed session counts there; released when it ends.
    std::shared_ptr<std::atomic<std::uint64_t>> ending_count;
};

}  // namespace kavrel::daemon
