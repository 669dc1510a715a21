#include "transport/websocket.h"

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/peer.h"
#include "runtime/task.h"
#include "text/utf8.h"
#include "transport/admission.h"
#include "transport/connection_deadline.h"
#include "transport/connection_state.h"
#include "transport/websocket_upgrade.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Follows what the client sends, ahead of the WebSocket layer. A frame above the frame limit
// (found as soon as its header is in) or a message above the message limit ends the connection
// before the layer would answer it with a close handshake of its own: the daemon starts none for
// those. A text message that is not UTF-8 is stopped at the byte that shows it, and the
// connection is failed with close 1007 once the replies to the messages before it have gone (the
// layer's own check misses a message that ends inside a character when its last frame is
// empty). The scanner also counts the messages that are whole in what went on, and which of
// them the layer can hand over without a word of its own. Client frames are always masked and
// never compressed here.
class FrameScanner {
  public:
    enum class Fault { none, too_big, not_utf8 };

    FrameScanner(std::uint64_t frame_limit, std::uint64_t message_limit)
        : frame_limit_(frame_limit), message_limit_(message_limit) {}

    // How many of the bytes may go on to the WebSocket layer: all of them, or those before the
    // first one that breaks a rule (fault() then says which; the connection is over).
    std::size_t feed(const unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n;) {
            if (payload_left_ != 0) {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n - i));
                if (checking_) {
                    for (std::size_t k = 0; k < take; ++k) {
                        const unsigned char byte = bytes[i + k] ^ mask_[(offset_ + k) & 3];
                        if (!utf8_.feed(byte)) return refuse(Fault::not_utf8, i + k);
                    }
                }
                offset_ += take;
                payload_left_ -= take;
                i += take;
                if (payload_left_ == 0 && !end_of_frame()) return refuse(Fault::not_utf8, i - 1);
                continue;
            }
            header_[have_++] = bytes[i++];
            if (have_ == 2) {
                const unsigned length7 = header_[1] & 0x7f;
                need_ = 2 +
                        (length7 == 126   ? 2
                         : length7 == 127 ? 8
                                          : 0) +
                        ((header_[1] & 0x80) != 0 ? 4 : 0);
            }
            if (have_ >= 2 && have_ == need_) {
                if (const Fault fault = begin_frame(); fault != Fault::none) {
                    return refuse(fault, i - 1);
                }
            }
        }
        return n;
    }

    Fault fault() const { return fault_; }

    // Whether the message after the first `taken` data messages is whole in what went on, and
    // every frame from the end of the one before is a well-formed data frame: the layer then
    // hands it over without reading, and without writing anything of its own.
    bool plain_message_after(std::uint64_t taken) {
        while (!irregular_.empty() && irregular_.front() < taken) irregular_.pop_front();
        return complete_ > taken && (irregular_.empty() || irregular_.front() != taken);
    }

  private:
    std::size_t refuse(Fault fault, std::size_t passed) {
        fault_ = fault;
        return passed;
    }

    // A whole header is in.
    Fault begin_frame() {
        const std::uint64_t length = payload_length();
        const unsigned length7 = header_[1] & 0x7f;
        const unsigned opcode = header_[0] & 0x0f;
        const bool masked = (header_[1] & 0x80) != 0;
        const bool reserved_bits = (header_[0] & 0x70) != 0;
        for (std::size_t k = 0; k < 4; ++k) mask_[k] = masked ? header_[need_ - 4 + k] : 0;
        have_ = 0;
        need_ = 2;
        if (length > frame_limit_) return Fault::too_big;
        payload_left_ = length;
        offset_ = 0;
        checking_ = false;
        data_ = opcode < 8;
        // What the layer would refuse, or answer itself (control frames), makes the messages
        // up to here its own to read.
        const bool canonical = length7 < 126 || (length7 == 126 ? length >= 126 : length >= 65536);
        const bool in_turn = opcode == 0 ? open_ : (opcode == 1 || opcode == 2) && !open_;
        if (!(masked && canonical && !reserved_bits && in_turn) &&
            (irregular_.empty() || irregular_.back() != complete_)) {
            irregular_.push_back(complete_);
        }
        if (data_) {  // continuation (0), text (1) or binary (2)
            if (opcode != 0) {
                message_bytes_ = 0;
                text_ = opcode == 1;
                utf8_ = {};
            }
            message_bytes_ += length;
            if (message_bytes_ > message_limit_) return Fault::too_big;
            // A frame with reserved bits set is the WebSocket layer's protocol error anyway.
            checking_ = text_ && !reserved_bits;
            final_ = (header_[0] & 0x80) != 0;
            open_ = !final_;
        }
        if (payload_left_ == 0 && !end_of_frame()) return Fault::not_utf8;
        return Fault::none;
    }

    // A frame's payload is all in. False when a text message ends inside a character.
    bool end_of_frame() {
        const bool ok = !checking_ || !final_ || utf8_.complete();
        checking_ = false;
        if (ok && data_ && final_) ++complete_;
        return ok;
    }

    std::uint64_t payload_length() const {
        const unsigned length7 = header_[1] & 0x7f;
        if (length7 < 126) return length7;
        const std::size_t bytes = length7 == 126 ? 2 : 8;
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
        return length;
    }

    std::uint64_t frame_limit_;
    std::uint64_t message_limit_;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t payload_left_ = 0;
    std::array<unsigned char, 4> mask_{};
    std::uint64_t offset_ = 0;  // into the current frame's payload
    std::uint64_t message_bytes_ = 0;
    bool data_ = false;      // the current frame is a data frame
    bool text_ = false;      // the current message is text
    bool final_ = false;     // the current data frame ends its message
    bool open_ = false;      // a data message has begun and not ended
    bool checking_ = false;  // the current frame's payload is text to check
    text::utf8::IncrementalCheck utf8_;
    std::uint64_t complete_ = 0;  // data messages whose last byte went on
    // `complete_` at each frame the layer is to read on its own, in order: the message after
    // that many is the layer's to read. Those the source has read past are dropped.
    std::deque<std::uint64_t> irregular_;
    Fault fault_ = Fault::none;
};

