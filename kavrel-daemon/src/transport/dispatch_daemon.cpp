// The daemon-level arms: status, drain and restart, attach and detach.

#include <atomic>
#include <utility>

#include "json/record.h"
#include "rpc/frame.h"
#include "runtime/task.h"
#include "session/idle.h"
#include "session/registry_access.h"
#include "session/service.h"
#include "transport/dispatch_arms.h"
#include "transport/pushers.h"
#include "transport/request_errors.h"
#include "wire/control.h"

namespace kavrel::daemon::arms {

namespace asio = boost::asio;

namespace {

// Envelopes at or below this seq reached the client in the attach reply.
std::uint64_t attach_threshold(const BusAttachment& attachment,
                               std::optional<std::uint64_t> after_seq) {
    if (attachment.response.gap) return attachment.response.snapshot_seq.value_or(0);
    if (!attachment.replayed.empty()) return attachment.replayed.back()->seq;
    return after_seq.value_or(0);
}

// The pusher begins at once, and what it pushes is held back until the attach reply is queued
// (the request task replies through its gate): the reply's replay ends where the pusher starts,
// and a client that shows a session's events only after that reply misses none.
EventPusherHandle spawn_event_pusher(AppCall& call, EventReceiver events, std::uint64_t threshold,
                                     std::shared_ptr<EventFanout> fanout) {
    auto [outgoing, gate] = call.outgoing.gated();
    gate.hold();
    call.reply_hold = gate;
    EventPusherHandle pusher;
    pusher.gate = std::move(gate);
    pusher.task = runtime::spawn_task(
        call.state->executor,
        run_event_pusher(std::move(events), threshold, std::move(outgoing), std::move(fanout)),
        "event-pusher");
    return pusher;
}

// Keeps one pusher per session on the connection: a later attach replaces an earlier one,
// which is stopped before that attach is answered.
asio::awaitable<void> install_pusher(SharedConnection connection, std::string session_id,
                                     EventPusherHandle pusher) {
    EventPusherHandle replaced;
    {
        auto record = co_await connection->lock();
        EventPusherHandle& slot = record->attachments[session_id];
        replaced = std::move(slot);
        slot = std::move(pusher);
    }
    replaced.stop();
}

void fill_status(wire::DaemonStatusResponse& status, const DaemonState& state,
                 const SessionActivity& activity) {
    status.daemon_epoch = state.daemon_epoch;
    status.pid = state.pid;
    status.active_turns = activity.active_turns;
    status.pending_approvals = activity.pending_approvals;
    status.attached_clients = state.attached_clients.load();
    status.session_count = activity.session_count;
}

}  // namespace

asio::awaitable<DispatchResult> daemon_status(AppCall& call) {
    wire::DaemonStatusResponse status;
    fill_status(status, *call.state, co_await count_activity(*call.state));
    co_return status.serialize_value();
}

std::string daemon_status_reply(rpc::RequestId& id, const DaemonState& state,
                                const SessionActivity& activity) {
    // One record for the thread: its epoch keeps its buffer from one status to the next. The
    // reply is written from it in one pass, with no JSON value in between.
    thread_local wire::DaemonStatusResponse status;
    fill_status(status, state, activity);
    return rpc::result_text(id, status);
}

asio::awaitable<DispatchResult> daemon_drain_and_restart(AppCall& call) {
    wire::DrainAndRestartRequest request =
        wire::DrainAndRestartRequest::from_params_or_default(call.params);
    SessionActivity activity = co_await count_activity(*call.state);
    wire::DrainAndRestartResponse response;
    response.active_turns = activity.active_turns;
    response.pending_approvals = activity.pending_approvals;
    response.daemon_epoch = call.state->daemon_epoch;
    if (request.force || (activity.active_turns == 0 && activity.pending_approvals == 0)) {
        // Detached: it sets the shutdown signal a little later, after this reply has left.
        runtime::spawn_task(call.state->executor, run_drain_shutdown(call.state), "drain");
        response.drained = true;
    }
    co_return response.serialize_value();
}

asio::awaitable<DispatchResult> daemon_attach(AppCall& call) {
    auto request = wire::AttachRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    std::optional<BusAttachment> attached = co_await call.sessions->attach(
        call.state, request->session_id, request->last_epoch, request->after_seq);
    auto found = session_or_unknown_error(std::move(attached), request->session_id);
    if (!found) co_return fail(std::move(found).error());
    BusAttachment attachment = std::move(**found);

    const std::uint64_t threshold = attach_threshold(attachment, request->after_seq);
    EventPusherHandle pusher = spawn_event_pusher(call, std::move(attachment.events), threshold,
                                                  std::move(attachment.fanout));
    co_await install_pusher(call.connection, request->session_id, std::move(pusher));
    Result<json::Value, json::ReadError> reply = std::move(attachment).reply_value();
    if (!reply) {
        co_return fail(
            rpc::internal_error("a replayed event does not read: " + reply.error().text()));
    }
    co_return std::move(reply).value();
}

asio::awaitable<DispatchResult> daemon_detach(AppCall& call) {
    auto session_id = require_string_param(call.params, "session_id");
    if (!session_id) co_return fail(std::move(session_id).error());
    EventPusherHandle removed;
    {
        auto connection = co_await call.connection->lock();
        auto entry = connection->attachments.find(*session_id);
        if (entry != connection->attachments.end()) {
            removed = std::move(entry->second);
            connection->attachments.erase(entry);
        }
    }
    removed.stop();
    json::Object object;
    object.append_new("detached", json::Value(true));
    object.append_new("session_id", json::Value(std::move(session_id).value()));
    co_return json::Value(std::move(object));
}

}  // namespace kavrel::daemon::arms
