/*
 * Opens the listening socket with a raw call, then hands it to an Asio acceptor that owns it from
 * there on. Accepted clients take the same path: an owned descriptor comes in and is assigned to a
 * tcp::socket. In both cases ownership moves only once assign succeeds, so a failure before that
 * leaves closing to the previous holder.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/loopback_listener.h"
#include "platform/socket_accept.h"

namespace kavrel::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

Result<LoopbackListener, error_code> LoopbackListener::create(const asio::any_io_executor& executor,
                                                              std::uint16_t port) {
    // Opened by hand so the descriptor is close-on-exec from its first moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(error_code(errno, boost::system::system_category()));
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(ec);
    }
    // Has to precede bind to count: it lets a restarted program take its port again while old
    // connections linger in TIME_WAIT. Each later step runs only if `ec` is still clear, so the
    // first failure is the one returned.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (ec) return fail(ec);
    return LoopbackListener(std::move(acceptor));
}

Result<std::uint16_t, error_code> LoopbackListener::port() const {
    error_code ec;
    // Asked of the socket, since with port 0 the system picks the number at bind.
    const tcp::endpoint local = acceptor_.local_endpoint(ec);
    if (ec) return fail(ec);
    return local.port();
}

asio::awaitable<Result<tcp::socket, error_code>> LoopbackListener::accept(
    asio::any_io_executor executor) {
    auto client = co_await accept_descriptor(acceptor_);
    if (!client) co_return fail(client.error());
    tcp::socket socket(executor);
    error_code ec;
    socket.assign(tcp::v4(), client->get(), ec);
    if (ec) co_return fail(ec);  // the descriptor closes with `client`
    client->release();
    co_return std::move(socket);
}

void LoopbackListener::close() {
    error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace kavrel::platform
