#pragma once

// A mutex for coroutines: waiting for it suspends the coroutine, never the thread. Waiters get
// it in arrival order; a cancelled waiter leaves the queue without taking it.
//
//   AsyncMutex mutex;
//   {
//       AsyncMutex::Guard guard = co_await mutex.lock();
//       ...                                  // unlocked when the guard goes
//   }
//
//   Guarded<ConnectionState> state;          // a value reachable only under its mutex
//   auto s = co_await state.lock();
//   s->authenticated = true;

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/spinning_mutex.h"
#include "runtime/wait_list.h"

namespace kavrel::runtime {

class AsyncMutex {
  public:
    class [[nodiscard]] Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        void unlock() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    asio::awaitable<Guard> lock();
    // Takes the mutex only when it is free and nobody waits for it.
    std::optional<Guard> try_lock();
    // lock() for a holder that keeps the mutex for moments only and comes often. A queued
    // waiter is handed the mutex through its executor's queue, and every later caller queues
    // behind it until it runs: with callers on several threads such a line, once formed, keeps
    // forming. This one looks for the mutex for some microseconds at a time instead, letting
    // its executor run between looks, and pausing a little longer after the first rounds. It
    // never jumps the queue, so it waits while others keep queueing, but for `patience` only:
    // then it queues as well and gets the mutex in its turn.
    asio::awaitable<Guard> lock_unqueued_for(std::chrono::steady_clock::duration patience);

  private:
    std::optional<Guard> try_lock_briefly();
    bool try_acquire_locked();
    void unlock();

    SpinningMutex mutex_;
    detail::WaitList waiters_;
    bool locked_ = false;
};

template <class T>
class Guarded {
  public:
    class [[nodiscard]] Lock {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Lock(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        AsyncMutex::Guard guard_;
        T* value_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    asio::awaitable<Lock> lock() {
        AsyncMutex::Guard guard = co_await mutex_.lock();
        co_return Lock(std::move(guard), &value_);
    }

    std::optional<Lock> try_lock() {
        std::optional<AsyncMutex::Guard> guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Lock(std::move(*guard), &value_);
    }

    asio::awaitable<Lock> lock_unqueued_for(std::chrono::steady_clock::duration patience) {
        AsyncMutex::Guard guard = co_await mutex_.lock_unqueued_for(patience);
        co_return Lock(std::move(guard), &value_);
    }

  private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace kavrel::runtime