// The close of a connection that sent a text message that is not UTF-8 ("invalid frame payload
// data"), queued by the source when its read reaches that text, behind every reply to the
// messages before it.
constexpr std::uint16_t kCloseBadText = 1007;

// The TCP stream under the WebSocket layer. Reading, it first hands out what was read past the
// upgrade request, and watches the frames once the upgrade is done. Writing, it can gather:
// while corked, writes are copied into one buffer and complete at once, and flush() sends them
// all in one write. Its teardown after a close gives the peer `close_limit` to end its side.
class AppStream {
  public:
    using executor_type = tcp::socket::executor_type;

    AppStream(tcp::socket socket, std::string read_ahead, std::chrono::milliseconds close_limit,
              const WebSocketRules& rules)
        : socket_(std::move(socket)),
          idle_(socket_.get_executor()),
          gate_(socket_.get_executor()),
          frames_(rules.frame_limit, rules.message_limit),
          read_ahead_(std::move(read_ahead)),
          close_limit_(close_limit) {
        idle_.expires_at(asio::steady_timer::time_point::max());
        gate_.expires_at(asio::steady_timer::time_point::max());
    }

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }

    void watch_frames() { watching_ = true; }
    void start_corking() { corking_ = true; }
    std::size_t corked_bytes() const { return corked_.size(); }

    // Whether the message after the first `taken` is whole in the layer's buffer, for the layer
    // to hand over without reading or writing.
    bool plain_message_after(std::uint64_t taken) { return frames_.plain_message_after(taken); }

    // Called by the first read that reaches a text message that is not UTF-8, which then waits
    // until let_reads_fail(): true when a close 1007 is on its way behind what is queued before.
    // False (or none set): the read fails at once.
    void on_bad_text(std::function<bool()> reached) { on_bad_text_ = std::move(reached); }

    // From now on a read that reaches the refused bytes fails at once, and one waiting there
    // fails now.
    void let_reads_fail() {
        held_ = false;
        gate_.cancel();
    }

    // Fails the connection for text that is not UTF-8, once what was queued before has gone:
    // the close frame, written here past the WebSocket layer (whose read is held at that text),
    // then the teardown of a close. Reads fail from then on.
    asio::awaitable<void> close_for_bad_text();

    // Sends what was gathered. Writes that arrive meanwhile (the WebSocket layer's own close
    // and pong replies) join the buffer and go out in this same flush, never interleaved.
    asio::awaitable<error_code> flush() {
        flushing_ = true;
        error_code ec;
        while (!ec && !corked_.empty()) {
            std::string bytes = std::move(corked_);
            corked_.clear();
            auto [failed, n] = co_await asio::async_write(socket_, asio::buffer(bytes),
                                                          asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = failed;
        }
        if (ec) corked_.clear();
        flushing_ = false;
        if (!corking_) idle_.cancel();
        co_return ec;
    }

    // Stops gathering; what is still buffered goes out with the next flush().
    void end_corking() {
        corking_ = false;
        if (!flushing_) idle_.cancel();
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            ReadOp<Buffers>{this, buffers}, token, socket_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            WriteOp<Buffers>{this, buffers}, token, socket_);
    }

    // The layer's synchronous read serves the source's try_next, and only for a message that
    // plain_message_after() finds whole in its buffer, so it never comes here for bytes or to
    // answer; were it to, it fails rather than block the connection's thread.
    template <class Buffers>
    std::size_t read_some(const Buffers&, error_code& ec) {
        ec = asio::error::would_block;
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers&, error_code& ec) {
        ec = asio::error::would_block;
        return 0;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    template <class Buffers>
    struct ReadOp {
        AppStream* stream;
        Buffers buffers;
        enum class Step { start, reading, refused } step = Step::start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::start:
                    break;
                case Step::reading:
                    if (!ec && stream->watching_) n = stream->scan(buffers, n, ec);
                    // Nothing of it may go on: the read is at the refused bytes already.
                    if (ec || n != 0 || !stream->held_) {
                        self.complete(ec, n);
                        return;
                    }
                    break;
                case Step::refused:  // also when woken by let_reads_fail() or a cancellation
                    self.complete(stream->refused_, 0);
                    return;
            }
            if (stream->held_ && !stream->reached_) {
                stream->reached_ = true;
                if (!stream->on_bad_text_ || !stream->on_bad_text_()) stream->held_ = false;
            }
            if (stream->held_) {
                step = Step::refused;
                stream->gate_.async_wait(std::move(self));
                return;
            }
            if (stream->refused_) {
                step = Step::refused;
                asio::post(std::move(self));
                return;
            }
            step = Step::reading;
            if (!stream->read_ahead_.empty()) {
                const std::size_t copied =
                    asio::buffer_copy(buffers, asio::buffer(stream->read_ahead_));
                stream->read_ahead_.erase(0, copied);
                asio::post(asio::append(std::move(self), error_code{}, copied));
                return;
            }
            stream->socket_.async_read_some(buffers, std::move(self));
        }
    };

    template <class Buffers>
    struct WriteOp {
        AppStream* stream;
        Buffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                if (stream->corking_ || stream->flushing_) {
                    std::size_t copied = 0;
                    for (auto piece : beast::buffers_range_ref(buffers)) {
                        stream->corked_.append(static_cast<const char*>(piece.data()),
                                               piece.size());
                        copied += piece.size();
                    }
                    asio::post(asio::append(std::move(self), error_code{}, copied));
                    return;
                }
                stream->socket_.async_write_some(buffers, std::move(self));
                return;
            }
            self.complete(ec, n);
        }
    };

    // The WebSocket layer shuts the socket down right after its close reply "completes", so a
    // reply still in the gathering buffer must reach the socket first. Then the daemon ends its
    // side and reads until the peer ends its own, but no longer than the close limit: a client
    // that keeps its connection open after the close must not stay counted for ever.
    struct TeardownOp {
        AppStream* stream;
        bool draining = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
            tcp::socket& socket = stream->socket_;
            if (draining) {
                if (!ec) {
                    socket.async_read_some(asio::buffer(stream->drained_), std::move(self));
                    return;
                }
                stream->closing_.reset();
                error_code ignored;
                socket.close(ignored);
                self.complete(ec == asio::error::eof ? error_code{} : ec);
                return;
            }
            if (stream->corking_ || stream->flushing_) {
                stream->idle_.async_wait(std::move(self));
                return;
            }
            draining = true;
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            stream->closing_.emplace(self.get_executor(), stream->close_limit_, [&socket] {
                error_code unused;
                socket.close(unused);
            });
            socket.async_read_some(asio::buffer(stream->drained_), std::move(self));
        }
    };

    template <class Token>
    friend auto async_teardown(beast::role_type, AppStream& stream, Token&& token) {
        return asio::async_compose<Token, void(error_code)>(TeardownOp{&stream}, token,
                                                            stream.socket_);
    }

    // For the layer's synchronous read, which never fails a connection here (see read_some).
    friend void teardown(beast::role_type, AppStream& stream, error_code& ec) {
        stream.socket_.close(ec);
    }

    // How many of the n bytes read the WebSocket layer may see. When the scanner refuses some,
    // the bytes before them still go on (a request sent just before the fault is served) and
    // the next read fails; with none before, this read fails at once. A read that reaches text
    // that is not UTF-8 waits for let_reads_fail() first.
    template <class Buffers>
    std::size_t scan(const Buffers& buffers, std::size_t n, error_code& ec) {
        std::size_t passed = 0;
        for (auto piece : beast::buffers_range_ref(buffers)) {
            if (passed == n) break;
            const std::size_t take = std::min(n - passed, piece.size());
            const std::size_t fed =
                frames_.feed(static_cast<const unsigned char*>(piece.data()), take);
            passed += fed;
            if (fed < take) {
                if (frames_.fault() == FrameScanner::Fault::not_utf8) {
                    // Held at the refused bytes, which the layer never sees, until what the
                    // connection owes from before has gone and its close 1007 with it.
                    refused_ = websocket::error::bad_frame_payload;
                    held_ = true;
                } else {
                    refused_ = websocket::error::message_too_big;
                    if (passed == 0) ec = refused_;
                }
                break;
            }
        }
        return passed;
    }

    tcp::socket socket_;
    // Never expires; waiting on it parks a teardown until the gathering has ended.
    asio::steady_timer idle_;
    // Never expires; a read held at refused text waits on it.
    asio::steady_timer gate_;
    FrameScanner frames_;
    std::string read_ahead_;  // read past the upgrade request: the start of the frames
    error_code refused_;      // set once the scanner refused what the client sent
    std::chrono::milliseconds close_limit_;
    std::optional<ConnectionDeadline> closing_;  // while the teardown waits for the peer
    std::array<char, 4096> drained_{};
    std::function<bool()> on_bad_text_;
    bool held_ = false;     // reads stop at text that is not UTF-8 until let_reads_fail()
    bool reached_ = false;  // a read came to it
    bool watching_ = false;
    bool corking_ = false;
    bool flushing_ = false;
    std::string corked_;
};

