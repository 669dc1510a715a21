#pragma once

// The waiting core under the channels, the mutex and task joins. A coroutine parks on a
// WaitList that its owner guards with a SpinningMutex; a wake takes the parked handler under that
// mutex and posts it to the coroutine's own executor once the mutex is released. A wait can be
// cancelled through its cancellation slot, and the shutdown of the io_context destroys every
// handler still parked, so no coroutine frame outlives its runtime.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/spinning_mutex.h"

namespace kavrel::runtime {
namespace asio = boost::asio;
}

namespace kavrel::runtime::detail {

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A parked coroutine's handler with the executor it resumes on.
struct Parked {
    Parked() = default;
    Parked(WakeHandler h, asio::any_io_executor ex)
        : handler(std::move(h)), executor(std::move(ex)) {}
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    Parked(Parked&&) noexcept = default;
    // Boost 1.81's any_completion_handler move-assignment recurses without end (it copies
    // its argument as an lvalue into a new wrapper), so assign by construction and swap.
    Parked& operator=(Parked&& other) noexcept {
        WakeHandler taken(std::move(other.handler));
        handler.swap(taken);
        executor = std::move(other.executor);
        return *this;
    }

    WakeHandler handler;
    asio::any_io_executor executor;

    explicit operator bool() const { return static_cast<bool>(handler); }
    // Posts the handler to its executor; never runs it inline.
    void complete(boost::system::error_code ec);
};

class WaitRegistry;

// One parked coroutine. Its handler is taken exactly once: by a wake, by a cancellation or by
// the shutdown of its execution context.
class Waiter {
  public:
    Waiter(Parked parked, WaitRegistry* registry)
        : parked_(std::move(parked)), registry_(registry) {}
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Parked take();

  private:
    std::mutex mutex_;
    Parked parked_;
    WaitRegistry* registry_;
};

// Handlers woken under a lock and posted when this object dies: declare it before the lock.
class Wakeups {
  public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups();

    void add(Parked parked) { woken_.push_back(std::move(parked)); }

  private:
    std::vector<Parked> woken_;
};

// Parked coroutines in arrival order; every member is called with the owner's mutex held.
class WaitList {
  public:
    void wake_all(Wakeups& out);
    // Hands the wake to the oldest waiter still parked; false when there is none.
    bool wake_one(Wakeups& out);
    bool empty() const { return waiters_.empty(); }

    void push(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
    void remove(const Waiter* waiter);

  private:
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Per execution context: the parked handlers to destroy when the context shuts down.
class WaitRegistry : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit WaitRegistry(asio::execution_context& context);

    // False once the context has shut down: the caller then drops the wait.
    bool add(const std::shared_ptr<Waiter>& waiter);
    void remove(const Waiter* waiter);

  private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_down_ = false;
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters_;
};

// Parks `handler` on `list` unless `ready()` (called with `mutex` held) is already true, in
// which case the handler completes at once.
void start_wait(Parked parked, WaitRegistry* registry, SpinningMutex& mutex, WaitList& list,
                const std::function<bool()>& ready);

template <class Executor>
WaitRegistry* registry_of(const Executor& executor) {
    if constexpr (asio::can_query<Executor, asio::execution::context_t>::value) {
        return &asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context));
    } else {
        return nullptr;
    }
}

// Awaitable wait: completes when `ready()` holds or after the next wake of `list`, whichever
// comes first; the caller re-checks its state afterwards. Cancellation throws
// operation_aborted, as every operation awaited with use_awaitable does.
inline auto async_wait(SpinningMutex& mutex, WaitList& list, std::function<bool()> ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&mutex, &list](auto handler, std::function<bool()> ready) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            WaitRegistry* registry = registry_of(executor);
            start_wait(Parked{std::move(handler), std::move(executor)}, registry, mutex, list,
                       ready);
        },
        asio::use_awaitable, std::move(ready));
}

}  // namespace kavrel::runtime::detail
