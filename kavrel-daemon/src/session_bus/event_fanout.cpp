#include "session_bus/event_fanout.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "runtime/task.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

constexpr int kLooksBeforeParking = 16;

std::size_t batch_bytes(const EventBatch& batch) {
    return batch.text.size();
}

// Waits for the next events and takes them, at most `max`, into `out`; false once the
// session's events have closed. While a turn streams the next events come within
// microseconds, so it looks a few times, letting other work run in between, before it parks:
// parking and being woken costs both threads far more than these looks. Events lost to a lag
// are passed over.
asio::awaitable<bool> take_arrived_events(EventReceiver& events, std::vector<SharedEvent>& out,
                                          std::size_t max) {
    for (int look = 0; look < kLooksBeforeParking; ++look) {
        if (look > 0) {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            co_await asio::post(executor, asio::use_awaitable);
        }
        (void)events.try_recv_many(out, max);
        if (!out.empty()) co_return true;
    }
    for (;;) {
        auto next = co_await events.recv();
        if (next) {
            out.push_back(std::move(*next));
            (void)events.try_recv_many(out, max - 1);
            co_return true;
        }
        if (next.error().kind != runtime::RecvError::Kind::Lagged) co_return false;
    }
}

}  // namespace

std::string_view EventBatch::lines_after(std::uint64_t after) const {
    std::size_t from = 0;
    for (const Entry& entry : entries) {
        if (entry.seq > after) return std::string_view(text).substr(from);
        from = entry.end;
    }
    return {};
}

EventBatches::EventBatches(runtime::Broadcast<EventBatch>::Receiver receiver,
                           std::shared_ptr<EventFanout> fanout)
    : receiver_(std::move(receiver)), fanout_(std::move(fanout)) {}

EventBatches& EventBatches::operator=(EventBatches&& other) noexcept {
    if (this != &other) {
        leave();
        receiver_ = std::move(other.receiver_);
        fanout_ = std::move(other.fanout_);
    }
    return *this;
}

EventBatches::~EventBatches() {
    leave();
}

void EventBatches::leave() {
    if (!fanout_) return;
    // Unsubscribed first, so that the fan-out counts it gone.
    receiver_ = runtime::Broadcast<EventBatch>::Receiver();
    std::shared_ptr<EventFanout> fanout = std::move(fanout_);
    fanout->left();
}

EventFanout::EventFanout(std::size_t capacity, std::size_t max_bytes) {
    // The first receiver goes at once: with nobody subscribed a batch is dropped, not held.
    auto [sender, first_receiver] =
        runtime::Broadcast<EventBatch>::make(capacity, max_bytes, batch_bytes);
    sender_ = std::move(sender);
}

std::optional<EventBatches> EventFanout::subscribe(const asio::any_io_executor& executor,
                                                   const EventReceiver& events) {
    std::optional<EventBatches> batches;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        batches.emplace(EventBatches(sender_.subscribe(), shared_from_this()));
        if (!running_) {
            running_ = true;
            generation = ++generation_;
        }
    }
    if (generation == 0) return batches;
    // Started after the lock: the task may run at once on this thread, and take it.
    // Beside the subscriber, not on its strand: it serves every connection of the session.
    runtime::TaskHandle<void> task = runtime::spawn_task(
        runtime::unstranded_executor(executor),
        run(shared_from_this(), events.resubscribe(), generation), "event-fanout");
    {
        std::lock_guard lock(mutex_);
        // Unless everyone left meanwhile and the run was stopped before it had a handle.
        if (running_ && generation_ == generation) {
            task_ = std::move(task);
            return batches;
        }
    }
    task.abort();
    return batches;
}

runtime::Backlog EventFanout::backlog() {
    std::lock_guard lock(mutex_);
    return sender_.backlog();
}

bool EventFanout::keep_running_locked(std::uint64_t generation) {
    if (generation != generation_) return false;
    if (!closed_ && sender_.receiver_count() > 0) return true;
    running_ = false;
    return false;
}

void EventFanout::left() {
    runtime::TaskHandle<void> stopped;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !running_ || sender_.receiver_count() > 0) return;
        running_ = false;
        ++generation_;
        stopped = std::move(task_);
    }
    stopped.abort();
}

asio::awaitable<void> EventFanout::run(std::shared_ptr<EventFanout> self, EventReceiver source,
                                       std::uint64_t generation) {
    // A run's own sender: a run that is no longer the current one may still be sending its
    // last batch when the current one, seeing the bus gone, lets go of the fan-out's.
    runtime::Broadcast<EventBatch>::Sender sender;
    {
        std::lock_guard lock(self->mutex_);
        if (!self->keep_running_locked(generation)) co_return;
        sender = self->sender_;
    }
    std::vector<SharedEvent> arrived;
    std::vector<std::shared_ptr<const EventBatch>> batches;
    for (;;) {
        arrived.clear();
        if (!co_await take_arrived_events(source, arrived, kBatchEvents)) {
            // The bus is gone: so is every batch that could come; receivers read Closed once
            // they have what was sent.
            std::lock_guard lock(self->mutex_);
            self->closed_ = true;
            self->running_ = false;
            self->sender_ = runtime::Broadcast<EventBatch>::Sender();
            co_return;
        }
        {
            std::lock_guard lock(self->mutex_);
            if (!self->keep_running_locked(generation)) co_return;
        }
        // Large events go in batches of their own size or so: a batch is one allocation, and
        // what a lagging client is held to counts whole batches.
        batches.clear();
        for (std::size_t first = 0; first < arrived.size();) {
            std::size_t end = first;
            std::size_t bytes = 0;
            while (end < arrived.size() && (end == first || bytes < kBatchBytes)) {
                bytes += arrived[end++]->notification.size() + 1;
            }
            auto batch = std::make_shared<EventBatch>();
            batch->text.reserve(bytes);
            batch->entries.reserve(end - first);
            for (; first < end; ++first) {
                batch->text.append(arrived[first]->notification);
                batch->text.push_back('\n');
                batch->entries.push_back(
                    EventBatch::Entry{arrived[first]->seq, batch->text.size()});
            }
            batches.push_back(std::move(batch));
        }
        // The records go back now, on this thread, rather than one by one from each writer.
        arrived.clear();
        // Sent outside the lock: a receiver woken here may run at once on this thread.
        sender.send_all(batches);
    }
}

}  // namespace kavrel::daemon
