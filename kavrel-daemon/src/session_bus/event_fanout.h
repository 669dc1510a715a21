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
// while someone listens; when the last receiver goes it is stopped, and with it goes its
// receiver of the bus: a session nobody is attached to is held by no receiver of its own.
// How a connection's pusher takes the batches, and the events from before its first one:
// transport/pushers.h.
//
//   std::optional<EventBatches> batches = fanout->subscribe(executor, attached.events);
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

#include "base/result.h"
#include "runtime/broadcast.h"
#include "runtime/recv_error.h"
#include "runtime/task.h"
#include "session_bus/event_log.h"

namespace kavrel::daemon {

using EventReceiver = runtime::Broadcast<PublishedEvent>::Receiver;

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
class EventFanout;

// One subscriber's batches, read as a broadcast receiver is (one coroutine at a time). Its
// going tells the fan-out, which stops once nobody is left.
class EventBatches {
  public:
    using Received = Result<std::shared_ptr<const EventBatch>, runtime::RecvError>;

    EventBatches(EventBatches&& other) noexcept = default;
    EventBatches& operator=(EventBatches&& other) noexcept;
    ~EventBatches();

    boost::asio::awaitable<Received> recv() { return receiver_.recv(); }
    // As Broadcast's: what is held, at most `max`; returns how many were lost to a lag.
    std::uint64_t try_recv_many(std::vector<std::shared_ptr<const EventBatch>>& out,
                                std::size_t max) {
        return receiver_.try_recv_many(out, max);
    }

  private:
    friend class EventFanout;
    EventBatches(runtime::Broadcast<EventBatch>::Receiver receiver,
                 std::shared_ptr<EventFanout> fanout);
    void leave();

    runtime::Broadcast<EventBatch>::Receiver receiver_;
    std::shared_ptr<EventFanout> fanout_;
};

class EventFanout : public std::enable_shared_from_this<EventFanout> {
  public:
    // Events one batch may carry, and the bytes past which it takes no more.
    static constexpr std::size_t kBatchEvents = 256;
    static constexpr std::size_t kBatchBytes = 256 * 1024;

    EventFanout(std::size_t capacity, std::size_t max_bytes);

    // A receiver of the batches made from now on, starting the task on `executor` if it does
    // not run; it then takes the session's events from `events`' channel, from now on. nullopt
    // once the session's events have closed.
    std::optional<EventBatches> subscribe(const boost::asio::any_io_executor& executor,
                                          const EventReceiver& events);

    // How far the subscribers are behind the batches.
    runtime::Backlog backlog();

  private:
    friend class EventBatches;

    // `generation`: the run it is; an older one that finds it stale ends without sending.
    static boost::asio::awaitable<void> run(std::shared_ptr<EventFanout> self, EventReceiver source,
                                            std::uint64_t generation);
    // Under mutex_: whether the run of that generation goes on; false also marks it stopped.
    bool keep_running_locked(std::uint64_t generation);
    // A subscriber has gone: with none left, the run is stopped now rather than at its next
    // event, and lets go of the bus.
    void left();

    std::mutex mutex_;
    runtime::Broadcast<EventBatch>::Sender sender_;
    runtime::TaskHandle<void> task_;  // the current run, once started
    std::uint64_t generation_ = 0;    // of the current run
    bool running_ = false;
    bool closed_ = false;
};

}  // namespace kavrel::daemon