asio::awaitable<void> AppStream::close_for_bad_text() {
    // A final close frame, unmasked, whose payload is the code alone.
    static constexpr unsigned char kClose[] = {0x88, 0x02, kCloseBadText >> 8,
                                               kCloseBadText & 0xff};
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kClose),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) {
        (void)co_await async_teardown(beast::role_type::server, *this,
                                      asio::as_tuple(asio::use_awaitable));
    }
    let_reads_fail();
}

using AppWebSocket = websocket::stream<AppStream>;

std::optional<std::string_view> first_header(const http::request<http::string_body>& request,
                                             http::field field) {
    auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// What the WebSocket handshake itself requires, checked before the daemon's own rules: a
// request that is no WebSocket upgrade is dropped without an answer.
bool is_websocket_upgrade(const http::request<http::string_body>& request) {
    if (!websocket::is_upgrade(request)) return false;
    auto version = first_header(request, http::field::sec_websocket_version);
    auto key = first_header(request, http::field::sec_websocket_key);
    return version && *version == "13" && key && !key->empty();
}

asio::awaitable<error_code> write_message(AppWebSocket& ws, std::string_view message) {
    ws.text(true);
    auto [ec, n] =
        co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

// A read held at refused text never waits for a writer that has gone.
struct ReadsFailAtEnd {
    AppStream& stream;
    ~ReadsFailAtEnd() { stream.let_reads_fail(); }
};

asio::awaitable<void> run_websocket_writer(OutgoingQueue::Receiver queue,
                                           std::shared_ptr<AppWebSocket> ws) {
    constexpr std::size_t kFlushBytes = 256 * 1024;
    using Kind = runtime::OutgoingItem::Kind;
    std::vector<runtime::OutgoingItem> batch;
    AppStream& stream = ws->next_layer();
    const ReadsFailAtEnd reads_fail_at_end{stream};
    while (co_await queue.recv_all(batch)) {
        // Several messages waiting: gather their frames and send them in one write.
        const bool gather = batch.size() > 1 || batch.front().kind() == Kind::lines;
        if (gather) stream.start_corking();
        error_code failed;
        const runtime::OutgoingItem* close = nullptr;
        for (const runtime::OutgoingItem& item : batch) {
            if (item.kind() == Kind::close) {
                close = &item;
                break;
            }
            if (item.kind() == Kind::message) {
                failed = co_await write_message(*ws, item.text());
            } else {
                // A session's batch of events, as the pipe sends it: a message per line.
                for (std::size_t i = 0; i < item.line_count() && !failed; ++i) {
                    failed = co_await write_message(*ws, item.line(i));
                }
            }
            if (failed) break;
            if (gather && stream.corked_bytes() >= kFlushBytes) {
                if ((failed = co_await stream.flush())) break;
            }
        }
        if (gather) {
            // Flushed even after a failed message: a close reply may be waiting in the buffer.
            stream.end_corking();
            const error_code flushed = co_await stream.flush();
            if (!failed) failed = flushed;
        }
        if (close && !failed) {
            if (close->close_code() == kCloseBadText) {
                co_await stream.close_for_bad_text();
            } else {
                // The close reads for the client's answer, which must not stop at refused text.
                stream.let_reads_fail();
                (void)co_await ws->async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(close->close_code()),
                                            close->close_reason()),
                    asio::as_tuple(asio::use_awaitable));
            }
        }
        batch.clear();
        if (failed || close) {
            queue.close();
            co_return;
        }
    }
}

