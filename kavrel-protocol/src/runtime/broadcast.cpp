/*
 * Keeps sent values in a ring addressed by ever-growing positions, masked to find the slot, and
 * lets receivers read them through cursors they pass in. A send stamps each slot with the current
 * receiver count; reading or unsubscribing lowers that count, and slots at the front that reach
 * zero are trimmed. Functions ending in `_locked` expect `mutex_` to be held. Wakeups and evicted
 * values are declared ahead of the lock guard, so they are destroyed after the mutex is released.
 */
#include "runtime/broadcast.h"

#include <algorithm>
#include <cassert>

namespace kavrel::runtime::detail {

namespace {

// The ring's first size, and how many of the next slots a sender asks for ahead.
constexpr std::size_t kFirstRing = 16;
constexpr std::size_t kSlotsAhead = 8;

}  // namespace

// A capacity of 0 becomes 1; otherwise the first send would find the channel full and evict from a
// ring that does not exist yet.
BroadcastCore::BroadcastCore(std::size_t capacity, std::size_t max_bytes, Weigh weigh)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      max_bytes_(max_bytes),
      weigh_(std::move(weigh)) {}

void BroadcastCore::prepare_send() const {
    prefetch_for_writing(this, sizeof(*this));
    if (!ring_) return;
    for (std::size_t i = 0; i < kSlotsAhead; ++i) {
        prefetch_for_writing(&slot(tail_ + i), sizeof(Slot));
    }
}

void BroadcastCore::grow_locked() {
    // Sizes go 16, 32, 64 and so on; the mask works only with powers of two, so the ring may be
    // larger than the capacity.
    const std::size_t size = ring_ ? 2 * (ring_mask_ + 1) : kFirstRing;
    auto grown = std::make_unique<Slot[]>(size);
    for (std::uint64_t pos = head_; pos < tail_; ++pos) {
        // Positions stay the same but slots move: position 17 sits in slot 1 of 16 and in slot 17
        // of 32.
        grown[pos & (size - 1)] = std::move(slot(pos));
    }
    ring_ = std::move(grown);
    ring_mask_ = size - 1;
}

void BroadcastCore::evict_locked(std::vector<Value>& evicted) {
    Slot& oldest = slot(head_++);
    evicted.push_back(std::move(oldest.value));
    held_bytes_ -= oldest.bytes;
}

std::size_t BroadcastCore::send(Value value) {
    return send_all(std::span<Value>(&value, 1));
}

std::size_t BroadcastCore::send_all(std::span<Value> values) {
    Wakeups wake;
    // Released after the lock: a value dropped here may be its payload's last reference.
    std::vector<Value> evicted;
    std::lock_guard lock(mutex_);
    if (receivers_ == 0) return 0;
    for (Value& value : values) {
        // Capacity is tested before ring size: with capacity 20 the ring grows to 32, yet the 21st
        // held value evicts instead of growing.
        if (tail_ - head_ == capacity_) {
            evict_locked(evicted);
        } else if (!ring_ || tail_ - head_ == ring_mask_ + 1) {
            grow_locked();
        }
        Slot& next = slot(tail_++);
        // Weighed before the move below, which leaves `value` empty.
        next.bytes = weigh_ ? weigh_(value.get()) : 0;
        next.value = std::move(value);
        next.unread = receivers_;
        // Added before the bound is checked: with a bound of 100 and 90 held, a value of 30 evicts
        // older ones until the total fits or it alone is left.
        held_bytes_ += next.bytes;
        while (held_bytes_ > max_bytes_ && tail_ - head_ > 1) evict_locked(evicted);
    }
    end_.store(tail_, std::memory_order_release);
    waiters_.wake_all(wake);
    return receivers_;
}

std::uint64_t BroadcastCore::subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    // Starting at `tail_` matches the counts: earlier slots were stamped without this receiver,
    // later ones include it.
    return tail_;
}

