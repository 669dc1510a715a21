#pragma once

// The notifications a connection receives without asking: the numbered events of each
// attached session, and the changes of the daemon's session list. Each is a small task that
// listens on a broadcast and pushes notification texts into the connection's outgoing queue.
// A receiver that falls behind goes on with the oldest value still held, silently.
//
// A session's events on their way to one connection: the bus writes each event's notification
// once as it makes the envelope (SessionBus::publish); the session's fan-out takes the events
// from the bus's broadcast once and writes what has arrived side by side into one batch
// (event_fanout.h); the connection's event pusher, below, queues the lines of each batch it has
// not sent yet on the connection's outgoing queue; the connection's writer sends everything
// queued in one gathered write.
//
// The event pusher (run_event_pusher) is given what the attach made: `events`, a receiver of
// the bus's broadcast subscribed under the bus's lock before the attach reply was computed, the
// session's fan-out, and `threshold`, the seq at and below which the reply already holds the
// events. Its states (EventPusherState) follow one another in this order:
//
//   catching_up     Subscribes to the fan-out's batches, then takes everything `events` holds
//                   and lets it go: an event that no batch brings was published before that
//                   subscription, so it is there by now, and the pusher keeps no receiver of
//                   the bus that it would leave unread while its queue is full. Queues what is
//                   above the threshold. -> batches; -> session_closed when the fan-out had
//                   already closed (the bus is gone: what `events` held is all there is);
//                   -> stopped when the queue refuses.
//   batches         Waits until the connection's queue has room, takes the batches that have
//                   arrived (waiting when none has) and queues, of each, the lines of the
//                   events it has not sent, in one push. Batches lost to a lag are passed over:
//                   the client sees the gap in the seqs. -> stopped when the queue refuses;
//                   -> session_closed once the batches close and all sent before is queued.
//   stopped         A push or the wait for room was refused: the connection's queue has closed,
//                   or the pusher's gate was closed by its handle's stop(). It ends.
//   session_closed  The session's bus is gone and every event it sent is queued. It ends.
//
// Order and exactly once: the pusher keeps the last seq it has taken, the threshold at first,
// and queues only what lies above it, in seq order; the catch-up and the first batches may hold
// the same events, which thus go once. Every event after the attach reply reaches the client
// once and in order, none lost but to a lag.
//
// Stop and abort. The pusher pushes through a gated sender of its connection's queue
// (EventPusherHandle, connection_state.h). stop(), by the detach and by the later attach of
// the same session that replaces it, closes the gate under the queue's own lock before their
// reply is queued: from then on every push of the pusher is refused (-> stopped), so nothing of
// it follows that reply. It then aborts the task. Aborted is no state the pusher moves into:
// the abort raises at the wait it is in, or at its next one, on its own strand a step later,
// and ends it from whatever state. An abort alone, as the connection's record goes, leaves
// queued what the pusher pushes before then, for a connection that is ending anyway. Either way
// its subscription to the fan-out goes with it, and the fan-out stops once its last subscriber
// has gone.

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

// The event pusher's states, as the top of this file describes them.
enum class EventPusherState { catching_up, batches, stopped, session_closed };

// A session's events with a seq above `threshold` to one connection, as "kavrel/daemon/event"
// notifications, through the session's `fanout` (the attachment's; there is always one), as
// described above.
boost::asio::awaitable<void> run_event_pusher(EventReceiver events, std::uint64_t threshold,
                                              OutgoingSender outgoing,
                                              std::shared_ptr<EventFanout> fanout);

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
