#include "session/registry_access.h"

#include <utility>
#include <vector>

#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<SessionBus>> find_session(DaemonState& state, std::string id) {
    auto sessions = co_await state.sessions.lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) co_return nullptr;
    co_return found->second.bus;
}

asio::awaitable<Result<SessionHandle, rpc::RpcError>> require_session(DaemonState& state,
                                                                      std::string id) {
    auto sessions = co_await state.sessions.lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) co_return fail(rpc::unknown_session(id));
    co_return found->second;
}

asio::awaitable<Result<std::shared_ptr<Engine>, rpc::RpcError>> require_engine(DaemonState& state,
                                                                               std::string id) {
    auto handle = co_await require_session(state, std::move(id));
    if (!handle) co_return fail(std::move(handle).error());
    co_return std::move(handle).value().engine;
}

asio::awaitable<SessionActivity> count_activity(DaemonState& state) {
    std::vector<std::shared_ptr<SessionBus>> buses;
    {
        // Every client asks for the status, often, and holds the lock for a moment only;
        // queueing for it lined the requests of sixteen clients up behind each other's
        // hand-offs (a tenth of their rate).
        auto sessions = co_await state.sessions.lock_unqueued();
        buses.reserve(sessions->size());
        for (const auto& [id, handle] : *sessions) buses.push_back(handle.bus);
    }
    // One bus lock at a time, after the registry lock is gone.
    SessionActivity activity;
    activity.session_count = buses.size();
    for (const std::shared_ptr<SessionBus>& bus : buses) {
        if (co_await bus->is_busy()) ++activity.active_turns;
        activity.pending_approvals += co_await bus->pending_approval_count();
    }
    co_return activity;
}

}  // namespace kavrel::daemon
