/*
 * Holds, per session id, the sending end of an action queue and of a one-shot start signal.
 * Requests pushed through send come out at the receiver that open_actions returned. A start waiter
 * is registered before its turn and leaves by turn_began or forget_start, whichever comes first.
 */
#include "ahp/pending_turns.h"

#include <utility>

namespace kavrel::daemon {

SessionActionQueue::Receiver PendingTurns::open_actions(const std::string& session_id) {
    auto [tx, rx] = SessionActionQueue::make();
    std::lock_guard guard(mutex_);
    // Opening again replaces the earlier sender, so later requests go to the new receiver.
    action_senders_.insert_or_assign(session_id, std::move(tx));
    // A structured binding is not moved implicitly on return.
    return std::move(rx);
}

void PendingTurns::close_actions(const std::string& session_id) {
    SessionActionQueue::Sender closed;  // released after the guard
    std::lock_guard guard(mutex_);
    if (auto found = action_senders_.find(session_id); found != action_senders_.end()) {
        closed = std::move(found->second);
        action_senders_.erase(found);
    }
}

void PendingTurns::send(const std::string& session_id, ahp::SessionActionRequest request) {
    std::lock_guard guard(mutex_);
    auto sender = action_senders_.find(session_id);
    if (sender != action_senders_.end()) (void)sender->second.push(std::move(request));
}

void PendingTurns::wait_for_start(const std::string& session_id,
                                  runtime::OneShot<bool>::Sender started) {
    std::lock_guard guard(mutex_);
    start_waiters_.insert_or_assign(session_id, std::move(started));
}

void PendingTurns::forget_start(const std::string& session_id) {
    std::lock_guard guard(mutex_);
    start_waiters_.erase(session_id);
}

void PendingTurns::turn_began(const std::string& session_id) {
    std::lock_guard guard(mutex_);
    auto waiter = start_waiters_.find(session_id);
    if (waiter == start_waiters_.end()) return;
    waiter->second.send(true);
    // Erased once signalled, so a later turn of the session finds no stale waiter.
    start_waiters_.erase(waiter);
}

}  // namespace kavrel::daemon
