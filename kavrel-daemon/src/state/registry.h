#pragma once

// The table of open sessions: session id -> the session's handle, behind one asynchronous
// mutex. Hold the lock only to look up, insert, remove or copy references, never while a
// session bus is locked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/async_mutex.h"

namespace kavrel::daemon {

class Engine;  // engine/engine.h
class SessionBus;

// What the registry holds of one session, never null while registered. Lookups hand out
// copies of the shared references, which stay usable after the session has been removed.
struct SessionHandle {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<SessionBus> bus;
};

using SessionMap = std::unordered_map<std::string, SessionHandle>;
using SessionRegistry = runtime::Guarded<SessionMap>;

// How many sessions closed or deleted while a turn ran still run it: the turn was cancelled and
// goes on to its end, counted as activity until then. Each bus counts its own turn out when it
// ends or the bus goes (SessionBus::count_turn_until_it_ends).
using EndingTurns = std::shared_ptr<std::atomic<std::uint64_t>>;

// Summed over the registered sessions (and, for the turns, the ending ones).
struct SessionActivity {
    std::uint64_t active_turns = 0;       // sessions that are busy or aborting
    std::uint64_t pending_approvals = 0;  // over all sessions
    std::uint64_t session_count = 0;

    bool operator==(const SessionActivity&) const = default;
};

}  // namespace kavrel::daemon
