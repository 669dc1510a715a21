#pragma once

// One app connection's record and its outgoing queue.
//
// Every producer (the peer's own answers, request tasks, event pushers, the session-list
// pusher) pushes items into the connection's queue: messages, and the event pushers' batches
// of lines; its writer frames each by its kind. The record is shared by the handler, the
// session-list pusher and the request tasks that still run; when the last of them lets go, the
// event pushers still attached are aborted.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/peer.h"
#include "runtime/async_mutex.h"
#include "runtime/outgoing_item.h"
#include "runtime/task.h"

namespace kavrel::daemon {

struct EventBatch;

// The peer's output: its messages, and the session events beside them, whose bytes their bus
// or fan-out wrote once for every connection.
using OutgoingQueue = rpc::OutgoingQueue;
using OutgoingSender = OutgoingQueue::Sender;

// The lines of `batch` from `lines` on (a view into its text, as EventBatch::lines_after gives
// it) as one queue item, with the batch's own line ends.
runtime::OutgoingItem event_lines(std::shared_ptr<const EventBatch> batch, std::string_view lines);

// A session's event pusher on one connection, pushing through a gated sender of the
// connection's queue. stop() closes the gate, so nothing of the pusher is queued after what is
// pushed next (a detach's or a later attach's reply), then aborts it: the abort is delivered a
// step later, on the pusher's own strand, and events may reach the pusher before that. The
// pusher's states, and what a stop and an abort each do to them: transport/pushers.h.
struct EventPusherHandle {
    runtime::TaskHandle<void> task;
    OutgoingQueue::Gate gate;

    void stop();
};

struct ConnectionState {
    ConnectionState() = default;
    ConnectionState(ConnectionState&&) = default;
    ConnectionState& operator=(ConnectionState&&) = default;
    ~ConnectionState();

    // session id -> the event pusher of that session on this connection; at most one each.
    std::unordered_map<std::string, EventPusherHandle> attachments;
    bool authenticated = false;  // set by a valid handshake (a WebSocket starts with it)
    bool remote = false;         // set by the handshake; once true it stays true
};

using SharedConnection = std::shared_ptr<runtime::Guarded<ConnectionState>>;

// An empty attachment map, `authenticated` as given, not remote.
ConnectionState new_connection_record(bool authenticated);

// The record behind its asynchronous mutex, ready to share.
SharedConnection share_connection(ConnectionState record);

}  // namespace kavrel::daemon
