#pragma once

// One message per line over a byte stream: the pipe to the daemon, the worker's standard
// streams. Works with any Asio stream that has async_read_some / async_write_some.
//
//   LineReader reader(socket);
//   for (;;) {
//       auto line = co_await reader.read_line(authenticated ? 16 << 20 : 64 << 10);
//       if (!line) break;                              // end, over-long line, read error
//       handle(trim_line_end(*line));
//   }
//
//   co_await run_line_writer(socket, std::move(receiver));   // gathered writes of queue items

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/outgoing_item.h"
#include "runtime/unbounded_queue.h"

namespace kavrel::platform {

namespace asio = boost::asio;

inline constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();

// A socket or descriptor that can be tried without blocking and waited on (Asio's). The line reader
// and writer put such a stream in non-blocking mode and try it first: an async operation completes
// through the scheduler's queue, often on another thread, which costs a request far more than
// the system call does.
template <class Stream>
concept TriableStream = requires(Stream& stream, boost::system::error_code& ec) {
    { stream.non_blocking() } -> std::convertible_to<bool>;
    stream.non_blocking(true, ec);
    stream.async_wait(Stream::wait_read, asio::as_tuple(asio::use_awaitable));
};

inline bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

struct LineError {
    enum class Kind {
        EndOfInput,  // the stream ended and every line was handed out
        TooLong,     // the line had more bytes than the limit; it is discarded
        Io,          // a read failed; `error` says why
    };
    Kind kind = Kind::EndOfInput;
    boost::system::error_code error;
};

// The line without one carriage return at its end.
inline std::string_view trim_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Cuts a stream into lines at each line feed. The line feed is dropped; everything before it,
// a carriage return included, is the line and counts against the limit. Bytes after the last
// line feed at the end of the stream form a last line.
//
// A line longer than the limit is refused as soon as the bytes seen exceed it, without waiting
// for its end, and nothing of it is kept: read_line reports TooLong once, and the next call
// reads on past the rest of that line, discarding, and returns the line after it.
//
// A line that lies in one read buffer is handed out in place; one that spans buffers is
// assembled once from the filled buffers, which are kept aside rather than moved. Memory stays
// near the limit plus one buffer. Use from one coroutine at a time.
template <class Stream>
class LineReader {
  public:
    explicit LineReader(Stream& stream, std::size_t buffer_size = 8192)
        : stream_(stream), buffer_size_(buffer_size == 0 ? 1 : buffer_size) {
        buffer_.resize(buffer_size_);
    }

    // After a read that left the stream empty, the next one is handed to the reactor at once
    // instead of trying the stream first: a peer that waits for each answer then costs one
    // read per message, where the try finds nothing and re-arming the wait takes another call.
    // Pays on a runtime of one thread; on one of several, the reactor's completion of a read
    // that finds bytes waiting can go to another thread.
    void set_await_when_drained(bool on) { await_when_drained_ = on; }

