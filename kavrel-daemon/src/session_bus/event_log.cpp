#include "session_bus/event_log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "runtime/prefetch.h"

namespace kavrel::daemon {

namespace {

// Gives a shared record `extra` bytes after it (its notification): the bytes and the reference
// counts then cost one allocation and one free. `tail` is told where those bytes begin; it is
// read only by the one allocation made.
template <class T>
struct WithTail {
    using value_type = T;

    WithTail(std::size_t extra_bytes, char** tail_out) : extra(extra_bytes), tail(tail_out) {}
    template <class U>
    WithTail(const WithTail<U>& other) : extra(other.extra), tail(other.tail) {}  // NOLINT

    T* allocate(std::size_t n) {
        char* block = static_cast<char*>(::operator new(n * sizeof(T) + extra));
        *tail = block + n * sizeof(T);
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, std::size_t n) { ::operator delete(p, n * sizeof(T) + extra); }

    template <class U>
    bool operator==(const WithTail<U>& other) const {
        return extra == other.extra;
    }

    std::size_t extra;
    char** tail;
};

constexpr std::size_t kBlockBytes = 16 * 1024;
// While records are still packed into a block its count holds this much more than the
// references handed out, so references released meanwhile never bring it to zero; closing the
// block takes away what was not handed out.
constexpr std::uint64_t kOpenBias = std::uint64_t{1} << 40;

constexpr std::size_t rounded(std::size_t n) {
    constexpr std::size_t a = alignof(PublishedEvent);
    return (n + a - 1) / a * a;
}

// A packed record: the record, the reference counts of the pointer the receivers get, the text.
constexpr std::size_t kRecordBytes = rounded(sizeof(PublishedEvent));
constexpr std::size_t kControlBytes = 40;
// How far ahead of the record being written its block's lines are asked for.
constexpr std::size_t kWriteAhead = 1024;
// How far ahead of the log's oldest entry the next ones are asked for when it is trimmed.
constexpr std::size_t kTrimAhead = 8;

}  // namespace

struct EventLog::Block {
    std::atomic<std::uint64_t> refs{kOpenBias};
};

namespace {

using Block = EventLog::Block;
static_assert(sizeof(Block) % alignof(PublishedEvent) == 0);

void release(Block* block, std::uint64_t count) noexcept {
    if (block->refs.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    block->~Block();
    ::operator delete(static_cast<void*>(block), sizeof(Block) + kBlockBytes);
}

// The log's share of a block.
struct LogShare {
    void operator()(Block* block) const noexcept { release(block, 1); }
};

// The record stays in its block; its pointer's last release gives back one share of the block.
struct KeptInBlock {
    void operator()(const PublishedEvent*) const noexcept {}
};

// Places a record pointer's reference counts in the room left for them beside the record.
template <class T>
struct CountsInBlock {
    using value_type = T;

    CountsInBlock(char* room_at, Block* owner) : room(room_at), block(owner) {}
    template <class U>
    CountsInBlock(const CountsInBlock<U>& other)
        : room(other.room), block(other.block) {}  // NOLINT

    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= kControlBytes && alignof(T) <= alignof(PublishedEvent),
                      "the room left for a record's reference counts");
        if (n != 1) throw std::bad_alloc();
        return reinterpret_cast<T*>(room);
    }
    // Runs after the counts are destroyed, with this copy of the allocator.
    void deallocate(T*, std::size_t) noexcept { release(block, 1); }

    template <class U>
    bool operator==(const CountsInBlock<U>&) const {
        return true;
    }

