#pragma once

// A first-in-first-out queue with many senders and one receiver. A push never waits. The queue
// closes for senders when the receiver goes (a push then fails and the items still queued are
// dropped), and for the receiver when the last sender goes and everything queued was taken.
// The receiver can take everything queued at once, so a writer sends it in one gathered write.
// A sender that must not let the queue grow without end (a producer that can drop what it
// makes) waits for room itself before it pushes; pushes of other senders go on meanwhile.
// A producer that another task must be able to silence at a known point takes a gated sender:
// once its Gate is closed, under the queue's own lock, every push of it is refused, so nothing
// of it follows what any sender pushes after the close.
//
//   auto [tx, rx] = UnboundedQueue<std::string>::make();
//   if (!tx.push(line)) { /* the writer has ended */ }
//   std::vector<std::string> batch;
//   while (co_await rx.recv_all(batch)) { write(batch); batch.clear(); }
//
//   auto [producer, gate] = tx.gated();   // producer pushes as tx does, until...
//   gate.close();                         // ...from here on its pushes fail

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/spinning_mutex.h"
#include "runtime/wait_list.h"

namespace kavrel::runtime {

template <class T>
class UnboundedQueue {
    struct State {
        SpinningMutex mutex;
        detail::WaitList waiters;
        detail::WaitList room_waiters;  // senders waiting in wait_for_room
        std::deque<T> items;
        std::size_t bytes = 0;  // the items' sizes, for items that have one
        std::size_t senders = 0;
        bool receiver_alive = true;

        bool has_room(std::size_t max_items, std::size_t max_bytes) const {
            return items.size() < max_items && bytes < max_bytes;
        }
    };

    // A gated sender's flag, read and written under State::mutex.
    struct GateState {
        bool closed = false;
    };

    static std::size_t size_of(const T& item) {
        if constexpr (requires { item.size(); }) {
            return item.size();
        } else {
            return 0;
        }
    }

