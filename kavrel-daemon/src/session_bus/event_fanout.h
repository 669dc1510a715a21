#pragma once

// A session's events for its attached connections, taken from the bus's broadcast once and
// handed on in batches. With many connections the per-event work (a broadcast take, a record
// reference, a queue item, a writer piece and a release, each per connection) set the rate;
// here a task takes each event once and writes the notifications of what has arrived side by
// side into one text, and each connection takes that whole batch with one reference.
//
// The batches go out through a broadcast of their own, with the same bounds in bytes as the
// bus's: a connection that falls behind loses the oldest batches and goes on with the oldest
// held, and sees the gap in the seqs, as it would with the bus's broadcast. The task runs
// while someone listens; the last receiver gone, it stops at its next batch.
//
//   std::optional<EventBatchReceiver> batches = fanout->subscribe(executor, attached.events);
//   auto batch = co_await batches->recv();   // shared_ptr<const EventBatch>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/broadcast.h"
#include "session_bus/event_log.h"

namespace kavrel::daemon {

using EventReceiver = runtime::Broadcast<PublishedEvent>::Receiver;

// Waits for the next events and takes them, at most `max`, into `out`; false once the
// session's events have closed. While a turn streams the next events come within
// microseconds, so it looks a few times, letting other work run in between, before it parks:
// parking and being woken costs both threads far more than these looks. Events lost to a lag
// are passed over.
boost::asio::awaitable<bool> take_arrived_events(EventReceiver& events,
                                                 std::vector<SharedEvent>& out, std::size_t max);

// Consecutive events' notifications, each ended by a line feed, with where each ends.
struct EventBatch {
    struct Entry {
        std::uint64_t seq = 0;
        std::size_t end = 0;  // offset in `text` just past its line feed
    };
    std::string text;
    std::vector<Entry> entries;  // in seq order

    // The lines of the events with a seq above `after`; empty when there is none.
    std::string_view lines_after(std::uint64_t after) const;
};
using EventBatchReceiver = runtime::Broadcast<EventBatch>::Receiver;

class EventFanout : public std::enable_shared_from_this<EventFanout> {
  public:
    // Events one batch may carry, and the bytes past which it takes no more.
    static constexpr std::size_t kBatchEvents = 256;
    static constexpr std::size_t kBatchBytes = 256 * 1024;

    EventFanout(std::size_t capacity, std::size_t max_bytes);

    // A receiver of the batches made from now on, starting the task on `executor` if it does
    // not run; it then takes the session's events from `events`' channel, from now on. nullopt
    // once the session's events have closed.
    std::optional<EventBatchReceiver> subscribe(const boost::asio::any_io_executor& executor,
                                                const EventReceiver& events);

  private:
    static boost::asio::awaitable<void> run(std::shared_ptr<EventFanout> self,
                                            EventReceiver source);
    // Under mutex_: whether the task goes on; false also marks it stopped.
    bool keep_running_locked();

    std::mutex mutex_;
    runtime::Broadcast<EventBatch>::Sender sender_;
    bool running_ = false;
    bool closed_ = false;
};

}  // namespace kavrel::daemon
