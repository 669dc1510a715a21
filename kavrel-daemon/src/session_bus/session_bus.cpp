/*
 * Turns what happens in a session into one numbered stream of events. Under the state's lock an
 * operation takes the next last_seq, has record write the notification into the event log, and
 * sends the shared record to the receivers. publish, publish_all and request_approval change the
 * live state through apply_event, while the setters and the approval answers change it directly
 * and then only record the news. note_activity then copies the status and the number of approvals
 * into atomics that can be read without the lock. attach lets a client join the stream, by replay
 * or by snapshot, at a point fixed under that same lock.
 */
#include "session_bus/session_bus.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "json/reader.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// The scratch text a big event leaves behind is given back rather than kept for the session's
// life.
constexpr std::size_t kScratchKept = 64 * 1024;

// The largest value stays as it is: wrapping to 0 would make attach take the newest position for
// one older than the log.
std::uint64_t saturating_next(std::uint64_t n) {
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace

std::shared_ptr<SessionBus> SessionBus::create(std::string daemon_epoch, wire::SessionMeta meta,
                                               std::uint64_t max_events, std::uint64_t max_bytes) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SessionBus>(
        new SessionBus(std::move(daemon_epoch), std::move(meta), max_events, max_bytes));
}

SessionBus::SessionBus(std::string daemon_epoch, wire::SessionMeta meta, std::uint64_t max_events,
                       std::uint64_t max_bytes)
    : state_(std::make_unique<runtime::Guarded<SessionBusState>>()) {
    // The first receiver goes at once: with nobody subscribed a send is dropped, not held.
    auto [sender, first_receiver] = runtime::Broadcast<PublishedEvent>::make(
        kBroadcastCapacity, kBroadcastBytes,
        [](const PublishedEvent& event) { return event.notification.size(); });
    event_sender_ = std::move(sender);
    fanout_ = std::make_shared<EventFanout>(kBroadcastCapacity, kBroadcastBytes);
    // A constructor cannot co_await, and nobody else can hold the lock of a bus still being made,
    // so try_lock succeeds and its result is used unchecked.
    auto locked = state_->try_lock();
    SessionBusState& state = **locked;
    // Made before the two moves below, which take the epoch and the meta it reads.
    state.notifier = wire::EventNotificationWriter(meta.session_id, daemon_epoch);
    state.daemon_epoch = std::move(daemon_epoch);
    state.live = SessionLiveState(std::move(meta));
    state.max_events = max_events;
    state.max_bytes = max_bytes;
    // A meta may arrive with a status other than idle; the atomics have to agree with it before
    // the first reader comes, and such a turn counts as begun.
    note_activity(state);
}

SessionBus::~SessionBus() {
    // A bus that nothing holds any more runs no turn.
    auto locked = state_->try_lock();
    // A turn still counted as ending is counted out here, as no idle status will come to do it.
    // note_activity resets the pointer when it counts a turn out, so the two cannot both subtract.
    if (locked && (*locked)->ending_count) (*locked)->ending_count->fetch_sub(1);
}

