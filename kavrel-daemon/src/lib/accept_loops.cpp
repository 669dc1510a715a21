#include "lib/accept_loops.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/task.h"
#include "transport/accept_pause.h"
#include "transport/connection.h"
#include "transport/websocket.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

error_code last_error() {
    return error_code(errno, boost::system::system_category());
}

// The accepted socket on the runtime its connection runs on; nothing when it cannot be moved
// (the connection is then dropped, as a failed accept would be).
std::optional<platform::PipeSocket> move_to(platform::PipeSocket socket,
                                            const asio::any_io_executor& executor) {
    if (socket.get_executor() == executor) return socket;
    // Made before the descriptor leaves `socket`, so that a throw leaves it closed by its owner.
    platform::PipeSocket moved(executor);
    error_code ec;
    const int fd = socket.release(ec);
    if (ec) return std::nullopt;
    moved.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return moved;
}

void log_failed_start(const char* kind, const std::exception& e) {
    spdlog::warn("could not start a {} connection: {}", kind, e.what());
}

// Whatever goes wrong in starting one client's connection ends that client alone, never the
// accept loop.
void start_pipe_connection(platform::PipeStream client, const asio::any_io_executor& home,
                           const std::shared_ptr<DaemonState>& state) noexcept {
    try {
        std::optional<platform::PipeSocket> socket = move_to(std::move(client.socket), home);
        if (!socket) return;
        platform::PipeStream stream{std::move(*socket), client.peer};
        runtime::spawn_task(home, serve_pipe_connection(std::move(stream), state),
                            "pipe-connection");
    } catch (const std::exception& e) {
        log_failed_start("pipe", e);
    }
}

// The same for an accepted TCP descriptor, which is closed when its connection cannot start.
void start_websocket_connection(int fd, const asio::any_io_executor& home,
                                const std::shared_ptr<DaemonState>& state) noexcept {
    bool owned = false;  // by the socket, which then closes it
    try {
        tcp::socket socket(home);
        error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        owned = true;
        runtime::spawn_task(home, serve_websocket_connection(std::move(socket), state),
                            "websocket-connection");
    } catch (const std::exception& e) {
        if (!owned) ::close(fd);
        log_failed_start("WebSocket", e);
    }
}

}  // namespace

asio::any_io_executor ConnectionExecutors::next(const asio::any_io_executor& fallback) {
    if (executors_.empty()) return fallback;
    const asio::any_io_executor& chosen = executors_[next_];
    next_ = (next_ + 1) % executors_.size();
    return chosen;
}

Result<tcp::acceptor, error_code> bind_loopback_listener(const asio::any_io_executor& executor,
                                                         std::uint16_t port) {
    // Opened by hand so the descriptor is close-on-exec from its first moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(last_error());
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (ec) return fail(ec);
    return acceptor;
}

asio::awaitable<void> run_pipe_accept_loop(platform::PipeListener listener,
                                           std::shared_ptr<DaemonState> state,
                                           ConnectionExecutors executors) {
    const asio::any_io_executor executor = state->executor;
    while (!state->shutdown.is_set()) {
        auto woke = co_await (state->shutdown.wait() || listener.accept());
        if (woke.index() == 0) break;
        auto client = std::move(std::get<1>(woke));
        if (!client) {
            if (is_final_accept_error(client.error())) break;
            if (co_await pause_before_accepting_again(*state)) break;
            continue;
        }
        start_pipe_connection(std::move(*client), executors.next(executor), state);
    }
    listener.close();
}

asio::awaitable<void> run_tcp_accept_loop(tcp::acceptor acceptor,
                                          std::shared_ptr<DaemonState> state,
                                          ConnectionExecutors executors) {
    const asio::any_io_executor executor = state->executor;
    while (!state->shutdown.is_set()) {
        // accept4 rather than the acceptor's own accept: close-on-exec from the first moment.
        const int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            start_websocket_connection(fd, executors.next(executor), state);
            continue;
        }
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (is_final_accept_error(error_code(err, boost::system::system_category()))) break;
            if (co_await pause_before_accepting_again(*state)) break;
            continue;
        }
        auto woke = co_await (
            state->shutdown.wait() ||
            acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 0) break;
        if (const error_code waited = std::get<0>(std::get<1>(woke))) {
            if (is_final_accept_error(waited)) break;
            if (co_await pause_before_accepting_again(*state)) break;
        }
    }
    error_code ignored;
    acceptor.close(ignored);
}

}  // namespace kavrel::daemon
