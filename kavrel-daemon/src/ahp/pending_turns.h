#pragma once

// What waits on the turns of the followed sessions, behind a guard of its own: each session's
// queue of daemon calls to its action task, and the action task waiting for its prompt to
// begin. Last in the lock order (server.h): nothing is taken while it is held.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "projection/session_projection.h"
#include "runtime/oneshot.h"
#include "runtime/unbounded_queue.h"

namespace kavrel::daemon {

using SessionActionQueue = runtime::UnboundedQueue<ahp::SessionActionRequest>;

class PendingTurns {
  public:
    // The session's action queue, read by its action task; closing it ends that task.
    SessionActionQueue::Receiver open_actions(const std::string& session_id);
    void close_actions(const std::string& session_id);
    // Dropped when the session has no action task (any more).
    void send(const std::string& session_id, ahp::SessionActionRequest request);

    // The action task waits on `started` until the session's busy status arrives.
    void wait_for_start(const std::string& session_id, runtime::OneShot<bool>::Sender started);
    void forget_start(const std::string& session_id);
    void turn_began(const std::string& session_id);

  private:
    std::mutex mutex_;
    std::map<std::string, SessionActionQueue::Sender> action_senders_;
    std::map<std::string, runtime::OneShot<bool>::Sender> start_waiters_;
};

}  // namespace kavrel::daemon
