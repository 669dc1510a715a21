#pragma once

// The notifications a connection receives without asking: the numbered events of each
// attached session, and the changes of the daemon's session list. Each is a small task that
// listens on a broadcast and pushes notification texts into the connection's outgoing queue.
// A receiver that falls behind goes on with the oldest value still held, silently.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "session_bus/session_bus.h"
#include "state/daemon_state.h"
#include "transport/connection_state.h"

namespace kavrel::daemon {

// Sends every envelope with a seq above `threshold` as "kavrel/daemon/event" (those at or
// below it were in the attach reply). Ends when the session's broadcast closes or a push
// fails: the queue has closed, or `outgoing` is gated and its gate was closed (its
// EventPusherHandle's stop()), after which nothing more of it is queued. Given the session's
// fan-out (the attachment's), it sends the events in the fan-out's batches, a few large texts
// for the writer in place of one per event, after the ones `events` holds from before them.
boost::asio::awaitable<void> run_event_pusher(EventReceiver events, std::uint64_t threshold,
                                              OutgoingSender outgoing,
                                              std::shared_ptr<EventFanout> fanout = {});

// The notifications of the envelopes in `arrived` with a seq above `threshold`, appended to
// `batch` for one push: the bus wrote each once, and every connection sends those same bytes.
// `arrived` is left empty.
void add_event_notifications(std::vector<runtime::OutgoingItem>& batch,
                             std::vector<SharedEvent>& arrived, std::uint64_t threshold);

// Subscribes to the daemon's session-list changes now and starts the connection's pusher.
runtime::TaskHandle<void> spawn_sessions_changed_pusher(const std::shared_ptr<DaemonState>& state,
                                                        const SharedConnection& connection,
                                                        const OutgoingSender& outgoing);

// Sends each change as "kavrel/daemon/sessions_changed" while the connection is
// authenticated at the moment the change is taken; drops it otherwise.
boost::asio::awaitable<void> run_sessions_changed_pusher(
    runtime::Broadcast<wire::SessionsChangedNotification>::Receiver changes,
    SharedConnection connection, OutgoingSender outgoing);

// The sessions-changed notification text, exactly as its pusher sends it; event notifications
// are written by the session's bus (wire::EventNotificationWriter).
void write_sessions_changed_notification(std::string& out,
                                         const wire::SessionsChangedNotification& change);

}  // namespace kavrel::daemon
