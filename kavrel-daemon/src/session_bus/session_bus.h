#pragma once

// One session's event bus: the only place where envelopes are made. Every operation runs under
// the bus's asynchronous mutex (number, apply to the live state, log, broadcast as one step), so
// the log and every receiver see consecutive sequence numbers in order. No operation fails.
//
//   std::shared_ptr<SessionBus> bus = SessionBus::create(epoch, meta, 2048, 8 << 20);
//   wire::SessionEventKind event = wire::event::TextDelta{"hi"};   // never braced inside co_await
//   SharedEvent made = co_await bus->publish(std::move(event));
//   BusAttachment a = co_await bus->attach(epoch, after_seq);   // replay or snapshot + receiver
//
// Each envelope is written to text once, when it is made; the replay log and every pusher share
// those bytes.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/value.h"
#include "runtime/async_mutex.h"
#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "session_bus/bus_state.h"  // SessionBusState, the record under the bus lock
#include "session_bus/event_fanout.h"
#include "wire/control.h"
#include "wire/session_events.h"
#include "wire/session_records.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

// PublishedEvent and SharedEvent (an envelope with its text) come with bus_state.h.

// A session's events as its bus broadcasts them (EventReceiver, event_fanout.h: at most 4096
// events of at most 8 MiB held for a receiver; one that lags further skips).

// Turns still running after their session was closed or deleted. A bus counts its turn in when
// it is handed over and out when the turn ends (or the bus goes), so reading it takes no lock.
using EndingTurnCount = std::atomic<std::uint64_t>;

// What attaching gives: the reply (replayed events or a snapshot) and a receiver subscribed
// before the reply was computed, so together they hold every event exactly once.
struct BusAttachment {
    // On a replay (gap false) its events stay empty: they are `replayed`, which reply_value()
    // puts in their place.
    wire::AttachResponse response;
    std::vector<SharedEvent> replayed;  // the events after after_seq, oldest first
    EventReceiver events;
    // The session's batches of the same events, for a connection's pusher: subscribed to
    // there, it takes the events before its first batch from `events`.
    std::shared_ptr<EventFanout> fanout;

    // The attach reply's result: the response, with each replayed event as it was published.
    Result<json::Value, json::ReadError> reply_value() &&;
};

// What an approval request hands back: the approval_requested event and the decision channel.
// The receiver reads Closed when the request was replaced or the bus went away undecided.
struct ApprovalWait {
    SharedEvent requested;
    runtime::OneShot<std::string>::Receiver decision;
};

class SessionBus {
  public:
    static constexpr std::size_t kBroadcastCapacity = 4096;
    // What the events held for a lagging receiver may weigh, in bytes of their notifications.
    // As much as the replay log keeps: a client further behind than that could not be
    // replayed after a reconnect either, and it gets its snapshot the same way when it sees
    // the gap. 4096 streamed deltas of a few hundred bytes stay well under it; a few very
    // large messages (1 MiB prompts) reach it, where the count alone would have held 4 GiB.
    static constexpr std::size_t kBroadcastBytes = 8 * 1024 * 1024;

    static std::shared_ptr<SessionBus> create(std::string daemon_epoch, wire::SessionMeta meta,
                                              std::uint64_t max_events, std::uint64_t max_bytes);
    ~SessionBus();

    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    boost::asio::awaitable<SharedEvent> publish(wire::SessionEventKind event);
    // Publishes them in order as one step: consecutive seqs, one wake of the receivers. The
    // events are moved from; the caller keeps the vector (and its room) for the next batch.
    boost::asio::awaitable<void> publish_all(std::span<wire::SessionEventKind> events);
    boost::asio::awaitable<BusAttachment> attach(std::optional<std::string> last_epoch,
                                                 std::optional<std::uint64_t> after_seq);
    boost::asio::awaitable<wire::SessionStateSnapshot> snapshot();
    // True while the status is busy or aborting.
    boost::asio::awaitable<bool> is_busy();
    // The same and the number of pending approvals, as the last change under the lock left
    // them, read without it: every status request reads them, and must not queue behind a
    // turn's publishing.
    bool busy_now() const { return busy_.load(std::memory_order_acquire); }
    std::uint64_t approvals_now() const { return approvals_.load(std::memory_order_acquire); }
    // If a turn runs, counts it in `ending` until it ends; whether one ran. Checked and counted
    // under the lock, so a turn ending meanwhile is either not counted or counted out.
    boost::asio::awaitable<bool> count_turn_until_it_ends(std::shared_ptr<EndingTurnCount> ending);