    // The next line, valid until the next call. `limit` applies to this line only, so it can
    // be raised between lines (after a handshake, say).
    asio::awaitable<Result<std::string_view, LineError>> read_line(std::size_t limit) {
        release_assembled();
        for (;;) {
            if (begin_ < end_) {
                char* const start = buffer_.data() + begin_;
                const std::size_t available = end_ - begin_;
                if (auto* feed = static_cast<char*>(std::memchr(start, '\n', available))) {
                    const std::size_t n = static_cast<std::size_t>(feed - start);
                    if (discarding_) {
                        discarding_ = false;
                        begin_ += n + 1;
                        continue;
                    }
                    if (kept_ + n > limit) {
                        begin_ += n + 1;
                        drop_parts();
                        co_return fail(LineError{LineError::Kind::TooLong, {}});
                    }
                    std::string_view line = take(start, n);
                    begin_ += n + 1;
                    co_return line;
                }
                if (discarding_) {
                    begin_ = end_;
                } else if (kept_ + available > limit) {
                    begin_ = end_;
                    drop_parts();
                    discarding_ = true;
                    co_return fail(LineError{LineError::Kind::TooLong, {}});
                }
            }
            if (ended_) {
                const std::size_t rest = end_ - begin_;
                if (discarding_ || (kept_ == 0 && rest == 0)) {
                    discarding_ = false;
                    drop_parts();
                    begin_ = end_;
                    co_return fail(LineError{LineError::Kind::EndOfInput, {}});
                }
                std::string_view line = take(buffer_.data() + begin_, rest);
                begin_ = end_;
                co_return line;
            }
            make_room(limit);
            auto [ec, n] =
                co_await read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_));
            end_ += n;
            if (ec == asio::error::eof) {
                ended_ = true;
            } else if (ec) {
                co_return fail(LineError{LineError::Kind::Io, ec});
            }
        }
    }

    // The next line as read_line would hand it out, when it lies whole in the read buffer; nothing
    // when read_line is to be awaited instead (no line feed buffered, a line begun in an earlier
    // buffer or over the limit, the stream's end). Costs no coroutine.
    std::optional<std::string_view> try_read_line(std::size_t limit) {
        if (discarding_ || !parts_.empty() || begin_ >= end_) return std::nullopt;
        char* const start = buffer_.data() + begin_;
        auto* feed = static_cast<char*>(std::memchr(start, '\n', end_ - begin_));
        if (!feed) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(feed - start);
        if (n > limit) return std::nullopt;
        release_assembled();
        begin_ += n + 1;
        return std::string_view(start, n);
    }

  private:
    struct Part {
        std::string bytes;
        std::size_t begin;
    };

    // Bytes already waiting are taken without a trip through the scheduler. Every few such
    // reads in a row one goes the async way, so that a peer that keeps sending does not keep
    // the reader's strand (and the writer on it) to itself.
    static constexpr int kReadsWithoutYield = 16;

    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        asio::mutable_buffer buffer) {
        if constexpr (TriableStream<Stream>) {
            if (reads_without_yield_ < kReadsWithoutYield && !(await_when_drained_ && drained_)) {
                boost::system::error_code ec;
                if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
                if (!ec) {
                    std::size_t n = stream_.read_some(buffer, ec);
                    if (!would_block(ec)) {
                        ++reads_without_yield_;
                        drained_ = !ec && n < buffer.size();
                        co_return std::make_tuple(ec, n);
                    }
                    // Nothing waiting: wait until something is, then take it (the async read
                    // would try once more first, a system call that finds nothing).
                    reads_without_yield_ = 0;
                    auto [waited] = co_await stream_.async_wait(
                        Stream::wait_read, asio::as_tuple(asio::use_awaitable));
                    if (waited) co_return std::make_tuple(waited, std::size_t{0});
                    n = stream_.read_some(buffer, ec);
                    if (!would_block(ec)) {
                        drained_ = !ec && n < buffer.size();
                        co_return std::make_tuple(ec, n);
                    }
                }
            }
            reads_without_yield_ = 0;
        }
        // Asio tries the stream first only when it has seen it readable since its last read
        // that emptied it, and waits without re-arming.
        auto [ec, n] =
            co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        drained_ = !ec && n < buffer.size();
        co_return std::make_tuple(ec, n);
    }

    // The line made of the kept parts and `n` bytes at `start` in the current buffer.
    std::string_view take(const char* start, std::size_t n) {
        if (parts_.empty()) return std::string_view(start, n);
        assembled_.clear();
        assembled_.reserve(kept_ + n);
        for (const Part& part : parts_) {
            assembled_.append(part.bytes, part.begin, std::string::npos);
        }
        assembled_.append(start, n);
        drop_parts();
        return assembled_;
    }

    void drop_parts() {
        if (!parts_.empty() && parts_.back().bytes.size() == buffer_size_) {
            spare_ = std::move(parts_.back().bytes);
        }
        parts_.clear();
        kept_ = 0;
    }

    // A long line's buffer is not worth keeping once it is handed out.
    void release_assembled() {
        if (assembled_.capacity() > 4 * buffer_size_) {
            std::string().swap(assembled_);
        }
    }

    void make_room(std::size_t limit) {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            return;
        }
        if (end_ < buffer_.size()) return;
        // Full, with the start of a line in it: set the buffer aside as it is and read on
        // into a fresh one, larger as the line grows (fewer reads for a long line) but never
        // past what can still belong to a line within the limit.
        const std::size_t kept = kept_ + (end_ - begin_);
        parts_.push_back(Part{std::move(buffer_), begin_});
        kept_ = kept;
        std::size_t next = std::max(buffer_size_, kept);
        if (limit != kNoLineLimit && limit >= kept) {
            next = std::min(next, std::max(buffer_size_, limit - kept + 1));
        }
        if (next == buffer_size_ && spare_.size() == buffer_size_) {
            buffer_ = std::move(spare_);
            spare_.clear();
        } else {
            buffer_ = std::string();
            buffer_.resize(next);
        }
        begin_ = end_ = 0;
    }

    Stream& stream_;
    std::size_t buffer_size_;
    std::string buffer_;  // bytes [begin_, end_) are not yet handed out
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<Part> parts_;  // filled buffers holding the start of the current line
    std::size_t kept_ = 0;     // bytes of the current line in parts_
    std::string assembled_;    // the last line that spanned buffers
    std::string spare_;        // a set-aside buffer, reused
    bool discarding_ = false;  // skipping the rest of an over-long line
    bool ended_ = false;       // the stream reported its end
    int reads_without_yield_ = 0;
    bool await_when_drained_ = false;
    bool drained_ = false;  // the last read took less than it had room for
};

