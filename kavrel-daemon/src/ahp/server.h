#pragma once

// The AHP endpoint's shared state, in parts that each have their own guard: the followed
// sessions (followed_sessions.h, reached through with_sessions), the numbering and replay log
// of actions (action_log.h), the IDE connections (connections.h) and the pending turns
// (pending_turns.h). The method handlers live beside it, one header per source file.
//
// Everything clients see leaves as actions. Each is numbered, logged and queued on every
// subscribed connection within one hold of the followed sessions' guard, and only a holder of
// it numbers actions; so each connection's queue is in serverSeq order. initialize, subscribe
// and reconnect take their snapshot, read the number and subscribe in one hold too, so the
// client gets every action after the snapshot and none before. What needs no snapshot (a
// reply, unsubscribe, a new connection) takes the connections' guard alone.
//
// Lock order: followed sessions, then action log, then connections, then pending turns. While
// one is held only those after it may be taken, and none is held across a co_await (the
// bodies cannot suspend).
//
//   auto server = AhpServer::create(daemon_state, settings);
//   server->with_sessions([&](SessionsHold& s) { s.apply_root_action(action); });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "ahp/action_log.h"
#include "ahp/connections.h"
#include "ahp/followed_sessions.h"
#include "ahp/pending_turns.h"
#include "ahp/sessions_hold.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

struct AhpEndpointSettings {
    std::vector<std::string> allowed_origins;
    std::string token;  // never logged
    bool from_command_line = false;
    std::filesystem::path home;  // the daemon's home
    std::chrono::milliseconds trust_time_limit{600'000};
};

class AhpServer : public std::enable_shared_from_this<AhpServer> {
  public:
    static std::shared_ptr<AhpServer> create(std::shared_ptr<DaemonState> daemon,
                                             AhpEndpointSettings settings);
    AhpServer(std::shared_ptr<DaemonState> daemon, AhpEndpointSettings settings);

    // Runs `body` holding the followed sessions' guard; what it sent reaches the connections
    // before the guard is let go.
    template <class F>
    decltype(auto) with_sessions(F&& body) {
        std::lock_guard guard(sessions_mutex_);
        SessionsHold hold(sessions_, action_log, connections, outbox_);
        if constexpr (std::is_void_v<std::invoke_result_t<F, SessionsHold&>>) {
            body(hold);
            hold.flush();
        } else {
            decltype(auto) result = body(hold);
            hold.flush();
            return result;
        }
    }

    const std::shared_ptr<DaemonState> daemon;
    const AhpEndpointSettings settings;
    std::atomic<std::uint64_t> next_connection_id{1};
    ActionLog action_log;
    AhpConnections connections;
    PendingTurns pending_turns;

  private:
    std::mutex sessions_mutex_;
    FollowedSessions sessions_;
    SessionsOutbox outbox_;
};

}  // namespace kavrel::daemon
