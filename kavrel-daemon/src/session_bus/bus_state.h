#pragma once

// The record a session bus keeps under its lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/oneshot.h"
#include "session_bus/live_state.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

// An envelope as the bus made it, kept only as the "kavrel/daemon/event" notification that
// carries it: every pusher sends those bytes as they are, and the replay log keeps them. The
// event itself went to the live state when it was made, so a logged event holds no copy of a
// message. The bus packs records and their texts into shared blocks; make_published_event gives
// one a block of its own.
struct PublishedEvent {
    std::uint64_t seq = 0;
    std::string_view notification;  // lives as long as this record

    // The envelope's compact JSON text (wire::serialize_text), inside the notification.
    std::string_view text() const {
        const std::size_t head = wire::EventNotificationWriter::envelope_offset();
        return notification.substr(head, notification.size() - head - 1);
    }
};
using SharedEvent = std::shared_ptr<const PublishedEvent>;

// One allocation for the record, its control block and a copy of `notification`.
SharedEvent make_published_event(std::uint64_t seq, std::string_view notification);
// Writes the envelope's notification and makes the record of it.
SharedEvent make_shared_event(const wire::EventEnvelope& envelope);

// A replay log entry. Its seq and size sit beside the pointer, so that trimming the log's front
// does not read the oldest event's memory, long gone from the cache.
struct LoggedEvent {
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;  // of the envelope's text
    SharedEvent event;
};

struct SessionBusState {
    std::uint64_t last_seq = 0;  // of the last event made; the first event gets 1
    std::string daemon_epoch;
    SessionLiveState live;
    // Writes the notification of each event made; the session's id and the epoch are in it.
    wire::EventNotificationWriter notifier;
    std::string scratch;  // where the next notification is written
    // The block the next records are packed into, and where its free room begins.
    std::shared_ptr<void> block;
    char* block_next = nullptr;
    std::size_t block_left = 0;
    std::vector<SharedEvent> batch;  // a batch being published; empty between batches
    // Oldest first, consecutive seqs.
    std::deque<LoggedEvent> event_log;
    std::uint64_t event_log_bytes = 0;
    std::uint64_t max_events = 0;
    std::uint64_t max_bytes = 0;
    // Beside live.pending_approvals: who waits for each decision.
    std::unordered_map<std::string, runtime::OneShot<std::string>::Sender> approval_senders;
};

}  // namespace kavrel::daemon
