/*
 * Turns the events of daemon sessions into actions for the connected clients. follow_session
 * attaches to a session's bus, builds a projection from a snapshot, registers it under the
 * sessions guard and starts two tasks, one for the session's actions and one that reads bus events
 * in batches. forward_session_events decodes such a batch, applies it to the projection and
 * broadcasts what comes out. When the receiver reports lost events, resync_session rebuilds the
 * projection from a fresh snapshot. The guard is not held across a co_await, so whatever was
 * checked before one has to be checked again after it.
 */
#include "ahp/follow.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ahp/session_actions.h"
#include "base/clock.h"
#include "session/registry_access.h"
#include "session_bus/live_state.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Events taken from the bus at once when they have piled up.
constexpr std::size_t kForwardBatch = 256;

// Takes the snapshot before entering resync_session, since awaiting the bus is not possible inside
// the guard's callback.
asio::awaitable<void> resynchronise(AhpServer& server, SessionBus& bus,
                                    const std::string& session_id, std::uint64_t missed) {
    spdlog::warn("ahp: session events lagged; resynchronising session={} missed={}", session_id,
                 missed);
    const wire::SessionStateSnapshot snapshot = co_await bus.snapshot();
    resync_session(server, session_id, snapshot);
}

// Holds its own shared_ptr to the server and the bus, so both last as long as the task does. It
// ends on shutdown or when the receiver fails with anything but a lag.
asio::awaitable<void> run_session_event_forwarder(std::string session_id,
                                                  std::shared_ptr<AhpServer> server,
                                                  EventReceiver events,
                                                  std::shared_ptr<SessionBus> bus) {
    std::vector<SharedEvent> batch;
    wire::EventNotificationReader reader;
    for (;;) {
        // Whichever finishes first wins and the other wait is cancelled. Index 0 of the result is
        // the shutdown signal, index 1 the outcome of the receive.
        auto woke = co_await (server->daemon->shutdown.wait() || events.recv());
        if (woke.index() == 0) co_return;
        auto received = std::move(std::get<1>(woke));
        if (received) {
            // The batch and its capacity are reused from round to round. It gets the event just
            // received and up to 255 more, 256 at the most.
            batch.clear();
            batch.push_back(std::move(*received));
            // Whatever else has arrived goes with it. After a gap the snapshot comes first;
            // the projection passes over the events it already holds.
            const std::uint64_t lost = events.try_recv_many(batch, kForwardBatch - 1);
            if (lost > 0) co_await resynchronise(*server, *bus, session_id, lost);
            forward_session_events(*server, session_id, batch, reader);
            continue;
        }
        // A lag leaves the receiver usable, so the loop goes on after it; other errors end the
        // task. In the lagged case no event is in hand, so there is a resynchronisation and
        // nothing to forward.
        if (received.error().kind != runtime::RecvError::Kind::Lagged) co_return;
        co_await resynchronise(*server, *bus, session_id, received.error().skipped);
    }
}

// The turns a chat keeps: as many as a chat rebuilt from the session's snapshot can hold (a
// user message and its answer each), so that a long session does not grow the daemon turn
// after turn. Clients keep what they were sent; a new snapshot starts at the oldest kept turn.
constexpr std::size_t kKeptTurns = SessionLiveState::kSnapshotMessages / 2;

// Erases from the front, where the oldest turns are: a chat three turns over the limit loses its
// first three. At or under the limit nothing changes.
void drop_oldest_turns(ahp::ChatState& chat) {
    if (chat.turns.size() <= kKeptTurns) return;
    chat.turns.erase(chat.turns.begin(), chat.turns.begin() + static_cast<std::ptrdiff_t>(
                                                                  chat.turns.size() - kKeptTurns));
}

