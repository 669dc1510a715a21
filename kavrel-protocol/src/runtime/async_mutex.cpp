#include "runtime/async_mutex.h"

namespace kavrel::runtime {

// Not asserted empty: when an io_context is destroyed with a hand-over in flight, the coroutine
// that was to own the mutex is destroyed with it and the mutex is left locked.
AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::try_acquire_locked() {
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (!try_acquire_locked()) return std::nullopt;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (std::optional<Guard> guard = try_lock()) co_return std::move(*guard);
    // A wake of this list hands the mutex over (see unlock), so completing means owning it.
    std::function<bool()> acquire = [this] { return try_acquire_locked(); };
    co_await detail::async_wait(mutex_, waiters_, std::move(acquire));
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    detail::Wakeups wake;
    std::lock_guard lock(mutex_);
    if (!waiters_.wake_one(wake)) locked_ = false;
}

}  // namespace kavrel::runtime
