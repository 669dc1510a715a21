#include "runtime/broadcast.h"

#include <algorithm>
#include <cassert>

namespace kavrel::runtime::detail {

BroadcastCore::BroadcastCore(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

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
        if (slots_.size() == capacity_) {
            evicted.push_back(std::move(slots_.front().value));
            slots_.pop_front();
            ++head_;
        }
        slots_.push_back(Slot{std::move(value), receivers_});
    }
    end_.store(head_ + slots_.size(), std::memory_order_release);
    waiters_.wake_all(wake);
    return receivers_;
}

std::uint64_t BroadcastCore::subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return head_ + slots_.size();
}

void BroadcastCore::unsubscribe(std::uint64_t cursor) {
    // Payloads this receiver never read are released with its share.
    std::vector<Value> released;
    std::lock_guard lock(mutex_);
    --receivers_;
    for (std::uint64_t pos = std::max(cursor, head_); pos < head_ + slots_.size(); ++pos) {
        Slot& slot = slots_[pos - head_];
        if (--slot.unread == 0) released.push_back(std::move(slot.value));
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

void BroadcastCore::trim_locked() {
    while (!slots_.empty() && slots_.front().unread == 0) {
        slots_.pop_front();
        ++head_;
    }
}

Result<BroadcastCore::Value, RecvError> BroadcastCore::take_locked(std::uint64_t& cursor) {
    if (cursor < head_) {
        std::uint64_t skipped = head_ - cursor;
        cursor = head_;
        return fail(RecvError{RecvError::Kind::Lagged, skipped});
    }
    if (cursor < head_ + slots_.size()) {
        Slot& slot = slots_[cursor - head_];
        ++cursor;
        // The last reader takes the slot's reference instead of copying it.
        Value v = --slot.unread == 0 ? std::move(slot.value) : slot.value;
        trim_locked();
        return v;
    }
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
        std::function<bool()> ready = [this, at] {
            return *at != head_ + slots_.size() || senders_ == 0;
        };
        co_await async_wait(mutex_, waiters_, std::move(ready));
    }
}

}  // namespace kavrel::runtime::detail
