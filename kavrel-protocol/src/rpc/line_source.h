#pragma once

// A peer's messages as the lines of a byte stream (a pipe, a worker's standard output):
//
//   rpc::LineSource<platform::PipeSocket> source(socket, 64 << 10);
//   co_await peer->run(source, handler);
//   source.set_limit(16 << 20);          // from the handler, once the client may send more
//
// A carriage return before the line feed is dropped and lines of white space only are passed
// over. The input ends with the stream, at a read error and at a line longer than the limit.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/line_stream.h"
#include "rpc/peer.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::rpc {

enum class BadUtf8 {
    read_on,    // the reader makes it U+FFFD
    end_input,  // a line that is no valid UTF-8 ends the input
};

template <class Stream>
class LineSource final : public MessageSource {
  public:
    explicit LineSource(Stream& stream, std::size_t limit = platform::kNoLineLimit,
                        BadUtf8 bad_utf8 = BadUtf8::read_on, std::size_t buffer_size = 8192)
        : reader_(stream, buffer_size), limit_(limit), bad_utf8_(bad_utf8) {}

    // Applies from the next line on; may be called from another task.
    void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

    boost::asio::awaitable<std::optional<std::string_view>> next() override {
        for (;;) {
            auto line = co_await reader_.read_line(limit_.load(std::memory_order_relaxed));
            if (!line) co_return std::nullopt;
            if (bad_utf8_ == BadUtf8::end_input && !text::utf8::is_valid(*line)) {
                co_return std::nullopt;
            }
            const std::string_view text = platform::trim_line_end(*line);
            if (text::trim_white_space(text).empty()) continue;
            co_return text;
        }
    }

  private:
    platform::LineReader<Stream> reader_;
    std::atomic<std::size_t> limit_;
    const BadUtf8 bad_utf8_;
};

}  // namespace kavrel::rpc
