#include "lib/accept_loops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "runtime/task.h"
#include "transport/accept_retry.h"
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
    error_code ec;
    const int fd = socket.release(ec);
    if (ec) return std::nullopt;
    platform::PipeSocket moved(executor);
    moved.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return moved;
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
        const asio::any_io_executor home = executors.next(executor);
        std::optional<platform::PipeSocket> socket = move_to(std::move(client->socket), home);
        if (!socket) continue;
        platform::PipeStream stream{std::move(*socket), client->peer};
        runtime::spawn_task(home, serve_pipe_connection(std::move(stream), state),
                            "pipe-connection");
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
            error_code ec;
            const asio::any_io_executor home = executors.next(executor);
            tcp::socket socket(home);
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            runtime::spawn_task(home, serve_websocket_connection(std::move(socket), state),
                                "websocket-connection");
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
