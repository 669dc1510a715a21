#include "transport/pushers.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "json/record.h"
#include "rpc/frame.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// What a connection may have queued before its event pushers wait.
constexpr std::size_t kEventBacklogMessages = 1024;
constexpr std::size_t kEventBacklogBytes = 4 * 1024 * 1024;
// What one take from a receiver may carry: events in the catch-up, batches after it.
constexpr std::size_t kEventBatch = 256;

}  // namespace

void add_event_notifications(std::vector<runtime::OutgoingItem>& batch,
                             std::vector<SharedEvent>& arrived, std::uint64_t threshold) {
    for (SharedEvent& event : arrived) {
        if (event->seq <= threshold) continue;
        const std::string_view line = event->notification;
        batch.emplace_back(runtime::SharedText(std::move(event), line));
    }
    arrived.clear();
}

void write_sessions_changed_notification(std::string& out,
                                         const wire::SessionsChangedNotification& change) {
    rpc::write_notification(out, wire::method::sessions_changed, change);
}

namespace {

// A client that stops reading must not make the daemon hold its events without end: while its
// queue is full the pusher stops taking batches, the fan-out's broadcast overtakes it, and the
// client sees the gap in the sequence numbers. False once the queue refuses.
asio::awaitable<bool> wait_for_backlog_room(OutgoingSender& outgoing) {
    if (outgoing.has_room(kEventBacklogMessages, kEventBacklogBytes)) co_return true;
    co_return co_await outgoing.wait_for_room(kEventBacklogMessages, kEventBacklogBytes);
}

// The queue item of `batch`'s lines of the events after seq `after`, of which it holds some:
// the batch's own bytes and line ends.
runtime::OutgoingItem batch_item(std::shared_ptr<const EventBatch> batch, std::uint64_t after) {
    const std::string_view lines = batch->lines_after(after);
    return event_lines(std::move(batch), lines);
}

// One connection's pusher of a session's events, in the states pushers.h describes.
class EventPusher {
  public:
    EventPusher(EventReceiver events, std::uint64_t threshold, OutgoingSender outgoing,
                std::shared_ptr<EventFanout> fanout)
        : events_(std::move(events)),
          fanout_(std::move(fanout)),
          outgoing_(std::move(outgoing)),
          threshold_(threshold),
          sent_(threshold) {}

    asio::awaitable<void> run() {
        EventPusherState state = EventPusherState::catching_up;
        for (;;) {
            switch (state) {
                case EventPusherState::catching_up:
                    state = co_await catch_up();
                    break;
                case EventPusherState::batches:
                    state = co_await push_batches();
                    break;
                case EventPusherState::stopped:
                case EventPusherState::session_closed:
                    co_return;
            }
        }
    }

  private:
    asio::awaitable<EventPusherState> catch_up() {
        // Stopped before its first step, it would only start a fan-out that has nothing for it.
        if (outgoing_.is_closed()) co_return EventPusherState::stopped;
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        batches_ = fanout_->subscribe(executor, events_);
        fanout_.reset();
        std::vector<SharedEvent> arrived;
        do {
            arrived.clear();
            (void)events_.try_recv_many(arrived, kEventBatch);
            if (!arrived.empty()) sent_ = std::max(sent_, arrived.back()->seq);
            add_event_notifications(texts_, arrived, threshold_);
        } while (!arrived.empty());
        events_ = EventReceiver();
        const EventPusherState next =
            batches_ ? EventPusherState::batches : EventPusherState::session_closed;
        // What `events` held goes before the pusher parks: a session that publishes nothing
        // more sends no batch after it.
        if (texts_.empty()) co_return next;
        if (!co_await wait_for_backlog_room(outgoing_)) co_return EventPusherState::stopped;
        if (!outgoing_.push_all(texts_)) co_return EventPusherState::stopped;
        co_return next;
    }

    asio::awaitable<EventPusherState> push_batches() {
        for (;;) {
            if (!co_await wait_for_backlog_room(outgoing_)) co_return EventPusherState::stopped;
            taken_.clear();
            (void)batches_->try_recv_many(taken_, kEventBatch);
            if (taken_.empty()) {
                auto next = co_await batches_->recv();
                if (!next) {
                    if (next.error().kind == runtime::RecvError::Kind::Lagged) continue;
                    co_return EventPusherState::session_closed;
                }
                taken_.push_back(std::move(*next));
                (void)batches_->try_recv_many(taken_, kEventBatch - 1);
            }
            for (std::shared_ptr<const EventBatch>& batch : taken_) {
                if (batch->entries.empty() || batch->entries.back().seq <= sent_) continue;
                const std::uint64_t last = batch->entries.back().seq;
                texts_.push_back(batch_item(std::move(batch), sent_));
                sent_ = last;
            }
            if (!texts_.empty() && !outgoing_.push_all(texts_)) {
                co_return EventPusherState::stopped;
            }
        }
    }

    EventReceiver events_;                 // the attach's, until the catch-up lets it go
    std::shared_ptr<EventFanout> fanout_;  // until the catch-up has subscribed
    std::optional<EventBatches> batches_;  // none: the fan-out had closed
    OutgoingSender outgoing_;
    const std::uint64_t threshold_;
    std::uint64_t sent_;                        // the last seq taken, queued or passed over
    std::vector<runtime::OutgoingItem> texts_;  // kept between pushes with its room
    std::vector<std::shared_ptr<const EventBatch>> taken_;
};

}  // namespace

asio::awaitable<void> run_event_pusher(EventReceiver events, std::uint64_t threshold,
                                       OutgoingSender outgoing,
                                       std::shared_ptr<EventFanout> fanout) {
    EventPusher pusher(std::move(events), threshold, std::move(outgoing), std::move(fanout));
    co_await pusher.run();
}

runtime::TaskHandle<void> spawn_sessions_changed_pusher(const std::shared_ptr<DaemonState>& state,
                                                        const SharedConnection& connection,
                                                        const OutgoingSender& outgoing) {
    return runtime::spawn_task(
        state->executor,
        run_sessions_changed_pusher(state->sessions_changed.subscribe(), connection, outgoing),
        "sessions-changed-pusher");
}

asio::awaitable<void> run_sessions_changed_pusher(
    runtime::Broadcast<wire::SessionsChangedNotification>::Receiver changes,
    SharedConnection connection, OutgoingSender outgoing) {
    for (;;) {
        auto next = co_await changes.recv();
        if (!next) {
            if (next.error().kind == runtime::RecvError::Kind::Lagged) continue;
            co_return;
        }
        bool authenticated = false;
        {
            auto record = co_await connection->lock();
            authenticated = record->authenticated;
        }
        if (!authenticated) continue;
        std::string text;
        text.reserve(128);
        write_sessions_changed_notification(text, **next);
        if (!outgoing.push(std::move(text))) co_return;
    }
}

}  // namespace kavrel::daemon
