#pragma once

// A peer's messages as the lines of a byte stream (a pipe, a worker's standard output):
//
//   rpc::LineSource<platform::PipeSocket> source(socket, {.limit = 64 << 10});
//   co_await peer->run(source, handler);
//   source.set_limit(16 << 20);          // from the handler, once the client may send more
//
// A carriage return before the line feed is dropped. The input ends with the stream, at a read
// error and at a line longer than the limit.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/line_stream.h"
#include "rpc/peer.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::rpc {

// How lines become messages, beyond the cut at each line feed.
struct LineRules {
    std::size_t limit = platform::kNoLineLimit;  // a longer line ends the input
    bool end_at_bad_utf8 = false;                // a line that is no valid UTF-8 ends the input
    // Unicode White_Space around a message is dropped (else the JSON reader sees it, and
    // positions in its errors count from the line's start).
    bool trim_white_space = false;
    // Lines of white space only are passed over here (else they reach the peer, which passes
    // them over in Incoming::messages).
    bool skip_blank = true;
    std::size_t buffer_size = 8192;
    // See LineReader::set_await_when_drained: for a source on a runtime of one thread.
    bool await_when_drained = false;
};

template <class Stream>
class LineSource final : public MessageSource {
  public:
    explicit LineSource(Stream& stream, LineRules rules = {})
        : reader_(stream, rules.buffer_size), limit_(rules.limit), rules_(rules) {
        reader_.set_await_when_drained(rules.await_when_drained);
    }

    // Applies from the next line on; may be called from another task.
    void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

    boost::asio::awaitable<std::optional<std::string_view>> next() override {
        while (!ended_) {
            auto line = co_await reader_.read_line(limit_.load(std::memory_order_relaxed));
            if (!line) break;
            if (std::optional<std::string_view> message = judge(*line)) co_return message;
        }
        co_return std::nullopt;
    }

    std::optional<std::string_view> try_next() override {
        while (!ended_) {
            auto line = reader_.try_read_line(limit_.load(std::memory_order_relaxed));
            if (!line) break;
            if (std::optional<std::string_view> message = judge(*line)) return message;
        }
        return std::nullopt;
    }

  private:
    // The message a line holds; nothing for a line passed over, or one that ends the input.
    std::optional<std::string_view> judge(std::string_view line) {
        if (rules_.end_at_bad_utf8 && !text::utf8::is_valid(line)) {
            ended_ = true;
            return std::nullopt;
        }
        const std::string_view text = platform::trim_line_end(line);
        if (!rules_.skip_blank && !rules_.trim_white_space) return text;
        const std::string_view trimmed = text::trim_white_space(text);
        if (rules_.skip_blank && trimmed.empty()) return std::nullopt;
        return rules_.trim_white_space ? trimmed : text;
    }

    platform::LineReader<Stream> reader_;
    std::atomic<std::size_t> limit_;
    const LineRules rules_;
    bool ended_ = false;  // a line ended the input
};

}  // namespace kavrel::rpc