    boost::asio::awaitable<ApprovalWait> request_approval(
        std::string request_id, std::string tool_name, std::string summary, json::Value payload,
        wire::ApprovalKind kind, std::vector<wire::ApprovalOption> options);
    // Whether an approval of that id was pending (it then gets the decision).
    boost::asio::awaitable<bool> resolve_approval(std::string request_id, std::string decision);
    boost::asio::awaitable<void> resolve_all_approvals(std::string decision);
    // A copy of the pending approval of that id.
    boost::asio::awaitable<std::optional<wire::PendingApproval>> pending_approval(
        std::string request_id);
    boost::asio::awaitable<std::uint64_t> pending_approval_count();
    // A copy of the steers still pending, in queue order; cheaper than a snapshot.
    boost::asio::awaitable<std::vector<wire::PendingSteer>> pending_steers();
    // Whether a steer was pending after the last event published, read without the lock: a
    // turn that sees false has nothing to clear and skips pending_steers.
    bool steers_pending() const { return steers_pending_.load(std::memory_order_acquire); }
    // A copy of the assistant message being streamed, if any; cheaper than a snapshot.
    boost::asio::awaitable<std::optional<wire::InFlightAssistant>> in_flight_assistant();
    // A copy of the session's metadata; cheaper than a snapshot.
    boost::asio::awaitable<wire::SessionMeta> meta();

    // Each publishes session_meta_updated only when the value changes.
    boost::asio::awaitable<void> set_thinking_level(std::string level);
    boost::asio::awaitable<void> set_permission_mode(std::string mode);
    boost::asio::awaitable<void> set_model(std::optional<std::string> model);

    // Pages backwards through the committed messages still held.
    boost::asio::awaitable<wire::HistoryPageResponse> history_page(std::uint64_t before_index,
                                                                   std::uint64_t limit);

    // For callers that change the meta themselves: lock, change `live` of the state, call
    // publish_meta_updated with the locked state, unlock. No other bus call while locked.
    boost::asio::awaitable<runtime::Guarded<SessionBusState>::Lock> lock_state();
    void publish_meta_updated(SessionBusState& locked);

    // Receivers subscribed right now.
    std::size_t receiver_count() const;
    // Events the slowest receiver has yet to read.
    std::size_t unread() const;
    // How far behind the slowest of every receiver of the session's events is: those of the
    // bus and the attached connections' ones of the fan-out's batches.
    runtime::Backlog backlog() const;
    // Turns begun on this bus: the times its status went from idle to busy.
    std::uint64_t turns_begun() const { return turns_begun_.load(std::memory_order_acquire); }

  private:
    SessionBus(std::string daemon_epoch, wire::SessionMeta meta, std::uint64_t max_events,
               std::uint64_t max_bytes);

    // Makes the envelope under the lock and logs it; the caller broadcasts the same bytes.
    static SharedEvent record(SessionBusState& locked, std::uint64_t seq,
                              std::uint64_t timestamp_ms, const wire::SessionEventKind& event);
    // Numbers the event, applies it to the live state and logs it, stamped `now`.
    static SharedEvent number_and_record(SessionBusState& locked, wire::SessionEventKind event,
                                         std::uint64_t now);
    SharedEvent record_and_broadcast(SessionBusState& locked, std::uint64_t seq,
                                     std::uint64_t timestamp_ms,
                                     const wire::SessionEventKind& event);

    // The record is already gone: hands its waiter the decision and publishes approval_resolved.
    void answer_and_resolve(SessionBusState& locked, const std::string& request_id,
                            const std::string& decision);

    // Kept as the last publish left the live state's pending steers.
    void note_steers(const SessionBusState& locked) {
        steers_pending_.store(!locked.live.pending_steers.empty(), std::memory_order_release);
    }

    // Kept as the last change left the status and the approvals; a turn counted as ending is
    // counted out once the status is idle.
    void note_activity(SessionBusState& locked);

    runtime::Broadcast<PublishedEvent>::Sender event_sender_;
    std::shared_ptr<EventFanout> fanout_;
    std::unique_ptr<runtime::Guarded<SessionBusState>> state_;
    std::atomic<bool> steers_pending_{false};
    std::atomic<bool> busy_{false};
    std::atomic<std::uint64_t> approvals_{0};
    std::atomic<std::uint64_t> turns_begun_{0};
};

}  // namespace kavrel::daemon
