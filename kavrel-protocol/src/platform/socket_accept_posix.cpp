/*
 * Takes a connection by trying accept4 first and waiting for readability only when none is queued,
 * then trying again, since readiness is no promise that a connection is still there. The loop ends
 * with a descriptor or an error. The instantiations at the end match the header's extern
 * declarations, so another protocol needs a line in both places.
 */
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/socket_accept.h"

namespace kavrel::platform {

namespace asio = boost::asio;
using boost::system::error_code;

template <typename Protocol>
asio::awaitable<Result<Descriptor, error_code>> accept_descriptor(
    asio::basic_socket_acceptor<Protocol>& acceptor) {
    for (;;) {
        if (!acceptor.is_open()) co_return fail(make_error_code(asio::error::bad_descriptor));
        // accept4 rather than the acceptor's own accept, which sets close-on-exec afterwards.
        const int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) co_return Descriptor(fd);
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        // Reaching the wait below needs a listening socket in non-blocking mode, which is not set
        // here: on a blocking one, accept4 itself holds the thread.
        if (err != EAGAIN && err != EWOULDBLOCK) {
            co_return fail(error_code(err, boost::system::system_category()));
        }
        auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ec);
    }
}

template asio::awaitable<Result<Descriptor, error_code>> accept_descriptor(
    asio::basic_socket_acceptor<asio::ip::tcp>&);
template asio::awaitable<Result<Descriptor, error_code>> accept_descriptor(
    asio::basic_socket_acceptor<asio::local::stream_protocol>&);

}  // namespace kavrel::platform
