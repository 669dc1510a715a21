#include "transport/pushers.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "json/record.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// What a connection may have queued before its event pushers wait.
constexpr std::size_t kEventBacklogMessages = 1024;
constexpr std::size_t kEventBacklogBytes = 4 * 1024 * 1024;
// Events one push may carry.
constexpr std::size_t kEventBatch = 256;

constexpr std::string_view kSessionsChangedPrefix =
    R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":)";
static_assert(kSessionsChangedPrefix.find(wire::method::sessions_changed) !=
              std::string_view::npos);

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
    out.append(kSessionsChangedPrefix);
    json::write_text(out, change);
    out.push_back('}');
}

namespace {

// A client that stops reading must not make the daemon hold its events without end: while its
// queue is full the pusher stops taking events, the session's broadcast overtakes it, and the
// client sees the gap in the sequence numbers. False once the queue has closed.
asio::awaitable<bool> wait_for_backlog_room(OutgoingSender& outgoing) {
    if (outgoing.has_room(kEventBacklogMessages, kEventBacklogBytes)) co_return true;
    co_return co_await outgoing.wait_for_room(kEventBacklogMessages, kEventBacklogBytes);
}

// The events one at a time from the bus's broadcast, for a receiver without batches.
asio::awaitable<void> push_single_events(EventReceiver events, std::uint64_t threshold,
                                         OutgoingSender outgoing) {
    std::vector<SharedEvent> arrived;
    std::vector<runtime::OutgoingItem> batch;  // kept between pushes with its room
    for (;;) {
        if (!co_await wait_for_backlog_room(outgoing)) co_return;
        arrived.clear();
        // What has arrived goes in one push: one wake of the writer for all.
        if (!co_await take_arrived_events(events, arrived, kEventBatch)) co_return;
        add_event_notifications(batch, arrived, threshold);
        if (!batch.empty() && !outgoing.push_all(batch)) co_return;
    }
}

// The session's batches. Every event that no batch brings was published before the pusher
// subscribed to them, so `events` (subscribed at the attach) holds it by now: what it holds is
// taken at once and it goes, and the pusher keeps no receiver of the bus that it would leave
// unread while its client's queue is full. `sent` is the last seq taken, so that no event
// goes twice whichever way it came.
asio::awaitable<void> push_batches(EventReceiver events, EventBatches batches,
                                   std::uint64_t threshold, OutgoingSender outgoing) {
    std::uint64_t sent = threshold;
    std::vector<runtime::OutgoingItem> texts;  // kept between pushes with its room
    {
        std::vector<SharedEvent> arrived;
        do {
            arrived.clear();
            (void)events.try_recv_many(arrived, kEventBatch);
            if (!arrived.empty()) sent = std::max(sent, arrived.back()->seq);
            add_event_notifications(texts, arrived, threshold);
        } while (!arrived.empty());
        events = EventReceiver();
    }
    std::vector<std::shared_ptr<const EventBatch>> taken;
    for (;;) {
        if (!co_await wait_for_backlog_room(outgoing)) co_return;
        taken.clear();
        (void)batches.try_recv_many(taken, kEventBatch);
        // What `events` held goes before the pusher parks: a session that publishes nothing
        // more sends no batch after it.
        if (taken.empty() && texts.empty()) {
            auto next = co_await batches.recv();
            if (!next) {
                if (next.error().kind == runtime::RecvError::Kind::Lagged) continue;
                co_return;  // the bus is gone
            }
            taken.push_back(std::move(*next));
            (void)batches.try_recv_many(taken, kEventBatch - 1);
        }
        for (std::shared_ptr<const EventBatch>& batch : taken) {
            if (batch->entries.empty()) continue;
            const std::string_view lines = batch->lines_after(sent);
            if (lines.empty()) continue;
            sent = batch->entries.back().seq;
            texts.push_back(event_lines(std::move(batch), lines));
        }
        if (!texts.empty() && !outgoing.push_all(texts)) co_return;
    }
}

}  // namespace

asio::awaitable<void> run_event_pusher(EventReceiver events, std::uint64_t threshold,
                                       OutgoingSender outgoing,
                                       std::shared_ptr<EventFanout> fanout) {
    // Stopped before its first step, it would only start a fan-out that has nothing for it.
    if (outgoing.is_closed()) co_return;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::optional<EventBatches> batches;
    if (fanout) batches = fanout->subscribe(executor, events);
    if (!batches) {
        co_await push_single_events(std::move(events), threshold, std::move(outgoing));
        co_return;
    }
    co_await push_batches(std::move(events), std::move(*batches), threshold, std::move(outgoing));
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
