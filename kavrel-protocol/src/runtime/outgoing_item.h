#pragma once

// One item of a connection's outgoing queue, which its writer frames by kind:
// - a message: one complete message without line end (a JSON-RPC text). A line stream's writer
//   ends it with a line feed; a WebSocket's writer sends it as one text message.
// - lines: several messages, each ended by a line feed, with where each ends (a session's batch
//   of events, written once and shared by every connection that sends it). A line stream's
//   writer sends the bytes as they are; a WebSocket's writer a text message per line.
// - a close, with its WebSocket close code and reason: the WebSocket's writer sends it after
//   what was queued before it and ends. A line stream has no close of its own; its writer sends
//   nothing more.
// size() counts the bytes the item sends, which the queue's byte bounds weigh; a close has none.
//
//   queue.push(std::move(reply_text));                                // a message
//   queue.push(OutgoingItem::lines(text, LineEnds(entries, &Entry::end)));
//   queue.push(OutgoingItem::close(1012, "state resynchronised"));

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/shared_text.h"
#include "runtime/unbounded_queue.h"

namespace kavrel::runtime {

// Where each of a run of lines ends, just past its line feed, read in place from the records a
// producer already keeps them in (one member of each element of an array), so that nobody looks
// for the feeds in the bytes. The offsets in the records count from a point `base` bytes before
// the first line. A batch of lines stays far below 4 GiB.
class LineEnds {
  public:
    LineEnds() = default;
    template <class Entry>
    LineEnds(std::span<const Entry> entries, const std::size_t Entry::*end, std::size_t base = 0)
        : first_(entries.empty() ? nullptr
                                 : reinterpret_cast<const std::byte*>(&(entries.front().*end))),
          count_(static_cast<std::uint32_t>(entries.size())),
          base_(static_cast<std::uint32_t>(base)),
          stride_(static_cast<std::uint16_t>(sizeof(Entry))) {}

    std::size_t size() const { return count_; }
    // Where line `i` ends, counted from the start of the first line.
    std::size_t operator[](std::size_t i) const {
        return *reinterpret_cast<const std::size_t*>(first_ + i * stride_) - base_;
    }
    // The ends of the lines that end past `offset`, counted from `offset`.
    LineEnds after(std::size_t offset) const {
        LineEnds rest = *this;
        while (rest.count_ > 0 && rest[0] <= offset) {
            rest.first_ += stride_;
            --rest.count_;
        }
        rest.base_ += static_cast<std::uint32_t>(offset);
        return rest;
    }

  private:
    friend class OutgoingItem;
    LineEnds(const std::byte* first, std::uint32_t count, std::uint32_t base, std::uint16_t stride)
        : first_(first), count_(count), base_(base), stride_(stride) {}

    const std::byte* first_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t base_ = 0;
    std::uint16_t stride_ = 0;
};

class OutgoingItem {
  public:
    enum class Kind : std::uint8_t { message, lines, close };

    OutgoingItem() = default;  // an empty message
    // A message. Implicit, so that a producer of texts pushes them as they are.
    OutgoingItem(const SharedText& message) : text_(message) {}         // NOLINT
    OutgoingItem(SharedText&& message) : text_(std::move(message)) {}   // NOLINT
    OutgoingItem(std::string message) : text_(std::move(message)) {}    // NOLINT
    OutgoingItem(const char* message) : text_(std::string(message)) {}  // NOLINT

    // `text` holds the lines, each ended by a line feed; `ends` says where each ends.
    static OutgoingItem lines(SharedText text, LineEnds ends) {
        OutgoingItem item(std::move(text));
        item.kind_ = Kind::lines;
        item.set_ends(ends);
        return item;
    }
    // `reason` lies in static storage.
    static OutgoingItem close(std::uint16_t code, std::string_view reason = {}) {
        OutgoingItem item;
        item.kind_ = Kind::close;
        item.code_ = code;
        item.text_ = SharedText(nullptr, reason);
        return item;
    }

    Kind kind() const { return kind_; }
    // A message's bytes, or the lines' with their feeds; nothing for a close.
    std::string_view text() const {
        return kind_ == Kind::close ? std::string_view() : text_.view();
    }
    std::size_t size() const { return text().size(); }

    std::size_t line_count() const { return ends_count_; }
    // Line `i` without its line feed.
    std::string_view line(std::size_t i) const {
        const LineEnds ends = line_ends();
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return text().substr(begin, ends[i] - begin - 1);
    }

    std::uint16_t close_code() const { return code_; }
    std::string_view close_reason() const {
        return kind_ == Kind::close ? text_.view() : std::string_view();
    }

    // The item without the first `offset` bytes of its text: what a stream that sent those
    // still owes of it (a message's rest is still ended by a line feed). A close is itself.
    OutgoingItem from(std::size_t offset) const {
        if (kind_ == Kind::close) return *this;
        OutgoingItem rest = *this;
        rest.text_ = text_.substr(offset);
        if (kind_ == Kind::lines) rest.set_ends(line_ends().after(offset));
        return rest;
    }

  private:
    LineEnds line_ends() const {
        return LineEnds(ends_first_, ends_count_, ends_base_, ends_stride_);
    }
    void set_ends(const LineEnds& ends) {
        ends_first_ = ends.first_;
        ends_count_ = ends.count_;
        ends_base_ = ends.base_;
        ends_stride_ = ends.stride_;
    }

    // Every connection's queue holds copies: the fields of each kind side by side, small.
    SharedText text_;                        // a close's reason
    const std::byte* ends_first_ = nullptr;  // the LineEnds of lines
    std::uint32_t ends_count_ = 0;
    std::uint32_t ends_base_ = 0;
    std::uint16_t ends_stride_ = 0;
    std::uint16_t code_ = 0;  // a close's
    Kind kind_ = Kind::message;
};

// A connection's outgoing queue: what its producers send, in order, for its one writer.
using OutgoingQueue = UnboundedQueue<OutgoingItem>;

}  // namespace kavrel::runtime
