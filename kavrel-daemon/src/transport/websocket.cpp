#include "transport/websocket.h"

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/peer.h"
#include "runtime/task.h"
#include "transport/admission.h"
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

// Follows the frame headers of what the client sends, so that a frame above the frame limit
// ends the connection as soon as its header arrives (the WebSocket layer bounds only whole
// messages). Client frames are always masked and never compressed here.
class FrameScanner {
  public:
    explicit FrameScanner(std::uint64_t limit) : limit_(limit) {}

    // False once a frame announced more payload than the limit.
    bool feed(const unsigned char* bytes, std::size_t n) {
        while (n != 0) {
            if (payload_left_ != 0) {
                const std::size_t skip =
                    static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
                payload_left_ -= skip;
                bytes += skip;
                n -= skip;
                continue;
            }
            header_[have_++] = *bytes++;
            --n;
            if (have_ == 2) {
                const unsigned length7 = header_[1] & 0x7f;
                need_ = 2 +
                        (length7 == 126   ? 2
                         : length7 == 127 ? 8
                                          : 0) +
                        ((header_[1] & 0x80) != 0 ? 4 : 0);
            }
            if (have_ >= 2 && have_ == need_) {
                const std::uint64_t length = payload_length();
                if (length > limit_) return false;
                payload_left_ = length;
                have_ = 0;
                need_ = 2;
            }
        }
        return true;
    }

  private:
    std::uint64_t payload_length() const {
        const unsigned length7 = header_[1] & 0x7f;
        if (length7 < 126) return length7;
        const std::size_t bytes = length7 == 126 ? 2 : 8;
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
        return length;
    }

    std::uint64_t limit_;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t payload_left_ = 0;
};

// The TCP stream under the WebSocket layer. Reading, it watches frame sizes once the upgrade
// is done. Writing, it can gather: while corked, writes are copied into one buffer and
// complete at once, and flush() sends them all in one write.
class AppStream {
  public:
    using executor_type = tcp::socket::executor_type;

    explicit AppStream(tcp::socket socket)
        : socket_(std::move(socket)), idle_(socket_.get_executor()), frames_(kWebSocketFrameLimit) {
        idle_.expires_at(asio::steady_timer::time_point::max());
    }

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }

    void watch_frames() { watching_ = true; }
    void start_corking() { corking_ = true; }
    std::size_t corked_bytes() const { return corked_.size(); }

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

  private:
    template <class Buffers>
    struct ReadOp {
        AppStream* stream;
        Buffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                stream->socket_.async_read_some(buffers, std::move(self));
                return;
            }
            if (!ec && stream->watching_ && !stream->scan(buffers, n)) {
                ec = websocket::error::message_too_big;
            }
            self.complete(ec, n);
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
    // reply still in the gathering buffer must reach the socket first.
    struct TeardownOp {
        AppStream* stream;
        beast::role_type role;
        bool tearing = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (tearing) {
                self.complete(ec);
                return;
            }
            if (stream->corking_ || stream->flushing_) {
                stream->idle_.async_wait(std::move(self));
                return;
            }
            tearing = true;
            websocket::async_teardown(role, stream->socket_, std::move(self));
        }
    };

    template <class Handler>
    friend void async_teardown(beast::role_type role, AppStream& stream, Handler&& handler) {
        asio::async_compose<Handler, void(error_code)>(TeardownOp{&stream, role}, handler,
                                                       stream.socket_);
    }

    template <class Buffers>
    bool scan(const Buffers& buffers, std::size_t n) {
        for (auto piece : beast::buffers_range_ref(buffers)) {
            if (n == 0) break;
            const std::size_t take = std::min(n, piece.size());
            if (!frames_.feed(static_cast<const unsigned char*>(piece.data()), take)) return false;
            n -= take;
        }
        return true;
    }

    tcp::socket socket_;
    // Never expires; waiting on it parks a teardown until the gathering has ended.
    asio::steady_timer idle_;
    FrameScanner frames_;
    bool watching_ = false;
    bool corking_ = false;
    bool flushing_ = false;
    std::string corked_;
};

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

asio::awaitable<void> run_websocket_writer(OutgoingQueue::Receiver queue,
                                           std::shared_ptr<AppWebSocket> ws) {
    constexpr std::size_t kFlushBytes = 256 * 1024;
    std::vector<runtime::SharedText> batch;
    AppStream& stream = ws->next_layer();
    while (co_await queue.recv_all(batch)) {
        // Several messages waiting: gather their frames and send them in one write.
        const bool gather = batch.size() > 1;
        if (gather) stream.start_corking();
        error_code failed;
        for (const runtime::SharedText& text : batch) {
            ws->text(true);
            auto [ec, n] = co_await ws->async_write(asio::buffer(text.view()),
                                                    asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) {
                failed = ec;
                break;
            }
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
        batch.clear();
        if (failed) {
            queue.close();
            co_return;
        }
    }
}

// The peer's messages: the text messages of the WebSocket (binary ones are passed over). The
// input ends with a close message, a read error, the end of the stream or a limit.
class WebSocketSource final : public rpc::MessageSource {
  public:
    explicit WebSocketSource(AppWebSocket& ws) : ws_(ws) {}

    asio::awaitable<std::optional<std::string_view>> next() override {
        for (;;) {
            message_.consume(message_.size());
            auto [ec, n] = co_await ws_.async_read(message_, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return std::nullopt;
            if (!ws_.got_text()) continue;
            const auto data = message_.cdata();
            co_return std::string_view(static_cast<const char*>(data.data()), data.size());
        }
    }

  private:
    AppWebSocket& ws_;
    beast::flat_buffer message_;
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

asio::awaitable<void> serve_websocket_connection(tcp::socket socket,
                                                 std::shared_ptr<DaemonState> state) {
    const std::string token = state->daemon_token;
    const asio::any_io_executor strand = co_await asio::this_coro::executor;

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    {
        auto [ec, n] =
            co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
    }
    if (!is_websocket_upgrade(request)) co_return;
    const UpgradeHeaders headers{first_header(request, http::field::host),
                                 first_header(request, http::field::origin),
                                 first_header(request, http::field::authorization)};
    if (std::optional<UpgradeRefusal> refusal = check_app_websocket_upgrade(headers, token)) {
        co_await refuse_upgrade(socket, request.version(), refusal->status, refusal->body);
        co_return;
    }

    // The WebSocket layer insists on a Host header, which the daemon's rules let clients omit.
    if (!headers.host) request.set(http::field::host, "127.0.0.1");
    auto ws = std::make_shared<AppWebSocket>(std::move(socket));
    ws->read_message_max(kWebSocketMessageLimit);
    ws->auto_fragment(false);
    {
        auto [ec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
    ws->next_layer().watch_frames();

    state->attached_clients.fetch_add(1);
    std::pair<OutgoingSender, OutgoingQueue::Receiver> queue = OutgoingQueue::make();
    runtime::TaskHandle<void> writer =
        runtime::spawn_task(strand, run_websocket_writer(std::move(queue.second), ws), "ws-writer");
    {
        WebSocketSource source(*ws);
        co_await serve_app_connection(source, state, std::move(queue.first), true);
    }
    (void)co_await writer.join();
    state->attached_clients.fetch_sub(1);
}

}  // namespace kavrel::daemon
