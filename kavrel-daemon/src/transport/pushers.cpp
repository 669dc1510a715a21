#include "transport/pushers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
constexpr int kLooksBeforeParking = 16;

constexpr std::string_view kSessionsChangedPrefix =
    R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":)";
static_assert(kSessionsChangedPrefix.find(wire::method::sessions_changed) !=
              std::string_view::npos);

}  // namespace

void add_event_notifications(std::vector<runtime::SharedText>& batch,
                             std::vector<SharedEvent>& arrived, std::uint64_t threshold) {
    for (SharedEvent& event : arrived) {
        if (event->seq <= threshold) continue;
        const std::string_view line = event->notification;
        batch.emplace_back(std::move(event), line);
    }
    arrived.clear();
}

void write_sessions_changed_notification(std::string& out,
                                         const wire::SessionsChangedNotification& change) {
    out.append(kSessionsChangedPrefix);
    json::write_text(out, change);
    out.push_back('}');
}

asio::awaitable<void> run_event_pusher(EventReceiver events, std::uint64_t threshold,
                                       OutgoingSender outgoing,
                                       std::shared_ptr<const std::atomic<bool>> stopped) {
    std::vector<SharedEvent> arrived;
    std::vector<runtime::SharedText> batch;  // kept between pushes with its room
    for (;;) {
        // A client that stops reading must not make the daemon hold its events without end:
        // while its queue is full the pusher stops taking events, the session's broadcast
        // overtakes it, and the client sees the gap in the sequence numbers.
        if (!outgoing.has_room(kEventBacklogMessages, kEventBacklogBytes) &&
            !co_await outgoing.wait_for_room(kEventBacklogMessages, kEventBacklogBytes)) {
            co_return;
        }
        arrived.clear();
        // While a turn streams, the next events come within microseconds: look again a few
        // times, letting other work run in between, before parking. Parking and being woken
        // costs both threads far more than these looks.
        for (int look = 0; look < kLooksBeforeParking && arrived.empty(); ++look) {
            if (look > 0)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            (void)events.try_recv_many(arrived, kEventBatch);
        }
        if (arrived.empty()) {
            auto next = co_await events.recv();
            if (!next) {
                if (next.error().kind == runtime::RecvError::Kind::Lagged) continue;
                co_return;  // the session's bus is gone
            }
            // What has arrived meanwhile goes in the same push: one wake of the writer for all.
            arrived.push_back(std::move(*next));
            (void)events.try_recv_many(arrived, kEventBatch - 1);
        }
        // An abort is delivered by a step of its own on the task's strand, and events may come
        // first: they end the parked wait instead, or a pusher that has not run yet finds them
        // at its first look. They are the successor's to send: a pusher replaced by a later
        // attach sends nothing more.
        if (stopped && stopped->load(std::memory_order_acquire)) co_return;
        const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) co_return;
        add_event_notifications(batch, arrived, threshold);
        if (!batch.empty() && !outgoing.push_all(batch)) co_return;
    }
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
