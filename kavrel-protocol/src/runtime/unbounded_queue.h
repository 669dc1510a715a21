#pragma once

// A first-in-first-out queue with many senders and one receiver. A push never waits. The queue
// closes for senders when the receiver goes (a push then fails and the items still queued are
// dropped), and for the receiver when the last sender goes and everything queued was taken.
// The receiver can take everything queued at once, so a writer sends it in one gathered write.
// A sender that must not let the queue grow without end (a producer that can drop what it
// makes) waits for room itself before it pushes; pushes of other senders go on meanwhile.
// A producer that another task must be able to silence at a known point takes a gated sender:
// once its Gate is closed, under the queue's own lock, every push of it is refused, so nothing
// of it follows what any sender pushes after the close. A gate also holds what follows a reply:
// while it holds, the gated sender's pushes are kept aside, in order, and its release queues a
// reply and then what was kept, with nothing between them.
//
// The receiver may name an inline writer: a release made on the receiver's own strand while
// the receiver waits with nothing queued hands what was kept to that writer, which writes what
// it can at once in the receiver's stead; the rest goes ahead of anything queued meanwhile.
//
//   auto [tx, rx] = UnboundedQueue<std::string>::make();
//   if (!tx.push(line)) { /* the writer has ended */ }
//   std::vector<std::string> batch;
//   while (co_await rx.recv_all(batch)) { write(batch); batch.clear(); }
//
//   auto [producer, gate] = tx.gated();   // producer pushes as tx does, until...
//   gate.close();                         // ...from here on its pushes fail
//
//   gate.hold();                          // producer's pushes wait aside...
//   gate.release_after(reply);            // ...until the reply is queued, then follow it

