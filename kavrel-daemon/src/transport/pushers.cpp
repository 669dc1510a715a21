#include "transport/pushers.h"

#include <utility>

#include "json/record.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// What a connection may have queued before its event pushers wait.
constexpr std::size_t kEventBacklogMessages = 1024;
constexpr std::size_t kEventBacklogBytes = 4 * 1024 * 1024;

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
        const PublishedEvent& event = **next;
        if (event.envelope.seq <= threshold) continue;
        // The envelope's text was written once by the bus; only the frame around it is new.
        std::string text;
        wire::append_event_notification(text, event.text);
        if (!outgoing.push(std::move(text))) co_return;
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
