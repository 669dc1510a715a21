#pragma once

// A many-to-many channel with a capacity. Every receiver reads every value sent after it
// subscribed, in send order, through its own cursor; values are shared (one payload serves all
// receivers). Sending never waits: once `capacity` values are held the oldest is dropped, and a
// receiver that had not read it gets one Lagged error telling how many it lost, then continues
// with the oldest value still held. With no receiver a send is dropped. The channel closes when
// the last sender goes; receivers still read what is held, then get Closed.
//
// What it holds may be bounded in bytes as well, for values whose sizes differ widely: given a
// weight for each value, the oldest are dropped while the values held weigh more than the bound
// (the newest is always held), and a receiver that had not read them lags as above.
//
//   auto [tx, rx] = Broadcast<Envelope>::make(4096);
//   auto [tx, rx] = Broadcast<Envelope>::make(4096, 8 << 20, [](const Envelope& e) { ... });
//   tx.send(std::make_shared<const Envelope>(...));
//   auto r = co_await rx.recv();   // shared_ptr<const Envelope>, or Lagged{skipped} / Closed

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/prefetch.h"
#include "runtime/recv_error.h"
#include "runtime/spinning_mutex.h"
#include "runtime/wait_list.h"

namespace kavrel::runtime {

// How far a channel's receivers are behind, for a sender that paces itself to them.
struct Backlog {
    // The slowest receiver has more than half of what the channel holds for it still to read,
    // in values or in weight: it is nearing the point where it loses the oldest.
    bool past_half = false;
    // Receivers that have gone with values still unread, since the channel was made: a backlog
    // that shrinks while this grows was left, not read.
    std::uint64_t left_unread = 0;
};

namespace detail {

// The untyped channel behind Broadcast<T>.
class BroadcastCore {
  public:
    using Value = std::shared_ptr<const void>;
    using Weigh = std::function<std::size_t(const void*)>;

    explicit BroadcastCore(std::size_t capacity,
                           std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                           Weigh weigh = {});

    // Returns how many receivers will see the value; 0 means it was dropped.
    std::size_t send(Value value);
    // Sends them in order under one lock with one wake; the same count as send.
    std::size_t send_all(std::span<Value> values);
    std::uint64_t subscribe();
    void unsubscribe(std::uint64_t cursor);
    void add_sender();
    void drop_sender();
    std::size_t receiver_count() const;
    // How far the slowest receiver is behind: the values held that it has not read.
    std::size_t unread() const;
    Backlog backlog() const;
    // Asks for the lines the next send writes, for a sender that will send shortly and where no
    // other send runs meanwhile: a receiver has usually taken them since the last send.
    void prepare_send() const;

    Result<Value, RecvError> try_recv(std::uint64_t& cursor);
    // Takes up to `max` values under one lock, passing over values lost to a lag; returns how
    // many were lost.
    std::uint64_t try_recv_many(std::uint64_t& cursor, std::vector<Value>& out, std::size_t max);
    asio::awaitable<Result<Value, RecvError>> recv(std::uint64_t& cursor);

  private:
    // A line each: the sender fills the next slots while receivers take the ones before, and
    // neither disturbs the other's line.
    struct alignas(64) Slot {
        Value value;
        std::size_t unread = 0;  // receivers that still have to read it
        std::size_t bytes = 0;   // its weight
    };

    Slot& slot(std::uint64_t position) const { return ring_[position & ring_mask_]; }
    void grow_locked();
    // Lets go of the oldest slot; its value joins `evicted`, to be released after the lock.
    void evict_locked(std::vector<Value>& evicted);
    Result<Value, RecvError> take_locked(std::uint64_t& cursor);
    void trim_locked();

    mutable SpinningMutex mutex_;
    detail::WaitList waiters_;
    // The values held, at positions head_ ... tail_ - 1 of a ring that grows up to the capacity.
    // Once it has grown, a send that drops nothing allocates nothing under the lock.
    std::unique_ptr<Slot[]> ring_;
    std::size_t ring_mask_ = 0;  // its size less one
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
    // tail_, readable without the lock so that a receiver looking for news does not contend
    // with the sender.
    std::atomic<std::uint64_t> end_{0};
    const std::size_t capacity_;
    const std::size_t max_bytes_;
    const Weigh weigh_;           // empty: every value weighs nothing
    std::size_t held_bytes_ = 0;  // the weight of the slots head_ ... tail_ - 1
    std::size_t senders_ = 0;
    std::size_t receivers_ = 0;
    std::uint64_t left_unread_ = 0;
};

}  // namespace detail

template <class T>
class Broadcast {
  public:
    class Receiver;

    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& other) : core_(other.core_) {
            if (core_) core_->add_sender();
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(core_, other.core_);
            return *this;
        }
        ~Sender() {
            if (core_) core_->drop_sender();
        }