// Runs under the lock, after the live state has changed. The atomics have no other writer, so the
// relaxed loads below read the latest values; the release stores are for the readers without the
// lock.
void SessionBus::note_activity(SessionBusState& locked) {
    const bool busy = locked.live.session_meta.status != wire::SessionStatus::idle;
    const std::uint64_t approvals = locked.live.pending_approvals.size();
    // Stored only when changed: the status readers then take the line back rarely.
    if (busy_.load(std::memory_order_relaxed) != busy) {
        busy_.store(busy, std::memory_order_release);
        // Reached only when busy_ flips to true, so a change between two statuses that both differ
        // from idle begins no new turn.
        if (busy) turns_begun_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (approvals_.load(std::memory_order_relaxed) != approvals) {
        approvals_.store(approvals, std::memory_order_release);
    }
    // The pointer is dropped with the count, so further changes while idle subtract nothing more.
    if (!busy && locked.ending_count) {
        locked.ending_count->fetch_sub(1, std::memory_order_acq_rel);
        locked.ending_count.reset();
    }
}

SharedEvent SessionBus::record(SessionBusState& locked, std::uint64_t seq,
                               std::uint64_t timestamp_ms, const wire::SessionEventKind& event) {
    // Written where the last one was, then copied into the session's current block at its exact
    // size: the log holds no spare room, and no guess of the size makes a second allocation.
    std::string& scratch = locked.scratch;
    scratch.clear();
    locked.notifier.append(scratch, seq, timestamp_ms, event);
    SharedEvent shared = locked.event_log.add(seq, scratch);
    // The log has its own copy by now. Assigning a new string gives the memory back, which clear()
    // would not: after a 1 MiB event the buffer goes, after a 2 KiB one it stays for the next.
    if (scratch.capacity() > kScratchKept) scratch = std::string();
    // Trimmed after adding, so the bounds hold when the lock is released. Should the new record
    // itself be dropped, because it alone exceeds max_bytes, `shared` still keeps it alive for the
    // receivers.
    locked.event_log.trim(locked.max_events, locked.max_bytes);
    return shared;
}

SharedEvent SessionBus::number_and_record(SessionBusState& locked, wire::SessionEventKind event,
                                          std::uint64_t now) {
    // last_seq is the newest number given out: at 41, this event becomes 42.
    const std::uint64_t seq = ++locked.last_seq;
    // Written first, so that the live state can then take the event's contents as they are.
    SharedEvent shared = record(locked, seq, now, event);
    locked.live.apply_event(std::move(event), seq, now);
    return shared;
}

// Leaves the live state alone. Callers change it before or after this call, but within the same
// hold of the lock, so no other operation sees the event without its effect.
SharedEvent SessionBus::record_and_broadcast(SessionBusState& locked, std::uint64_t seq,
                                             std::uint64_t timestamp_ms,
                                             const wire::SessionEventKind& event) {
    SharedEvent shared = record(locked, seq, timestamp_ms, event);
    event_sender_.send(shared);
    return shared;
}

asio::awaitable<SharedEvent> SessionBus::publish(wire::SessionEventKind event) {
    // The hot path: an uncontended lock is taken without a nested coroutine.
    std::optional<runtime::Guarded<SessionBusState>::Lock> state = state_->try_lock();
    if (!state) state.emplace(co_await state_->lock());
    SharedEvent made = number_and_record(**state, std::move(event), now_epoch_ms());
    // The atomics are stored before the send, so a receiver woken by this event does not read
    // flags from before it.
    note_steers(**state);
    note_activity(**state);
    event_sender_.send(made);
    co_return made;
}

asio::awaitable<void> SessionBus::publish_all(std::span<wire::SessionEventKind> events) {
    std::optional<runtime::Guarded<SessionBusState>::Lock> state = state_->try_lock();
    if (!state) state.emplace(co_await state_->lock());
    // Every send of the bus runs under its lock; the lines come while the events are written.
    event_sender_.prepare_send();
    // Kept under the lock between batches, so a batch allocates no list of its own.
    std::vector<SharedEvent>& made = (*state)->batch;
    made.clear();
    // One step, one time: the events of a batch are stamped alike.
    const std::uint64_t now = now_epoch_ms();
    for (wire::SessionEventKind& event : events) {
        made.push_back(number_and_record(**state, std::move(event), now));
    }
    // Noted once for the whole batch: the flags show the state after its last event.
    note_steers(**state);
    note_activity(**state);
    event_sender_.send_all(made);
    // Emptied now rather than at the next batch, since a reference left here would keep its
    // event's block in memory for as long as the session is quiet.
    made.clear();
}

asio::awaitable<BusAttachment> SessionBus::attach(std::optional<std::string> last_epoch,
                                                  std::optional<std::uint64_t> after_seq) {
    auto state = co_await state_->lock();
    BusAttachment out;
    // Subscribed under the lock that also covers the reply: events up to last_seq belong to the
    // reply, later ones to the receiver, with no hole or overlap between them.
    out.events = event_sender_.subscribe();
    out.fanout = fanout_;
    out.response.current_epoch = state->daemon_epoch;
    // The oldest seq a replay can start with. With an empty log that is the next one to be made,
    // so only a client that has seen everything can go without a snapshot.
    const std::uint64_t first = state->event_log.empty() ? saturating_next(state->last_seq)
                                                         : state->event_log.entries().front().seq;
    // With events 11 to 40 logged, after_seq 10 replays all of them and 40 replays none, both
    // without a gap. 9 would miss event 10, and 41 was never given out, so both get a snapshot, as
    // does a client with another epoch or without a position.
    const bool replay = last_epoch && *last_epoch == state->daemon_epoch && after_seq &&
                        saturating_next(*after_seq) >= first && *after_seq <= state->last_seq;
    if (!replay) {
        out.response.gap = true;
        out.response.snapshot_seq = state->last_seq;
        out.response.snapshot = state->live.snapshot(state->daemon_epoch, state->last_seq);
        co_return out;
    }
    // Only the records are taken under the lock; their texts are read when the reply is made.
    out.response.gap = false;
    // Present though empty: reply_value looks for this array in the reply and fills it, and
    // returns the reply unfilled when there is none.
    out.response.events.emplace();
    state->event_log.copy_after(*after_seq, out.replayed);
    co_return out;
}

// Consumes the attachment's response, so it can be called once, on an rvalue. A snapshot reply has
// nothing in `replayed` and passes through unchanged.
Result<json::Value, json::ReadError> BusAttachment::reply_value() && {
    json::Value value = std::move(response).into_value();
    json::Object* members = value.if_object();
    json::Value* events = members ? members->find("events") : nullptr;
    json::Array* items = events ? events->if_array() : nullptr;
    if (replayed.empty() || !items) return value;
    // Read back from the published text as values, not records: the replay then writes the
    // same bytes as went out live (a null member stays null).
    items->reserve(replayed.size());
    for (const SharedEvent& event : replayed) {
        Result<json::Value, json::ReadError> read = json::parse(event->text());
        // One text that cannot be read fails the whole reply; leaving it out would give the client
        // a hole in the sequence with gap still false.
        if (!read) return fail(std::move(read).error());
        items->push_back(std::move(*read));
    }
    return value;
}

asio::awaitable<wire::SessionStateSnapshot> SessionBus::snapshot() {
    auto state = co_await state_->lock();
    co_return state->live.snapshot(state->daemon_epoch, state->last_seq);
}

asio::awaitable<bool> SessionBus::is_busy() {
    auto state = co_await state_->lock();
    co_return state->live.session_meta.status != wire::SessionStatus::idle;
}

asio::awaitable<bool> SessionBus::count_turn_until_it_ends(
    std::shared_ptr<EndingTurnCount> ending) {
    auto state = co_await state_->lock();
    if (state->live.session_meta.status == wire::SessionStatus::idle) co_return false;
    // A turn already counted stays with the counter it was first given; a second call adds nothing
    // and still answers true. So one turn is one in a single counter, and is subtracted once.
    if (!state->ending_count) {
        ending->fetch_add(1, std::memory_order_acq_rel);
        state->ending_count = std::move(ending);
    }
    co_return true;
}

asio::awaitable<ApprovalWait> SessionBus::request_approval(
    std::string request_id, std::string tool_name, std::string summary, json::Value payload,
    wire::ApprovalKind kind, std::vector<wire::ApprovalOption> options) {
    auto [sender, receiver] = runtime::OneShot<std::string>::make();
    auto state = co_await state_->lock();
    // Taken up front, because the approval carries the same seq and time as the envelope around
    // it.
    const std::uint64_t seq = ++state->last_seq;
    const std::uint64_t now = now_epoch_ms();

    wire::PendingApproval approval;
    // Copied, not moved: the id is needed again below as the key of the waiting sender.
    approval.request_id = request_id;
    approval.session_id = state->live.session_meta.session_id;
    approval.tool_name = std::move(tool_name);
    approval.summary = std::move(summary);
    approval.payload = std::move(payload);
    approval.requested_at_ms = now;
    approval.seq = seq;
    approval.kind = kind;
    approval.options = std::move(options);
    wire::SessionEventKind event = wire::event::ApprovalRequested{std::move(approval)};
    // Replacing a sender closes the channel of whoever waited under that id before.
    state->approval_senders.insert_or_assign(request_id, std::move(sender));

    ApprovalWait out;
    // Recorded while `event` still holds the approval, which apply_event then takes over.
    // note_activity comes last, as it counts the approvals pending after that.
    out.requested = record_and_broadcast(*state, seq, now, event);
    state->live.apply_event(std::move(event), seq, now);
    note_activity(*state);
    out.decision = std::move(receiver);
    co_return out;
}

// Callers have already taken the approval out of pending_approvals, so the event made here is
// recorded and sent but not applied to the live state.
void SessionBus::answer_and_resolve(SessionBusState& locked, const std::string& request_id,
                                    const std::string& decision) {
    auto waiter = locked.approval_senders.find(request_id);
    if (waiter != locked.approval_senders.end()) {
        waiter->second.send(decision);  // a waiter that has gone away is ignored
        // Erased once answered, so that resolve_all_approvals does not send to the same waiter
        // again when it goes through the senders left over.
        locked.approval_senders.erase(waiter);
    }
    const std::uint64_t seq = ++locked.last_seq;
    record_and_broadcast(locked, seq, now_epoch_ms(),
                         wire::event::ApprovalResolved{request_id, decision});
}

asio::awaitable<bool> SessionBus::resolve_approval(std::string request_id, std::string decision) {
    auto state = co_await state_->lock();
    // The erase is also the check. Of two answers to one request, the first to get the lock
    // removes the record and wins; the second finds nothing and returns false, without an event or
    // a number used.
    if (state->live.pending_approvals.erase(request_id) == 0) co_return false;
    answer_and_resolve(*state, request_id, decision);
    note_activity(*state);
    co_return true;
}

asio::awaitable<void> SessionBus::resolve_all_approvals(std::string decision) {
    auto state = co_await state_->lock();
    // The map is ordered by id, so they resolve in ascending id order.
    std::map<std::string, wire::PendingApproval> pending =
        std::exchange(state->live.pending_approvals, {});
    // The live map is already empty at this point, and each approval gets its own event with its
    // own seq.
    for (const auto& [request_id, approval] : pending) {
        answer_and_resolve(*state, request_id, decision);
    }
    // Waiters whose record is gone still get the answer, without an event.
    for (auto& [request_id, waiter] : state->approval_senders) waiter.send(decision);
    state->approval_senders.clear();
    // One store brings the lock-free count to 0 after the loop, rather than one for each approval.
    note_activity(*state);
}

asio::awaitable<std::optional<wire::PendingApproval>> SessionBus::pending_approval(
    std::string request_id) {
    auto state = co_await state_->lock();
    auto found = state->live.pending_approvals.find(request_id);
    if (found == state->live.pending_approvals.end()) co_return std::nullopt;
    // A copy, since the record may be resolved and erased as soon as the lock is released.
    co_return found->second;
}

asio::awaitable<std::uint64_t> SessionBus::pending_approval_count() {
    auto state = co_await state_->lock();
    co_return state->live.pending_approvals.size();
}

asio::awaitable<std::vector<wire::PendingSteer>> SessionBus::pending_steers() {
    auto state = co_await state_->lock();
    co_return state->live.pending_steers;
}

asio::awaitable<std::optional<wire::InFlightAssistant>> SessionBus::in_flight_assistant() {
    auto state = co_await state_->lock();
    co_return state->live.in_flight_assistant;
}

asio::awaitable<wire::SessionMeta> SessionBus::meta() {
    auto state = co_await state_->lock();
    co_return state->live.session_meta;
}

asio::awaitable<void> SessionBus::set_thinking_level(std::string level) {
    auto state = co_await state_->lock();
    // Setting the value it already has uses no seq and wakes nobody.
    if (state->live.session_meta.thinking_level == level) co_return;
    // Changed before publishing, because the event carries the whole meta as it stands in the live
    // state.
    state->live.session_meta.thinking_level = std::move(level);
    publish_meta_updated(*state);
}

asio::awaitable<void> SessionBus::set_permission_mode(std::string mode) {
    auto state = co_await state_->lock();
    if (state->live.session_meta.permission_mode == mode) co_return;
    state->live.session_meta.permission_mode = std::move(mode);
    publish_meta_updated(*state);
}

asio::awaitable<void> SessionBus::set_model(std::optional<std::string> model) {
    auto state = co_await state_->lock();
    // Two empty optionals are equal, so clearing a model that was not set publishes nothing, while
    // going from a model to none does.
    if (state->live.session_meta.model == model) co_return;
    state->live.session_meta.model = std::move(model);
    publish_meta_updated(*state);
}

asio::awaitable<wire::HistoryPageResponse> SessionBus::history_page(std::uint64_t before_index,
                                                                    std::uint64_t limit) {
    auto state = co_await state_->lock();
    const CommittedLog& messages = state->live.committed_messages;
    const std::uint64_t total = messages.size();
    // A before_index past the end means the newest page; 0 gives an empty page.
    const std::uint64_t end = std::min(before_index, total);
    // A limit of 0 becomes 1 and one of 1000 becomes 200.
    const std::uint64_t count = std::clamp<std::uint64_t>(limit, 1, 200);
    // With 500 messages, before_index 450 and limit 100 the page is 350 to 449, and its
    // start_index 350 is the next before_index. With before_index 60 the comparison gives 0, where
    // the unsigned subtraction would wrap around.
    const std::uint64_t start = count >= end ? 0 : end - count;
    wire::HistoryPageResponse page;
    page.messages = messages.copy(start, end);
    page.start_index = start;
    page.has_more = start > 0;
    page.total_messages = total;
    co_return page;
}

// The lock goes to the caller and is held until that object is destroyed, so a bus operation
// awaited meanwhile would wait for its own caller.
asio::awaitable<runtime::Guarded<SessionBusState>::Lock> SessionBus::lock_state() {
    co_return co_await state_->lock();
}

// Takes the locked state and does not suspend, so it works inside a caller's own hold of the lock.
// The meta is already in place and is not applied again.
void SessionBus::publish_meta_updated(SessionBusState& locked) {
    const std::uint64_t seq = ++locked.last_seq;
    record_and_broadcast(locked, seq, now_epoch_ms(),
                         wire::event::SessionMetaUpdated{locked.live.session_meta});
    // A caller using lock_state may have changed the status too, so the busy flag is brought up to
    // date here.
    note_activity(locked);
}

std::size_t SessionBus::receiver_count() const {
    return event_sender_.receiver_count();
}

std::size_t SessionBus::unread() const {
    return event_sender_.unread();
}

runtime::Backlog SessionBus::backlog() const {
    runtime::Backlog out = event_sender_.backlog();
    const runtime::Backlog batches = fanout_->backlog();
    // A connection can lag in the fan-out while the bus's own receivers keep up, or the reverse,
    // so either one past half is enough; the unread counts are added together.
    out.past_half = out.past_half || batches.past_half;
    out.left_unread += batches.left_unread;
    return out;
}

}  // namespace kavrel::daemon