// Writes queue items as lines, a whole batch at a time: a message followed by a line feed,
// lines as they are (each already ends with its own). A close ends what the writer sends (a line
// stream has no close of its own): nothing from it on is written.
//
// Small texts are copied side by side into one staging buffer, so that a batch of many short
// messages goes out in a few large writes: the kernel's cost is per write and per buffer piece
// (a Unix socket takes a few hundred thousand writes a second, and at most 64 pieces each),
// while copying 200 bytes costs almost nothing. Large texts are written from where they lie.
// Each write takes at most about kWriteBytes, which bounds the staging buffer.
template <class Stream>
class LineWriter {
  public:
    static constexpr std::size_t kCopyBelow = 16 * 1024;
    static constexpr std::size_t kWriteBytes = 256 * 1024;

    explicit LineWriter(Stream& stream) : stream_(stream) {}

    // `items` (OutgoingItems) must stay unchanged until the write completes.
    template <class Items>
    requires std::same_as<typename Items::value_type, runtime::OutgoingItem>
        asio::awaitable<boost::system::error_code> write(const Items& items) {
        std::size_t staged_from = 0;  // start of the staging bytes not yet in `pieces_`
        std::size_t pending = 0;      // bytes collected for the next write
        for (const runtime::OutgoingItem& item : items) {
            if (item.kind() == runtime::OutgoingItem::Kind::close) break;
            pending += add(item, staged_from);
            if (pending >= kWriteBytes) {
                stage_piece(staged_from);
                if (auto ec = co_await flush()) co_return ec;
                staged_from = 0;
                pending = 0;
            }
        }
        stage_piece(staged_from);
        co_return co_await flush();
    }

    // As write(), but only what the stream takes at once, without waiting. What it did not take
    // stays in `items`: the item it stopped in, less what of it went, and every one after it.
    // For a stream that no other write is under way on. The error of a write that failed.
    boost::system::error_code write_now(std::vector<runtime::OutgoingItem>& items) requires
        TriableStream<Stream> {
        std::size_t staged_from = 0;
        for (const runtime::OutgoingItem& item : items) {
            if (item.kind() == runtime::OutgoingItem::Kind::close) break;
            add(item, staged_from);
        }
        stage_piece(staged_from);
        fill_buffers();
        std::size_t sent = 0;
        boost::system::error_code ec;
        if (!buffers_.empty() && !stream_.non_blocking()) stream_.non_blocking(true, ec);
        while (!buffers_.empty() && !ec) {
            const std::size_t n = stream_.write_some(buffers_, ec);
            if (would_block(ec)) {
                ec.clear();
                break;
            }
            sent += n;
            drop_written(n);
        }
        pieces_.clear();
        staging_.clear();
        buffers_.clear();
        drop_sent(items, sent);
        return ec;
    }

  private:
    // A run of bytes to write: either in a caller's text, or (text == nullptr) at an offset in
    // the staging buffer, which may still move while it grows.
    struct Piece {
        const char* text;
        std::size_t offset;
        std::size_t size;
    };

    // The bytes an item puts on the stream.
    static std::size_t line_bytes(const runtime::OutgoingItem& item) {
        switch (item.kind()) {
            case runtime::OutgoingItem::Kind::message:
                return item.size() + 1;
            case runtime::OutgoingItem::Kind::lines:
                return item.size();
            case runtime::OutgoingItem::Kind::close:
                break;
        }
        return 0;
    }

