#pragma once

// A channel that holds only its latest value; receivers wait for a change. Every send marks a
// change, even of an equal value. The channel closes when the last sender goes.
//
//   auto [tx, rx] = Watch<bool>::make(false);
//   tx.send(true);
//   co_await rx.wait_for([](bool set) { return set; });   // at once when already true

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"
#include "runtime/recv_error.h"
#include "runtime/spinning_mutex.h"
#include "runtime/wait_list.h"

namespace kavrel::runtime {

template <class T>
class Watch {
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        mutable SpinningMutex mutex;
        detail::WaitList waiters;
        T value;
        std::uint64_t version = 0;
        std::size_t senders = 0;
        std::size_t receivers = 0;
    };

  public:
    class Receiver;

    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& other) : state_(other.state_) { attach(); }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() {
            if (!state_) return;
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->waiters.wake_all(wake);
        }

        void send(T value) {
            modify([&value](T& v) { v = std::move(value); });
        }

        // Changes the value in place, under the channel's lock, and marks a change.
        template <class F>
        void modify(F&& change) {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            change(state_->value);
            ++state_->version;
            state_->waiters.wake_all(wake);
        }

        T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // A receiver that has seen the current value.
        Receiver subscribe() const { return Receiver(state_); }

        std::size_t receiver_count() const {
            std::lock_guard lock(state_->mutex);
            return state_->receivers;
        }

      private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }

        std::shared_ptr<State> state_;
    };

    // A copy keeps the same seen version. Use one receiver from one coroutine at a time.
    class Receiver {
      public:
        Receiver() = default;
        Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
        Receiver& operator=(Receiver other) noexcept {
            std::swap(state_, other.state_);
            std::swap(seen_, other.seen_);
            return *this;
        }
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }

        // The current value; does not mark it seen.
        T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // The current value, marked seen.
        T get_and_mark_seen() {
            std::lock_guard lock(state_->mutex);
            seen_ = state_->version;
            return state_->value;
        }

        bool has_changed() const {
            std::lock_guard lock(state_->mutex);
            return state_->version != seen_;
        }

        // Completes once a value this receiver has not seen was sent, and marks it seen; Closed
        // when no change is pending and every sender is gone.
        asio::awaitable<Result<void, RecvError>> changed() {
            State* s = state_.get();
            std::uint64_t* seen = &seen_;
            std::function<bool()> ready = [s, seen] {
                return s->version != *seen || s->senders == 0;
            };
            for (;;) {
                {
                    std::lock_guard lock(s->mutex);
                    if (s->version != seen_) {
                        seen_ = s->version;
                        break;
                    }
                    if (s->senders == 0) co_return fail(RecvError{RecvError::Kind::Closed});
                }
                co_await detail::async_wait(s->mutex, s->waiters, ready);
            }
            co_return Result<void, RecvError>{};
        }

        // Completes with the value as soon as `accept(value)` holds, at once when it already
        // does. `accept` runs under the channel's lock and must not touch the channel.
        template <class Accept>
        asio::awaitable<Result<T, RecvError>> wait_for(Accept accept) {
            State* s = state_.get();
            std::uint64_t* seen = &seen_;
            std::function<bool()> ready = [s, seen] {
                return s->version != *seen || s->senders == 0;
            };
            for (;;) {
                std::optional<T> found;
                bool closed = false;
                {
                    std::lock_guard lock(s->mutex);
                    seen_ = s->version;
                    if (accept(static_cast<const T&>(s->value))) {
                        found.emplace(s->value);
                    } else {
                        closed = s->senders == 0;
                    }
                }
                if (found) co_return std::move(*found);
                if (closed) co_return fail(RecvError{RecvError::Kind::Closed});
                co_await detail::async_wait(s->mutex, s->waiters, ready);
            }
        }

      private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
            seen_ = state_->version;
        }

        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }

        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };

    static std::pair<Sender, Receiver> make(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        Sender tx(state);
        Receiver rx = tx.subscribe();
        return {std::move(tx), std::move(rx)};
    }
};

}  // namespace kavrel::runtime