void BroadcastCore::unsubscribe(std::uint64_t cursor) {
    // Payloads this receiver never read are released with its share.
    std::vector<Value> released;
    std::lock_guard lock(mutex_);
    --receivers_;
    if (cursor < tail_) ++left_unread_;
    // Slots before `head_` are already gone, so a lagging receiver gives up its share only in
    // those still held.
    for (std::uint64_t pos = std::max(cursor, head_); pos < tail_; ++pos) {
        Slot& held = slot(pos);
        if (--held.unread == 0) released.push_back(std::move(held.value));
    }
    trim_locked();
}

void BroadcastCore::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void BroadcastCore::drop_sender() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) waiters_.wake_all(wake);
}

std::size_t BroadcastCore::receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
}

std::size_t BroadcastCore::unread() const {
    std::lock_guard lock(mutex_);
    // Trimming keeps a value at the front only while someone has yet to read it, so the held count
    // is the slowest receiver's backlog.
    return static_cast<std::size_t>(tail_ - head_);
}

Backlog BroadcastCore::backlog() const {
    std::lock_guard lock(mutex_);
    Backlog out;
    out.past_half = tail_ - head_ > capacity_ / 2 || held_bytes_ > max_bytes_ / 2;
    out.left_unread = left_unread_;
    return out;
}

// Counts never fall from head to tail, since whoever has not read a slot has not read later ones
// either; stopping at the first nonzero count therefore misses nothing.
void BroadcastCore::trim_locked() {
    while (head_ < tail_ && slot(head_).unread == 0) held_bytes_ -= slot(head_++).bytes;
}

Result<BroadcastCore::Value, RecvError> BroadcastCore::take_locked(std::uint64_t& cursor) {
    if (cursor < head_) {
        // With the cursor at 3 and `head_` at 10, 7 are reported lost and the next call reads
        // position 10.
        std::uint64_t skipped = head_ - cursor;
        cursor = head_;
        return fail(RecvError{RecvError::Kind::Lagged, skipped});
    }
    if (cursor < tail_) {
        Slot& held = slot(cursor);
        ++cursor;
        // The last reader takes the slot's reference instead of copying it.
        Value v = --held.unread == 0 ? std::move(held.value) : held.value;
        trim_locked();
        return v;
    }
    // Checked after the held values, so a closed channel is drained first.
    if (senders_ == 0) return fail(RecvError{RecvError::Kind::Closed});
    return fail(RecvError{RecvError::Kind::Empty});
}

Result<BroadcastCore::Value, RecvError> BroadcastCore::try_recv(std::uint64_t& cursor) {
    std::lock_guard lock(mutex_);
    return take_locked(cursor);
}

std::uint64_t BroadcastCore::try_recv_many(std::uint64_t& cursor, std::vector<Value>& out,
                                           std::size_t max) {
    // Nothing new: answered without taking the lock.
    if (cursor == end_.load(std::memory_order_acquire)) return 0;
    std::uint64_t lost = 0;
    std::lock_guard lock(mutex_);
    while (max > 0) {
        Result<Value, RecvError> r = take_locked(cursor);
        if (r) {
            out.push_back(std::move(*r));
            --max;
        } else if (r.error().kind == RecvError::Kind::Lagged) {
            lost += r.error().skipped;
        } else {
            break;  // empty, or closed: recv() reports that
        }
    }
    return lost;
}

asio::awaitable<Result<BroadcastCore::Value, RecvError>> BroadcastCore::recv(
    std::uint64_t& cursor) {
    for (;;) {
        Result<Value, RecvError> r = try_recv(cursor);
        if (r.ok() || r.error().kind != RecvError::Kind::Empty) co_return std::move(r);
        std::uint64_t* at = &cursor;
        // `at` points to the caller's cursor, which must outlive the wait.
        std::function<bool()> ready = [this, at] { return *at != tail_ || senders_ == 0; };
        co_await async_wait(mutex_, waiters_, std::move(ready));
    }
}

}  // namespace kavrel::runtime::detail