// Under the followed sessions' guard: the event's actions broadcast.
void apply_session_event(SessionsHold& s, PendingTurns& pending, const std::string& session_id,
                         ahp::SessionProjection& projection, const wire::EventEnvelope& event) {
    // The projection takes the event in first, so the broadcast below is given the projection as
    // it stands after the event.
    ahp::Envelopes actions = projection.apply_session_event(event);
    // A session going busy is reported to the pending turns, which keep their own record apart
    // from the projection.
    if (auto* status = std::get_if<wire::event::SessionStatusChanged>(&event.event);
        status && status->status == wire::SessionStatus::busy) {
        pending.turn_began(session_id);
    }
    if (auto* meta = std::get_if<wire::event::SessionMetaUpdated>(&event.event)) {
        s.publish_agents(meta->meta);
    }
    // Comes before the trimming below, so the actions of a finished turn are on their way before
    // old turns are dropped.
    s.broadcast_session_actions(session_id, std::move(actions), &projection);
    if (std::holds_alternative<wire::event::TurnFinished>(event.event)) {
        drop_oldest_turns(projection.chat);
    }
}

}  // namespace

asio::awaitable<void> follow_session(std::shared_ptr<AhpServer> server, std::string session_id) {
    // An early way out that spares the bus work for a session already followed. It settles nothing
    // for good: another call for the same session can get in during the awaits below.
    if (server->with_sessions(
            [&](SessionsHold& s) { return s.sessions.projections.contains(session_id); })) {
        co_return;
    }
    const std::shared_ptr<DaemonState>& daemon = server->daemon;
    std::shared_ptr<SessionBus> bus = co_await find_session(*daemon, session_id);
    if (!bus) co_return;
    // Attaching comes before the snapshot. An event arriving between the two is then both in the
    // snapshot and in the queue, and the projection passes over it; the other way round it would
    // be in neither.
    BusAttachment attached = co_await bus->attach(std::nullopt, std::nullopt);
    const wire::SessionStateSnapshot snapshot = co_await bus->snapshot();
    const std::uint64_t now = now_epoch_ms();

    std::optional<SessionActionQueue::Receiver> actions =
        server->with_sessions([&](SessionsHold& s) -> std::optional<SessionActionQueue::Receiver> {
            FollowedSessions& followed = s.sessions;
            // The deciding check, made under the same hold as the insertion, so that two
            // concurrent calls cannot both start tasks for one session. The loser returns nothing
            // and its bus attachment ends with the coroutine.
            if (followed.projections.contains(session_id)) return std::nullopt;
            std::optional<std::string> channel;
            // A channel asked for in advance is used once: it is moved into the new projection and
            // its entry erased. Without one the projection is built with no channel given.
            if (auto requested = followed.requested_channels.find(session_id);
                requested != followed.requested_channels.end()) {
                channel = std::move(requested->second);
                followed.requested_channels.erase(requested);
            }
            ahp::SessionProjection projection =
                ahp::SessionProjection::from_snapshot(snapshot, channel, now);
            // Both URIs lead to the same session id, so a lookup by session channel or by chat
            // channel finds this projection.
            followed.channel_index[projection.session_uri] = session_id;
            followed.channel_index[projection.chat_uri] = session_id;
            // Summary, summary changes and meta are copied out here because the projection is
            // moved into the map below.
            const ahp::SessionSummary summary = projection.session_summary();
            followed.published_summaries[session_id] = projection.summary_changes();
            const wire::SessionMeta meta = projection.meta;
            followed.projections.insert_or_assign(session_id, std::move(projection));
            // Opened under the hold that inserts the projection, so nobody who takes the guard
            // later finds the session followed but without its action queue.
            SessionActionQueue::Receiver rx = server->pending_turns.open_actions(session_id);

            json::Object active;
            active.insert("type", std::string("root/activeSessionsChanged"));
            // Counted after the insertion, so the new session is included: with two followed
            // before, clients are told 3.
            active.insert("activeSessions", followed.projections.size());
            s.apply_root_action(std::move(active));
            s.publish_agents(meta);
            json::Object added;
            added.insert("channel", std::string(kRootChannel));
            added.insert("summary", json::to_value(summary));
            s.broadcast_root_notification("root/sessionAdded", std::move(added));
            return rx;
        });
    if (!actions) co_return;
    spdlog::info("ahp: following session session={}", session_id);
    // Both tasks start after the guard is released and are spawned, not awaited, so the caller
    // gets on without waiting for the session to end.
    runtime::spawn_task(daemon->executor,
                        run_session_action_task(session_id, server, std::move(*actions)),
                        "ahp-session-actions");
    runtime::spawn_task(
        daemon->executor,
        run_session_event_forwarder(session_id, server, std::move(attached.events), std::move(bus)),
        "ahp-session-forwarder");
}