    // Takes out of `items` what the first `sent` bytes of their lines carried.
    static void drop_sent(std::vector<runtime::OutgoingItem>& items, std::size_t sent) {
        std::size_t whole = 0;
        while (whole < items.size() && sent > 0) {
            const std::size_t bytes = line_bytes(items[whole]);
            if (sent < bytes) {
                items[whole] = items[whole].from(sent);
                break;
            }
            sent -= bytes;
            ++whole;
        }
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(whole));
    }

    // Stages one item; the bytes it adds to the next write.
    std::size_t add(const runtime::OutgoingItem& item, std::size_t& staged_from) {
        const std::string_view text = item.text();
        if (text.size() < kCopyBelow) {
            staging_.append(text);
        } else {
            stage_piece(staged_from);
            pieces_.push_back(Piece{text.data(), 0, text.size()});
        }
        if (item.kind() == runtime::OutgoingItem::Kind::message) staging_.push_back('\n');
        return line_bytes(item);
    }

    void stage_piece(std::size_t& staged_from) {
        if (staging_.size() > staged_from) {
            pieces_.push_back(Piece{nullptr, staged_from, staging_.size() - staged_from});
            staged_from = staging_.size();
        }
    }

    void fill_buffers() {
        buffers_.clear();
        for (const Piece& piece : pieces_) {
            const char* at = piece.text ? piece.text : staging_.data() + piece.offset;
            buffers_.emplace_back(at, piece.size);
        }
    }

    asio::awaitable<boost::system::error_code> flush() {
        fill_buffers();
        boost::system::error_code ec;
        if constexpr (TriableStream<Stream>) {
            // Room in the socket's buffer (the usual case) takes the batch without a wait.
            if (!buffers_.empty() && !stream_.non_blocking()) stream_.non_blocking(true, ec);
            if (!buffers_.empty() && !ec) {
                const std::size_t n = stream_.write_some(buffers_, ec);
                if (would_block(ec)) ec.clear();
                drop_written(n);
            }
        }
        if (!buffers_.empty() && !ec) {
            auto [error, n] =
                co_await asio::async_write(stream_, buffers_, asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = error;
        }
        pieces_.clear();
        staging_.clear();
        co_return ec;
    }

    // Drops the first `n` bytes of buffers_.
    void drop_written(std::size_t n) {
        std::size_t whole = 0;
        while (whole < buffers_.size() && n >= buffers_[whole].size()) {
            n -= buffers_[whole].size();
            ++whole;
        }
        buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(whole));
        if (n > 0) buffers_.front() += n;
    }

    Stream& stream_;
    std::string staging_;
    std::vector<Piece> pieces_;
    std::vector<asio::const_buffer> buffers_;
};

namespace detail {

inline bool holds_close(const std::vector<runtime::OutgoingItem>& items, std::size_t from = 0) {
    for (std::size_t i = from; i < items.size(); ++i) {
        if (items[i].kind() == runtime::OutgoingItem::Kind::close) return true;
    }
    return false;
}

}  // namespace detail

// Whether a line writer also writes in its own stead while it waits with nothing queued: the
// replies a reader on the writer's strand releases then go out in that turn, without the
// writer's wake-up and its look for more (two turns of the runtime before the write). What the
// stream does not take at once, and what a write that failed left, is queued ahead of anything
// queued meanwhile; the writer writes that, or meets the failure again and ends.
enum class InlineWrites { no, when_parked };

// Writes everything the queue holds, each time all that has gathered in one write, until the
// queue ends (every sender gone, all written: no error), a close is reached (what came before it
// written: no error) or a write fails (that error). The queue's receiver goes with the writer,
// so producers then find the queue closed.
//
// While messages keep coming (a streamed turn), a small batch waits for a few turns of the
// executor to gather more as long as each look finds more: a write and the reader's wake-up
// cost far more than the message bytes, so fewer, larger writes carry many more messages. A
// message alone goes out after a single look.
template <class Stream>
asio::awaitable<boost::system::error_code> run_line_writer(
    Stream& stream, runtime::OutgoingQueue::Receiver queue,
    InlineWrites inline_writes = InlineWrites::no) {
    constexpr int kGatherLooks = 8;
    constexpr std::size_t kGatherBytes = 64 * 1024;
    LineWriter<Stream> writer(stream);
    if constexpr (TriableStream<Stream>) {
        if (inline_writes == InlineWrites::when_parked) {
            queue.write_inline([&writer](std::vector<runtime::OutgoingItem>& items) {
                (void)writer.write_now(items);
            });
        }
    }
    std::vector<runtime::OutgoingItem> batch;
    while (co_await queue.recv_all(batch)) {
        std::size_t bytes = 0;
        for (const runtime::OutgoingItem& item : batch) bytes += item.size();
        bool closing = detail::holds_close(batch);
        for (int look = 0; look < kGatherLooks && bytes < kGatherBytes && !closing; ++look) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            const std::size_t had = batch.size();
            if (!queue.try_recv_all(batch)) break;
            for (std::size_t i = had; i < batch.size(); ++i) bytes += batch[i].size();
            closing = detail::holds_close(batch, had);
        }
        const boost::system::error_code ec = co_await writer.write(batch);
        if (ec || closing) {
            queue.close();
            co_return ec;
        }
        batch.clear();
    }
    queue.close();  // before `writer` goes
    co_return boost::system::error_code{};
}

}  // namespace kavrel::platform
