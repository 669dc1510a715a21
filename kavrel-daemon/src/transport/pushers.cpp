#include "transport/pushers.h"

#include <utility>

#include "json/record.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionsChangedPrefix =
    R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed","params":)";

}  // namespace

void write_sessions_changed_notification(std::string& out,
                                         const wire::SessionsChangedNotification& change) {
    out.append(kSessionsChangedPrefix);
    json::write_text(out, change);
    out.push_back('}');
}

asio::awaitable<void> run_event_pusher(runtime::Broadcast<wire::EventEnvelope>::Receiver events,
                                       std::uint64_t threshold, OutgoingSender outgoing) {
    for (;;) {
        auto next = co_await events.recv();
        if (!next) {
            if (next.error().kind == runtime::RecvError::Kind::Lagged) continue;
            co_return;  // the session's bus is gone
        }
        const wire::EventEnvelope& envelope = **next;
        if (envelope.seq <= threshold) continue;
        std::string text;
        text.reserve(256);
        wire::append_event_notification(text, envelope);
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