        // How many receivers will see the value; 0 when there was none and it was dropped.
        std::size_t send(std::shared_ptr<const T> value) { return core_->send(std::move(value)); }
        std::size_t send(T value) { return send(std::make_shared<const T>(std::move(value))); }
        // Sends them in order, waking the receivers once: the same as one send each. The
        // values are moved from. The erased copies go through one buffer per thread, so a
        // batch allocates nothing once the buffer has grown.
        std::size_t send_all(std::span<std::shared_ptr<const T>> values) {
            thread_local std::vector<detail::BroadcastCore::Value> erased;
            erased.clear();
            erased.reserve(values.size());
            for (std::shared_ptr<const T>& value : values) erased.push_back(std::move(value));
            const std::size_t sent = core_->send_all(erased);
            // What no receiver took goes now, not at the next batch.
            erased.clear();
            return sent;
        }

        // Where no other send of the channel can run meanwhile.
        void prepare_send() const { core_->prepare_send(); }

        // A receiver that sees only the values sent from now on.
        Receiver subscribe() const { return Receiver(core_); }
        std::size_t receiver_count() const { return core_->receiver_count(); }
        std::size_t unread() const { return core_->unread(); }
        Backlog backlog() const { return core_ ? core_->backlog() : Backlog{}; }

      private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<detail::BroadcastCore> core) : core_(std::move(core)) {
            core_->add_sender();
        }

        std::shared_ptr<detail::BroadcastCore> core_;
    };

    // One reader; use it from one coroutine at a time.
    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept
            : core_(std::move(other.core_)), cursor_(other.cursor_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                core_ = std::move(other.core_);
                cursor_ = other.cursor_;
            }
            return *this;
        }
        ~Receiver() { drop(); }

        asio::awaitable<Result<std::shared_ptr<const T>, RecvError>> recv() {
            auto r = co_await core_->recv(cursor_);
            if (!r) co_return fail(r.error());
            co_return std::static_pointer_cast<const T>(std::move(*r));
        }

        Result<std::shared_ptr<const T>, RecvError> try_recv() {
            auto r = core_->try_recv(cursor_);
            if (!r) return fail(r.error());
            return std::static_pointer_cast<const T>(std::move(*r));
        }

        // Appends what is held, at most `max` values, to `out` under one lock; values lost to
        // a lag are passed over and counted in the result. A closed channel shows at recv().
        std::uint64_t try_recv_many(std::vector<std::shared_ptr<const T>>& out, std::size_t max) {
            taken_.clear();
            const std::uint64_t lost = core_->try_recv_many(cursor_, taken_, max);
            for (auto& v : taken_) out.push_back(std::static_pointer_cast<const T>(std::move(v)));
            taken_.clear();
            return lost;
        }

        // Another receiver of the same channel, seeing only the values sent from now on;
        // it does not keep the channel open as a sender would.
        Receiver resubscribe() const { return Receiver(core_); }

      private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<detail::BroadcastCore> core)
            : core_(std::move(core)), cursor_(core_->subscribe()) {}

        void drop() {
            if (core_) core_->unsubscribe(cursor_);
            core_.reset();
        }

        std::shared_ptr<detail::BroadcastCore> core_;
        std::uint64_t cursor_ = 0;
        std::vector<detail::BroadcastCore::Value> taken_;  // reused by try_recv_many
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        return start(std::make_shared<detail::BroadcastCore>(capacity));
    }

    // Bounded in bytes too: `bytes_of` weighs a value, once, when it is sent.
    static std::pair<Sender, Receiver> make(std::size_t capacity, std::size_t max_bytes,
                                            std::size_t (*bytes_of)(const T&)) {
        return start(std::make_shared<detail::BroadcastCore>(
            capacity, max_bytes,
            [bytes_of](const void* value) { return bytes_of(*static_cast<const T*>(value)); }));
    }

  private:
    static std::pair<Sender, Receiver> start(std::shared_ptr<detail::BroadcastCore> core) {
        Sender tx(std::move(core));
        Receiver rx = tx.subscribe();
        return {std::move(tx), std::move(rx)};
    }
};

}  // namespace kavrel::runtime
