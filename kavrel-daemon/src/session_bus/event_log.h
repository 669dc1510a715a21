#pragma once

// The records a session bus makes of its events, and its replay log of them. The IDE endpoint
// keeps its replay log of actions the same way, each with its channel in front.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "wire/session_events.h"

namespace kavrel::daemon {

// An envelope as the bus made it, kept only as the "kavrel/daemon/event" notification that
// carries it: every pusher sends those bytes as they are, and the replay log keeps them. The
// event itself went to the live state when it was made, so a logged event holds no copy of a
// message.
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

// One allocation for the record, its reference counts and a copy of `notification`, with a copy
// of `prefix` just before it.
SharedEvent make_published_event(std::uint64_t seq, std::string_view notification,
                                 std::string_view prefix = {});
// Writes the envelope's notification and makes the record of it.
SharedEvent make_shared_event(const wire::EventEnvelope& envelope);

// A replay log entry. Its seq and size sit beside the record, so that trimming the log's front
// reads none of the oldest event's memory, long gone from the cache.
struct LoggedEvent {
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;  // counted against the log's bound
    const PublishedEvent* event = nullptr;
    std::uint64_t prefix_size = 0;

    // What was logged with the record, just before its notification.
    std::string_view prefix() const {
        return {event->notification.data() - prefix_size, prefix_size};
    }
};

// The replay log, oldest first with increasing seqs, and the 16 KiB blocks its records are
// packed into, one after the other with their notifications: an event costs no allocation of
// its own, and a turn's events sit next to each other. Each record the receivers get counts its
// own references in its block, so a writer releasing the events it sent touches only their
// lines, never a count the publishing thread is updating (with one count per block, a seventh
// of the publisher's time went to taking that count's line back); the log holds whole blocks,
// not records. A block goes once the log has passed it and its last record sent is released. A
// record bigger than a quarter of a block gets an allocation of its own. Used under its
// owner's lock (the bus's, or the IDE endpoint's state lock).
class EventLog {
  public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // Makes the record of an event's notification and logs it; its envelope's text counts.
    SharedEvent add(std::uint64_t seq, std::string_view notification);
    // The same for any text: `bytes` count, and `prefix` is kept in front of the text.
    SharedEvent add(std::uint64_t seq, std::string_view notification, std::uint64_t bytes,
                    std::string_view prefix);
    // Drops the oldest records until at most `max_events` of at most `max_bytes` remain. The
    // seq of the last one dropped; 0 when none was.
    std::uint64_t trim(std::uint64_t max_events, std::uint64_t max_bytes);
    // Appends the records with a seq above `after_seq`, oldest first.
    void copy_after(std::uint64_t after_seq, std::vector<SharedEvent>& out) const;

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::uint64_t bytes() const { return bytes_; }  // of the logged envelopes' texts
    const std::deque<LoggedEvent>& entries() const { return entries_; }

    struct Block;

  private:
    // What keeps the records of one block alive for the log.
    struct HeldBlock {
        std::uint64_t last_seq = 0;  // of the last record in it
        std::shared_ptr<const void> owner;
    };

    void open_block(std::uint64_t seq);
    void close_block();

    std::deque<LoggedEvent> entries_;
    std::deque<HeldBlock> blocks_;  // those entries_ lie in, in order
    std::uint64_t bytes_ = 0;
    // The block records are packed into now, and where its free room begins.
    Block* block_ = nullptr;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::uint64_t made_ = 0;  // references of the current block handed out
};

}  // namespace kavrel::daemon