    char* room;
    Block* block;
};

// `prefix`, then `text`, at `at`; the copy of the text.
std::string_view place_after_prefix(char* at, std::string_view prefix, std::string_view text) {
    if (!prefix.empty()) std::memcpy(at, prefix.data(), prefix.size());
    at += prefix.size();
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

}  // namespace

SharedEvent make_published_event(std::uint64_t seq, std::string_view notification,
                                 std::string_view prefix) {
    char* tail = nullptr;
    auto made = std::allocate_shared<PublishedEvent>(
        WithTail<PublishedEvent>(prefix.size() + notification.size(), &tail), seq,
        std::string_view());
    made->notification = place_after_prefix(tail, prefix, notification);
    return made;
}

SharedEvent make_shared_event(const wire::EventEnvelope& envelope) {
    std::string notification;
    wire::append_event_notification(notification, envelope);
    return make_published_event(envelope.seq, notification);
}

EventLog::~EventLog() {
    close_block();
}

void EventLog::close_block() {
    if (Block* block = std::exchange(block_, nullptr)) release(block, kOpenBias - made_);
    next_ = nullptr;
    left_ = 0;
    made_ = 0;
}

void EventLog::open_block(std::uint64_t seq) {
    close_block();
    void* memory = ::operator new(sizeof(Block) + kBlockBytes);
    block_ = ::new (memory) Block;
    next_ = static_cast<char*>(memory) + sizeof(Block);
    left_ = kBlockBytes;
    runtime::prefetch_for_writing(next_, kWriteAhead);
    made_ = 1;  // the log's share, released by its pointer even if making that fails
    try {
        blocks_.push_back(HeldBlock{seq, std::shared_ptr<const void>(block_, LogShare{})});
    } catch (...) {
        close_block();
        throw;
    }
}

SharedEvent EventLog::add(std::uint64_t seq, std::string_view notification) {
    const std::size_t head = wire::EventNotificationWriter::envelope_offset();
    const std::uint64_t bytes = notification.size() > head ? notification.size() - head - 1 : 0;
    return add(seq, notification, bytes, {});
}

SharedEvent EventLog::add(std::uint64_t seq, std::string_view notification, std::uint64_t bytes,
                          std::string_view prefix) {
    SharedEvent shared;
    const std::size_t size = prefix.size() + notification.size();
    if (size > kBlockBytes / 4) {
        // The next small record begins a new block, so that each block's records stay
        // consecutive in the log.
        close_block();
        shared = make_published_event(seq, notification, prefix);
        blocks_.push_back(HeldBlock{seq, shared});
    } else {
        const std::size_t need = kRecordBytes + kControlBytes + rounded(size);
        if (need > left_) open_block(seq);
        char* at = next_;
        // The lines a few records on were last read by the threads that sent what the block
        // held before; asking for them now hides the wait for each.
        const std::size_t ahead = std::min(kWriteAhead, left_);
        runtime::prefetch_for_writing(at + ahead, std::min(need, left_ - ahead));
        char* counts = at + kRecordBytes;
        const auto* record = ::new (at)
            PublishedEvent{seq, place_after_prefix(counts + kControlBytes, prefix, notification)};
        next_ += need;
        left_ -= need;
        ++made_;
        shared = SharedEvent(record, KeptInBlock{}, CountsInBlock<PublishedEvent>(counts, block_));
        blocks_.back().last_seq = seq;
    }
    entries_.push_back(LoggedEvent{seq, bytes, shared.get(), prefix.size()});
    bytes_ += bytes;
    return shared;
}

std::uint64_t EventLog::trim(std::uint64_t max_events, std::uint64_t max_bytes) {
    std::uint64_t dropped = 0;
    while (!entries_.empty() && (entries_.size() > max_events || bytes_ > max_bytes)) {
        // The oldest entries were written long ago: the next few are asked for while this
        // one goes.
        if (entries_.size() > kTrimAhead) __builtin_prefetch(&entries_[kTrimAhead]);
        const LoggedEvent& oldest = entries_.front();
        bytes_ -= std::min(oldest.bytes, bytes_);
        const std::uint64_t seq = oldest.seq;
        dropped = seq;
        entries_.pop_front();
        while (!blocks_.empty() && blocks_.front().last_seq <= seq) {
            // Once the log has passed the current block, the next record begins a new one.
            if (blocks_.front().owner.get() == block_) close_block();
            blocks_.pop_front();
        }
    }
    return dropped;
}

void EventLog::copy_after(std::uint64_t after_seq, std::vector<SharedEvent>& out) const {
    auto held = blocks_.begin();
    for (const LoggedEvent& logged : entries_) {
        if (logged.seq <= after_seq) continue;
        while (held->last_seq < logged.seq) ++held;
        out.push_back(SharedEvent(held->owner, logged.event));
    }
}

}  // namespace kavrel::daemon