// The peer's messages: the text messages of the WebSocket (binary ones are passed over). The
// input ends with a close message, a read error, the end of the stream or a limit. A message
// that is whole in what was read is at hand without a wait, so that the replies to the messages
// of one read go out together.
class WebSocketSource final : public rpc::MessageSource {
  public:
    WebSocketSource(AppWebSocket& ws, OutgoingSender outgoing)
        : ws_(ws), outgoing_(std::move(outgoing)) {
        ws_.next_layer().on_bad_text(
            [this] { return outgoing_.push(runtime::OutgoingItem::close(kCloseBadText)); });
    }
    WebSocketSource(const WebSocketSource&) = delete;
    WebSocketSource& operator=(const WebSocketSource&) = delete;
    ~WebSocketSource() override { ws_.next_layer().on_bad_text({}); }

    asio::awaitable<std::optional<std::string_view>> next() override {
        for (;;) {
            message_.consume(message_.size());
            auto [ec, n] = co_await ws_.async_read(message_, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return std::nullopt;
            ++taken_;
            if (!ws_.got_text()) continue;
            co_return text();
        }
    }

    std::optional<std::string_view> try_next() override {
        // Not while the writer's close reads for the client's answer.
        while (ws_.is_open() && ws_.next_layer().plain_message_after(taken_)) {
            message_.consume(message_.size());
            error_code ec;
            ws_.read(message_, ec);
            if (ec) return std::nullopt;
            ++taken_;
            if (ws_.got_text()) return text();
        }
        return std::nullopt;
    }

  private:
    std::string_view text() const {
        const auto data = message_.cdata();
        return std::string_view(static_cast<const char*>(data.data()), data.size());
    }

    AppWebSocket& ws_;
    OutgoingSender outgoing_;  // for the close at text that is not UTF-8
    beast::flat_buffer message_;
    std::uint64_t taken_ = 0;  // data messages read, text or binary
};

}  // namespace