void forward_session_events(AhpServer& server, const std::string& session_id,
                            std::span<const SharedEvent> events,
                            wire::EventNotificationReader& reader) {
    // The bus keeps each event as its text only; the projection wants the record. Read outside
    // the guard, then applied under one hold of it, up to the end of a turn: the turn queued
    // behind it starts before the events after it. The hold delivers what they gave at its
    // end, one push per connection.
    std::vector<wire::EventEnvelope> envelopes;
    envelopes.reserve(events.size());
    for (const SharedEvent& event : events) {
        auto read = reader.read(event->notification);
        // An event that cannot be read is left out and the rest of the batch still goes through,
        // in order.
        if (!read) continue;
        wire::EventEnvelope& envelope = envelopes.emplace_back();
        envelope.seq = read->seq;
        envelope.timestamp_ms = read->timestamp_ms;
        envelope.event = std::move(read->event);
    }
    std::size_t next = 0;
    while (next < envelopes.size()) {
        bool turn_ended = false;
        server.with_sessions([&](SessionsHold& s) {
            // Looked up again for each hold, because the session may have been dropped while the
            // guard was free.
            ahp::SessionProjection* projection = s.projection(session_id);
            if (projection == nullptr) {
                // Ends the outer loop as well. The remaining events are discarded, and no queued
                // turn is started as `turn_ended` is still false.
                next = envelopes.size();
                return;
            }
            // With the events A, TurnFinished, B the first hold applies A and TurnFinished and
            // leaves `next` at 2; the queued turn is started, and a second hold applies B.
            for (; next < envelopes.size() && !turn_ended; ++next) {
                apply_session_event(s, server.pending_turns, session_id, *projection,
                                    envelopes[next]);
                turn_ended =
                    std::holds_alternative<wire::event::TurnFinished>(envelopes[next].event);
            }
        });
        if (turn_ended) start_queued_turn(server, session_id);
    }
}

void resync_session(AhpServer& server, const std::string& session_id,
                    const wire::SessionStateSnapshot& snapshot) {
    const std::uint64_t now = now_epoch_ms();
    std::optional<std::size_t> closed =
        server.with_sessions([&](SessionsHold& s) -> std::optional<std::size_t> {
            ahp::SessionProjection* projection = s.projection(session_id);
            // Empty means the session is not followed. That differs from a count of 0, where the
            // projection was rebuilt but nobody was watching.
            if (projection == nullptr) return std::nullopt;
            projection->rebuild(snapshot, now);
            s.raise_floor();
            // Whatever was sent before goes ahead of the close.
            s.flush();
            const std::size_t count = s.connections.with_all([&](auto& connections) {
                std::size_t watchers = 0;
                for (auto& [id, c] : connections) {
                    // Connections subscribed to neither the session nor the chat channel are
                    // passed over and stay open.
                    if (!c.subscriptions.contains(projection->session_uri) &&
                        !c.subscriptions.contains(projection->chat_uri)) {
                        continue;
                    }
                    // The connection is put back to its state before initialisation and loses all
                    // its subscriptions, not just this session's. Held output is discarded before
                    // the close is queued, so it cannot follow it.
                    c.initialised = false;
                    c.subscriptions.clear();
                    c.hold.discard();
                    (void)c.outgoing.push(kResyncClose);
                    ++watchers;
                }
                return watchers;
            });
            // The rebuilt projection may differ in its agents and summary, which concern clients
            // beyond the watchers just closed.
            s.publish_agents(projection->meta);
            s.publish_summary_change(session_id);
            return count;
        });
    if (closed)
        spdlog::info("ahp: session resynchronised session={} closed={}", session_id, *closed);
}

}  // namespace kavrel::daemon
