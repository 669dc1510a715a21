#include <vector>

#include "lib/daemon_state.h"

namespace kavrel::daemon {

asio::awaitable<std::shared_ptr<SessionBus>> DaemonState::find_session(std::string id) {
    auto sessions_lock = co_await sessions.lock();
    auto found = sessions_lock->find(id);
    if (found == sessions_lock->end()) co_return nullptr;
    co_return found->second.bus;
}

asio::awaitable<SessionActivity> DaemonState::count_activity() {
    std::vector<std::shared_ptr<SessionBus>> buses;
    {
        auto sessions_lock = co_await sessions.lock();
        buses.reserve(sessions_lock->size());
        for (const auto& [id, handle] : *sessions_lock) buses.push_back(handle.bus);
    }
    SessionActivity activity;
    activity.session_count = buses.size();
    // Each bus's busy flag and pending approvals are added here, one bus lock at a time, once
    // sessions carry a bus; until then every registered session counts as idle.
    co_return activity;
}

}  // namespace kavrel::daemon
