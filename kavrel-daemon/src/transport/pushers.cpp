#include "transport/pushers.h"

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

// The envelope's text was written once by the bus; only the frame around it is new.
void add_event_notification(std::vector<std::string>& batch, const PublishedEvent& event,
                            std::uint64_t threshold) {
    if (event.envelope.seq <= threshold) return;
    std::string text;
    wire::append_event_notification(text, event.text);
    batch.push_back(std::move(text));
}

constexpr std::string_view kSessionsChangedPrefix =
    R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":)";

}  // namespace

void write_sessions_changed_notification(std::string& out,
                                         const wire::SessionsChangedNotification& change) {
    out.append(kSessionsChangedPrefix);
    json::write_text(out, change);
    out.push_back('}');
}

asio::awaitable<void> run_event_pusher(EventReceiver events, std::uint64_t threshold,
                                       OutgoingSender outgoing) {
    for (;;) {
        // A client that stops reading must not make the daemon hold its events without end:
        // while its queue is full the pusher stops taking events, the session's broadcast
        // overtakes it, and the client sees the gap in the sequence numbers.
        if (!co_await outgoing.wait_for_room(kEventBacklogMessages, kEventBacklogBytes)) co_return;
        auto next = co_await events.recv();
        if (!next) {
            if (next.error().kind == runtime::RecvError::Kind::Lagged) continue;
            co_return;  // the session's bus is gone
        }
        std::vector<std::string> batch;
        add_event_notification(batch, **next, threshold);
        // What has arrived meanwhile goes in the same push: one wake of the writer for all.
        while (batch.size() < kEventBatch) {
            auto more = events.try_recv();
            if (!more) {
                if (more.error().kind == runtime::RecvError::Kind::Lagged) continue;
                break;  // nothing more yet; a closed bus shows at the next recv
            }
            add_event_notification(batch, **more, threshold);
        }
        if (!batch.empty() && !outgoing.push_all(std::move(batch))) co_return;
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
