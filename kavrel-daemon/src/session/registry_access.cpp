#include "session/registry_access.h"

#include <chrono>
#include <utility>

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

namespace {

// Counts under the registry lock, which it lets go before it reads the ending turns: a
// session leaves the registry only once its turn is counted there.
template <class Lock>
SessionActivity count_under(DaemonState& state, Lock sessions) {
    SessionActivity activity;
    activity.session_count = sessions->size();
    for (const auto& [id, handle] : *sessions) {
        if (handle.bus->busy_now()) ++activity.active_turns;
        activity.pending_approvals += handle.bus->approvals_now();
    }
    { Lock released = std::move(sessions); }
    activity.active_turns += state.ending_turns->load(std::memory_order_acquire);
    return activity;
}

}  // namespace

asio::awaitable<SessionActivity> count_activity(DaemonState& state) {
    // Every client asks for the status, often, and holds the lock for a moment only;
    // queueing for it at once lined the requests of sixteen clients up behind each other's
    // hand-offs (a tenth of their rate). Past the patience it takes its turn: lookups that
    // keep the queue from ever emptying hold it up no longer. The buses keep their own counts
    // readable without their locks.
    constexpr auto kPatience = std::chrono::milliseconds(2);
    co_return count_under(state, co_await state.sessions.lock_unqueued_for(kPatience));
}

std::optional<SessionActivity> try_count_activity(DaemonState& state) {
    auto sessions = state.sessions.try_lock();
    if (!sessions) return std::nullopt;
    return count_under(state, std::move(*sessions));
}

}  // namespace kavrel::daemon