#include <cstdint>
#include <deque>
#include <functional>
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
        // The receiver's writer that a release on its strand may run in its stead.
        std::function<void(std::vector<T>&)> inline_writer;

        // `kept`: a gated sender counts what its gate holds aside, which it is to send too.
        bool has_room(std::size_t max_items, std::size_t max_bytes, const auto* kept) const {
            const std::size_t n = items.size() + (kept ? kept->items.size() : 0);
            const std::size_t b = bytes + (kept ? kept->bytes : 0);
            return n < max_items && b < max_bytes;
        }
        bool receiver_parked() const { return receiver_alive && items.empty() && !waiters.empty(); }
        void append(std::vector<T>& more, detail::Wakeups& wake) {
            for (T& item : more) {
                bytes += size_of(item);
                this->items.push_back(std::move(item));
            }
            more.clear();
            waiters.wake_all(wake);
        }
    };

    // A gated sender's state, read and written under State::mutex: closed for good, or holding
    // its pushes aside.
    struct GateState {
        bool closed = false;
        bool holding = false;
        std::vector<T> items;   // kept while holding, in order
        std::size_t bytes = 0;  // their sizes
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
            if (!alive) {
                items.clear();
            } else if (holding_locked()) {
                for (T& item : items) {
                    gate_->bytes += size_of(item);
                    gate_->items.push_back(std::move(item));
                }
                items.clear();
            } else {
                state_->append(items, wake);
            }
            return alive;
        }
        // Whether a push now would keep within those limits (false as well when the receiver
        // is gone or the gate closed): a producer that has room goes on without waiting in
        // wait_for_room.
        bool has_room(std::size_t max_items, std::size_t max_bytes = SIZE_MAX) const {
            std::lock_guard lock(state_->mutex);
            return open_locked() && state_->has_room(max_items, max_bytes, gate_.get());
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
                    if (s->has_room(max_items, max_bytes, g)) co_return true;
                }
                std::function<bool()> ready = [s, g, max_items, max_bytes] {
                    return !open(*s, g) || s->has_room(max_items, max_bytes, g);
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
            return state_->receiver_parked();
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
            if (holding_locked()) {
                gate_->bytes += size_of(item);
                gate_->items.push_back(std::move(item));
                return true;
            }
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
        bool holding_locked() const { return gate_ && gate_->holding; }

        std::shared_ptr<State> state_;
        std::shared_ptr<GateState> gate_;  // none: never gated
    };

    // Closes a gated sender (Sender::gated), or holds its pushes aside until a release. Neither
    // a sender nor the receiver: holding it keeps the queue open for no one. Copies share the
    // gate. Each step is taken under the queue's lock, as every push is.
    class Gate {
      public:
        Gate() = default;

        // A gate of a queue (a default one is of none).
        explicit operator bool() const { return state_ != nullptr; }

        // From here on every push of the gated sender and its copies is refused, and one
        // waiting for room is answered false; what it held aside is dropped. A push of another
        // sender made after this returns comes after all that it queued.
        void close() {
            if (!state_) return;
            std::vector<T> dropped;
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            gate_->closed = true;
            gate_->holding = false;
            take_kept(dropped);
            state_->room_waiters.wake_all(wake);
        }

        // From here on the gated sender's pushes are kept aside, in order, until a release.
        // A sender waiting for room counts them as queued.
        void hold() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            gate_->holding = true;
        }

        bool holding() const {
            if (!state_) return false;
            std::lock_guard lock(state_->mutex);
            return gate_->holding;
        }

        // Queues `first` (which is not the gated sender's: a closed gate does not refuse it),
        // then what was kept aside, with nothing between them; from here on the gated sender's
        // pushes are queued at once. False when the receiver is gone: all is dropped.
        bool release_after(T first) { return queue_kept(std::move(first), false, false); }

        // Queues what was kept aside; from here on the gated sender's pushes are queued at
        // once. False when the receiver is gone.
        bool release() { return queue_kept(std::nullopt, false, false); }

        // Queues what was kept aside and goes on holding. Called on the receiver's strand: when
        // the receiver waits with nothing queued, its inline writer (Receiver::write_inline)
        // writes them in its stead, and only what it leaves is queued, ahead of anything pushed
        // meanwhile. False when the receiver is gone.
        bool flush_on_receivers_strand() { return queue_kept(std::nullopt, true, true); }

        // Drops what was kept aside; from here on the gated sender's pushes are queued at once.
        void discard() {
            if (!state_) return;
            std::vector<T> dropped;
            std::lock_guard lock(state_->mutex);
            gate_->holding = false;
            take_kept(dropped);
        }

      private:
        friend class Sender;
        Gate(std::shared_ptr<State> state, std::shared_ptr<GateState> gate)
            : state_(std::move(state)), gate_(std::move(gate)) {}

        // Under the lock: moves what was kept into `out`, to be dropped after it.
        void take_kept(std::vector<T>& out) {
            out.swap(gate_->items);
            gate_->bytes = 0;
        }

        // `first`, when given, goes ahead of what was kept; only what was kept may be written
        // inline.
        bool queue_kept(std::optional<T> first, bool keep_holding, bool may_write_inline) {
            if (!state_) return false;
            std::vector<T> batch;
            {
                detail::Wakeups wake;
                std::lock_guard lock(state_->mutex);
                gate_->holding = keep_holding;
                if (!state_->receiver_alive) {
                    take_kept(batch);
                    return false;
                }
                if (first) {
                    state_->bytes += size_of(*first);
                    state_->items.push_back(std::move(*first));
                    may_write_inline = false;
                }
                if (gate_->items.empty()) {
                    if (first) state_->waiters.wake_all(wake);
                    return true;
                }
                if (!may_write_inline || !state_->inline_writer || !state_->receiver_parked()) {
                    state_->append(gate_->items, wake);
                    gate_->bytes = 0;
                    return true;
                }
                take_kept(batch);
            }
            // The receiver cannot run before this returns (its strand is this one), nor name
            // another writer.
            state_->inline_writer(batch);
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (!batch.empty() && state_->receiver_alive) {
                for (auto rest = batch.rbegin(); rest != batch.rend(); ++rest) {
                    state_->bytes += size_of(*rest);
                    state_->items.push_front(std::move(*rest));
                }
                state_->waiters.wake_all(wake);
            }
            batch.clear();
            // Its room goes back for the next round.
            if (gate_->items.empty()) gate_->items.swap(batch);
            return true;
        }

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

        // While this receiver waits with nothing queued, a gate's flush_on_receivers_strand
        // hands what it kept to `write` in its stead. `write` leaves in its vector what it did
        // not write (what follows the bytes the stream took); the rest is queued.
        void write_inline(std::function<void(std::vector<T>&)> write) {
            std::lock_guard lock(state_->mutex);
            state_->inline_writer = std::move(write);
        }

        // Refuses further pushes and drops what is queued.
        void close() {
            if (!state_) return;
            std::shared_ptr<State> state = std::move(state_);
            std::deque<T> dropped;
            std::function<void(std::vector<T>&)> writer;
            detail::Wakeups wake;
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            writer.swap(state->inline_writer);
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
