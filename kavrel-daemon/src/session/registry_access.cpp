#include "session/registry_access.h"

#include <algorithm>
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
    activity.active_turns += co_await count_ending_turns(state);
    co_return activity;
}

asio::awaitable<std::uint64_t> count_ending_turns(DaemonState& state) {
    std::vector<std::shared_ptr<SessionBus>> buses;
    {
        auto ending = co_await state.ending_turns.lock();
        for (const std::weak_ptr<SessionBus>& weak : *ending) {
            if (std::shared_ptr<SessionBus> bus = weak.lock()) buses.push_back(std::move(bus));
        }
    }
    if (buses.empty()) co_return 0;
    std::uint64_t running = 0;
    std::vector<std::shared_ptr<SessionBus>> ended;
    for (const std::shared_ptr<SessionBus>& bus : buses) {
        if (co_await bus->is_busy()) {
            ++running;
        } else {
            ended.push_back(bus);  // a removed session never starts another turn
        }
    }
    auto ending = co_await state.ending_turns.lock();
    std::erase_if(*ending, [&ended](const std::weak_ptr<SessionBus>& weak) {
        std::shared_ptr<SessionBus> bus = weak.lock();
        return !bus || std::find(ended.begin(), ended.end(), bus) != ended.end();
    });
    co_return running;
}

}  // namespace kavrel::daemon
