#include "runtime/async_mutex.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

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

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock_briefly() {
    // A few microseconds; each look takes the inner lock, so not at every pause.
    constexpr int kLooks = 16;
    constexpr int kPausesBetween = 16;
    for (int look = 0; look < kLooks; ++look) {
        if (std::optional<Guard> guard = try_lock()) return guard;
        for (int i = 0; i < kPausesBetween; ++i) SpinningMutex::relax();
    }
    return std::nullopt;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_unqueued_for(
    std::chrono::steady_clock::duration patience) {
    // A holder that keeps it longer (a session being loaded) is not looked for at full speed.
    constexpr int kQuickRounds = 8;
    constexpr auto kPause = std::chrono::microseconds(50);
    const auto queue_at = std::chrono::steady_clock::now() + patience;
    for (int round = 0; std::chrono::steady_clock::now() < queue_at; ++round) {
        if (std::optional<Guard> guard = try_lock_briefly()) co_return std::move(*guard);
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        if (round < kQuickRounds) {
            co_await asio::post(executor, asio::use_awaitable);
        } else {
            asio::steady_timer pause(executor, kPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    co_return co_await lock();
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