  public:
    class Gate;

    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& other) : state_(other.state_), gate_(other.gate_) { attach(); }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            std::swap(gate_, other.gate_);
            return *this;
        }
        ~Sender() {
            if (!state_) return;
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->waiters.wake_all(wake);
        }

        // False when the receiver is gone; the item is dropped.
        [[nodiscard]] bool push(T item) { return add(std::move(item), false); }

        // Pushes them all in order with one wake of the receiver; false (all dropped) when the
        // receiver is gone. `items` is left empty, its room kept for the caller's next batch.
        [[nodiscard]] bool push_all(std::vector<T>& items) {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            const bool alive = open_locked();
            if (alive) {
                for (T& item : items) {
                    state_->bytes += size_of(item);
                    state_->items.push_back(std::move(item));
                }
                state_->waiters.wake_all(wake);
            }
            items.clear();
            return alive;
        }
        // Whether a push now would keep within those limits (false as well when the receiver
        // is gone or the gate closed): a producer that has room goes on without waiting in
        // wait_for_room.
        bool has_room(std::size_t max_items, std::size_t max_bytes = SIZE_MAX) const {
            std::lock_guard lock(state_->mutex);
            return open_locked() && state_->has_room(max_items, max_bytes);
        }

        // Completes once fewer than `max_items` items and fewer than `max_bytes` bytes are
        // queued; false when the receiver is gone or the gate closed.
        asio::awaitable<bool> wait_for_room(std::size_t max_items,
                                            std::size_t max_bytes = SIZE_MAX) {
            State* s = state_.get();
            const GateState* g = gate_.get();
            for (;;) {
                {
                    std::lock_guard lock(s->mutex);
                    if (!open_locked()) co_return false;
                    if (s->has_room(max_items, max_bytes)) co_return true;
                }
                std::function<bool()> ready = [s, g, max_items, max_bytes] {
                    return !open(*s, g) || s->has_room(max_items, max_bytes);
                };
                co_await detail::async_wait(s->mutex, s->room_waiters, std::move(ready));
            }
        }

        // True once a push would fail: the receiver is gone, or the gate closed.
        bool is_closed() const {
            std::lock_guard lock(state_->mutex);
            return !open_locked();
        }

        // A sender of the same queue whose pushes stop for good when the returned gate is
        // closed; copies of it share the gate.
        std::pair<Sender, Gate> gated() const {
            auto gate = std::make_shared<GateState>();
            Sender sender(state_);
            sender.gate_ = gate;
            return {std::move(sender), Gate(state_, std::move(gate))};
        }

        // True when the receiver is parked waiting and nothing is queued: it holds no item and
        // does no work. A caller that runs on the receiver's own strand may then do that work
        // in its stead (a writer's write) before the receiver can run again.
        bool receiver_waiting() const {
            std::lock_guard lock(state_->mutex);
            return state_->receiver_alive && state_->items.empty() && !state_->waiters.empty();
        }

        // Puts the item before everything queued: what is left of work done in the receiver's
        // stead goes ahead of whatever other senders pushed meanwhile. False when the receiver
        // is gone; the item is dropped.
        [[nodiscard]] bool push_front(T item) { return add(std::move(item), true); }

      private:
        friend class UnboundedQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

        bool add(T item, bool front) {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (!open_locked()) return false;
            state_->bytes += size_of(item);
            if (front) {
                state_->items.push_front(std::move(item));
            } else {
                state_->items.push_back(std::move(item));
            }
            state_->waiters.wake_all(wake);
            return true;
        }

        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }

        static bool open(const State& s, const GateState* gate) {
            return s.receiver_alive && !(gate && gate->closed);
        }
        bool open_locked() const { return open(*state_, gate_.get()); }

        std::shared_ptr<State> state_;
        std::shared_ptr<GateState> gate_;  // none: never gated
    };

    // Closes a gated sender (Sender::gated). Neither a sender nor the receiver: holding it keeps
    // the queue open for no one.
    class Gate {
      public:
        Gate() = default;

        // From here on every push of the gated sender and its copies is refused, and one
        // waiting for room is answered false. Taken under the queue's lock, as every push is:
        // a push of another sender made after this returns comes after all that it queued.
        void close() {
            if (!state_) return;
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            gate_->closed = true;
            state_->room_waiters.wake_all(wake);
        }

      private:
        friend class Sender;
        Gate(std::shared_ptr<State> state, std::shared_ptr<GateState> gate)
            : state_(std::move(state)), gate_(std::move(gate)) {}

        std::shared_ptr<State> state_;
        std::shared_ptr<GateState> gate_;
    };

    // Use from one coroutine at a time.
    class Receiver {
      public:
        using value_type = T;

        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { close(); }

        // The next item; nullopt once every sender is gone and the queue is empty.
        asio::awaitable<std::optional<T>> recv() {
            for (;;) {
                bool closed = false;
                std::optional<T> item = try_recv(closed);
                if (item || closed) co_return item;
                co_await wait();
            }
        }

        // Moves everything queued to the end of `out`, waiting while nothing is; false once
        // every sender is gone and the queue is empty.
        asio::awaitable<bool> recv_all(std::vector<T>& out) {
            if (!state_) co_return false;
            for (;;) {
                if (try_recv_all(out)) co_return true;
                {
                    std::lock_guard lock(state_->mutex);
                    // An item pushed since the look above is taken on the next round.
                    if (state_->items.empty() && state_->senders == 0) co_return false;
                }
                co_await wait();
            }
        }

        // Moves everything queued to the end of `out` without waiting; false when nothing was.
        bool try_recv_all(std::vector<T>& out) {
            if (!state_) return false;
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return false;
            out.reserve(out.size() + state_->items.size());
            for (T& item : state_->items) out.push_back(std::move(item));
            state_->items.clear();
            state_->bytes = 0;
            state_->room_waiters.wake_all(wake);
            return true;
        }

        // The next item when one is queued; `closed` is set once none can come any more.
        std::optional<T> try_recv(bool& closed) {
            closed = true;
            if (!state_) return std::nullopt;
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            closed = false;
            if (!state_->items.empty()) {
                std::optional<T> item(std::move(state_->items.front()));
                state_->items.pop_front();
                state_->bytes -= size_of(*item);
                state_->room_waiters.wake_all(wake);
                return item;
            }
            closed = state_->senders == 0;
            return std::nullopt;
        }

        // Refuses further pushes and drops what is queued.
        void close() {
            if (!state_) return;
            std::shared_ptr<State> state = std::move(state_);
            std::deque<T> dropped;
            detail::Wakeups wake;
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->items);
            state->bytes = 0;
            state->room_waiters.wake_all(wake);
        }

      private:
        friend class UnboundedQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        auto wait() {
            State* s = state_.get();
            std::function<bool()> ready = [s] { return !s->items.empty() || s->senders == 0; };
            return detail::async_wait(s->mutex, s->waiters, std::move(ready));
        }

        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace kavrel::runtime
