#pragma once

// A channel for exactly one value: a reply, a decision, a start signal (OneShot<std::monostate>).
//
//   auto [tx, rx] = OneShot<std::string>::make();
//   tx.send("allow");                       // false when the receiver is already gone
//   Result<std::string, RecvError> r = co_await rx.recv();   // Closed when tx died unsent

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
class OneShot {
    struct State {
        SpinningMutex mutex;
        detail::WaitList waiters;
        std::optional<T> value;
        bool sender_alive = true;
        bool receiver_alive = true;
    };

  public:
    class Sender {
      public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { drop(); }

        // Delivers the value; false (and the value is dropped) when the receiver is gone or this
        // sender was already used.
        bool send(T value) {
            if (!state_) return false;
            std::shared_ptr<State> state = std::move(state_);
            detail::Wakeups wake;
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive) return false;
            state->value.emplace(std::move(value));
            state->waiters.wake_all(wake);
            return true;
        }

        // True when nobody can receive any more.
        bool is_closed() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return !state_->receiver_alive;
        }

      private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void drop() {
            if (!state_) return;
            std::shared_ptr<State> state = std::move(state_);
            detail::Wakeups wake;
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            state->waiters.wake_all(wake);
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The value once sent; Closed when the sender was dropped unsent or the value was taken.
        asio::awaitable<Result<T, RecvError>> recv() {
            for (;;) {
                Result<T, RecvError> r = try_recv();
                if (r.ok() || r.error().kind != RecvError::Kind::Empty) co_return std::move(r);
                State* s = state_.get();
                std::function<bool()> ready = [s] { return s->value || !s->sender_alive; };
                co_await detail::async_wait(s->mutex, s->waiters, std::move(ready));
            }
        }

        Result<T, RecvError> try_recv() {
            if (!state_) return fail(RecvError{RecvError::Kind::Closed});
            std::lock_guard lock(state_->mutex);
            if (state_->value) {
                T v = std::move(*state_->value);
                state_->value.reset();
                return v;
            }
            if (!state_->sender_alive) return fail(RecvError{RecvError::Kind::Closed});
            return fail(RecvError{RecvError::Kind::Empty});
        }

      private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void drop() {
            if (!state_) return;
            std::shared_ptr<State> state = std::move(state_);
            std::optional<T> unread;
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            unread.swap(state->value);
        }

        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace kavrel::runtime