asio::awaitable<void> refuse_upgrade(tcp::socket& socket, unsigned version, std::uint16_t status,
                                     std::string_view body) {
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::connection, "close");
    response.body() = std::string(body);
    response.prepare_payload();
    (void)co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_websocket(tcp::socket socket, DaemonState& state,
                                      const WebSocketRules& rules, const UpgradeJudge& judge,
                                      const WebSocketBody& body) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    // Each write carries all that is ready (the writer gathers the queue), so nothing is to gain
    // from Nagle's wait for the last segment's acknowledgement, which the client's delayed
    // acknowledgement holds back some 40 ms: a reply written while another is unacknowledged
    // would wait that long.
    {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }

    // The whole upgrade, from the first byte of the request to the end of the response, has
    // the handshake limit; past it the socket closes and the step under way fails.
    tcp::socket* upgrading = &socket;  // the socket, wherever it is held by now
    ConnectionDeadline deadline(strand, state.handshake_limit, [&upgrading] {
        error_code ignored;
        upgrading->close(ignored);
    });
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    {
        auto [ec, n] =
            co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
    }
    if (!is_websocket_upgrade(request)) co_return;
    const UpgradeRequestView view{
        std::string_view(request.target().data(), request.target().size()),
        UpgradeHeaders{first_header(request, http::field::host),
                       first_header(request, http::field::origin),
                       first_header(request, http::field::authorization)}};
    if (std::optional<UpgradeRefusal> refusal = judge(view)) {
        co_await refuse_upgrade(socket, request.version(), refusal->status, refusal->body);
        co_return;
    }

    // The WebSocket layer insists on a Host header, which the daemon's rules let clients omit.
    if (!view.headers.host) request.set(http::field::host, "127.0.0.1");
    // A client may send its first frames in the same write as the request: what the HTTP read
    // took past the request's end belongs to the frame stream.
    const auto ahead = buffer.cdata();
    std::string read_ahead(static_cast<const char*>(ahead.data()), ahead.size());
    auto ws = std::make_shared<AppWebSocket>(std::move(socket), std::move(read_ahead),
                                             state.handshake_limit, rules);
    upgrading = &ws->next_layer().next_layer();
    ws->read_message_max(rules.message_limit);
    ws->auto_fragment(false);
    {
        auto [ec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (ec || deadline.expired()) co_return;
    }
    deadline.disarm();
    ws->next_layer().watch_frames();

    const AttachedClient attached(state);
    std::pair<OutgoingSender, OutgoingQueue::Receiver> queue = OutgoingQueue::make();
    runtime::TaskHandle<void> writer =
        runtime::spawn_task(strand, run_websocket_writer(std::move(queue.second), ws), "ws-writer");
    {
        WebSocketSource source(*ws, queue.first);
        const std::weak_ptr<AppWebSocket> weak = ws;
        WebSocketConnection connection{source, std::move(queue.first), [strand, weak] {
                                           asio::post(strand, [weak] {
                                               auto open = weak.lock();
                                               if (!open) return;
                                               error_code ignored;
                                               open->next_layer().next_layer().close(ignored);
                                           });
                                       }};
        co_await body(connection);
    }
    (void)co_await writer.join();
}

asio::awaitable<void> serve_websocket_connection(tcp::socket socket,
                                                 std::shared_ptr<DaemonState> state) {
    static const WebSocketRules kAppRules;
    const std::string token = state->daemon_token;
    const UpgradeJudge judge = [&token](const UpgradeRequestView& request) {
        return check_app_websocket_upgrade(request.headers, token);
    };
    const WebSocketBody body = [&state](WebSocketConnection& connection) -> asio::awaitable<void> {
        co_await serve_app_connection(connection.source, state, std::move(connection.outgoing),
                                      true);
    };
    co_await serve_websocket(std::move(socket), *state, kAppRules, judge, body);
}

}  // namespace kavrel::daemon
