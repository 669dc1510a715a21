/*
 * Opens both ends of the daemon's pipe with raw socket calls and hands the finished descriptors to
 * Asio. Server and client start alike: the endpoint text becomes a kernel address, then a
 * non-blocking socket is bound or connected to it. A connected descriptor has its peer's
 * credentials read before it is wrapped as a PipeStream. The listener compares the user itself and
 * drops strangers, while a client gets the credentials back unchecked and has to pass them to
 * verify_pipe_server.
 */
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "platform/local_pipe.h"
#include "platform/socket_accept.h"

namespace kavrel::platform {
namespace {

using boost::system::error_code;
using stream_protocol = asio::local::stream_protocol;

// Reads errno, so it has to run before any call that may change it; the failure paths below take
// the code first and close the descriptor after.
error_code last_error() {
    return error_code(errno, boost::system::system_category());
}

error_code invalid_endpoint() {
    return make_error_code(boost::system::errc::invalid_argument);
}

// The abstract address of "@name": a leading NUL, then the name, no terminator (the kernel
// takes the length as part of the name).
struct Address {
    sockaddr_un addr{};
    socklen_t length = 0;
};

// Accepts names of 1 to sizeof(sun_path) - 1 bytes, as the leading NUL takes one. The size is
// tested first, so front() is not reached on empty text.
Result<Address, error_code> abstract_address(std::string_view endpoint) {
    if (endpoint.size() < 2 || endpoint.front() != '@') return fail(invalid_endpoint());
    const std::string_view name = endpoint.substr(1);
    Address a;
    if (name.size() + 1 > sizeof(a.addr.sun_path)) return fail(invalid_endpoint());
    a.addr.sun_family = AF_UNIX;
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // For "@ab" this is the offset of sun_path plus 3. With sizeof(addr) instead, the trailing
    // zero bytes would count as part of the name, and a peer using the exact length would not find
    // it.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// A failed query returns the defaults, which fail closed: accept() refuses pid 0, and
// verify_pipe_server finds uid 4294967295 unequal to ours.
PeerCredentials credentials_of(int fd) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return {};
    }
    return {static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

// Takes ownership of `fd`; closes it when the socket cannot be made.
Result<PipeStream, error_code> wrap(const asio::any_io_executor& executor, int fd,
                                    const PeerCredentials& peer) {
    PipeSocket socket(executor);
    error_code ec;
    socket.assign(stream_protocol(), fd, ec);
    // A failed assign leaves the descriptor with us; after a successful one the socket closes it.
    if (ec) {
        ::close(fd);
        return fail(ec);
    }
    return PipeStream{std::move(socket), peer};
}

// The flags are set in the call itself, so a fork and exec on another thread cannot inherit the
// descriptor in between.
int new_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace

std::uint32_t current_user_id() {
    return static_cast<std::uint32_t>(::geteuid());
}

Result<PipeListener, error_code> PipeListener::create(const asio::any_io_executor& executor,
                                                      std::string_view endpoint, int backlog) {
    auto address = abstract_address(endpoint);
    if (!address) return fail(address.error());
    const int fd = new_socket();
    if (fd < 0) return fail(last_error());
    // No unlink comes before the bind: an abstract name vanishes with its last descriptor, so no
    // stale one can block a restart.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0 ||
        ::listen(fd, backlog) != 0) {
        const error_code ec = last_error();
        ::close(fd);
        return fail(ec);
    }
    stream_protocol::acceptor acceptor(executor);
    error_code ec;
    acceptor.assign(stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(ec);
    }
    return PipeListener(std::move(acceptor), std::string(endpoint));
}

asio::awaitable<Result<PipeStream, error_code>> PipeListener::accept() {
    return accept(acceptor_.get_executor());
}

asio::awaitable<Result<PipeStream, error_code>> PipeListener::accept(
    asio::any_io_executor executor) {
    // A refused client does not end the call; the loop waits for the next one, and only a failed
    // accept is reported.
    for (;;) {
        auto client = co_await accept_descriptor(acceptor_);
        if (!client) co_return fail(client.error());
        const PeerCredentials peer = credentials_of(client->get());
        if (peer.pid == 0 || peer.uid != current_user_id()) {
            ++refused_;
            continue;  // closed as `client` goes
        }
        // release() gives up the handle's ownership, so the descriptor is not closed a second time
        // when `client` goes.
        co_return wrap(executor, client->release(), peer);
    }
}

void PipeListener::close() {
    error_code ignored;
    acceptor_.close(ignored);
}

bool is_pipe_busy(const error_code& error) {
    return error == boost::system::errc::resource_unavailable_try_again ||
           error == boost::system::errc::operation_would_block;
}

Result<PipeStream, error_code> connect_pipe(const asio::any_io_executor& executor,
                                            std::string_view endpoint) {
    auto address = abstract_address(endpoint);
    if (!address) return fail(address.error());
    const int fd = new_socket();
    if (fd < 0) return fail(last_error());
    // A non-blocking connect of a Unix socket completes at once or fails; EAGAIN means the
    // backlog is full (a blocking one would wait instead, which is why the socket is
    // non-blocking from the start).
    int rc;
    // A signal can interrupt the connect before it is made, so EINTR repeats it on the same
    // socket.
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const error_code ec = last_error();
        ::close(fd);
        return fail(ec);
    }
    return wrap(executor, fd, credentials_of(fd));
}

asio::awaitable<Result<PipeStream, PipeOpenFailure>> open_pipe(std::string_view endpoint,
                                                               std::chrono::milliseconds pause,
                                                               int retries) {
    // The caller's text may not outlive the first suspension.
    const std::string name(endpoint);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (int attempt = 1;; ++attempt) {
        auto stream = connect_pipe(executor, name);
        if (stream) co_return std::move(*stream);
        // With 60 retries, attempts 1 to 60 each pause when busy (900 ms in all at 15 ms) and a
        // busy attempt 61 fails with attempts = 61. With 0 retries the first busy answer is final.
        if (!is_pipe_busy(stream.error()) || attempt > retries) {
            co_return fail(PipeOpenFailure{stream.error(), attempt});
        }
        timer.expires_after(pause);
        // Cancelling this wait throws a system_error out of the coroutine instead of returning a
        // PipeOpenFailure.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

Result<PipeStream, PipeOpenFailure> open_pipe_blocking(const asio::any_io_executor& executor,
                                                       std::string_view endpoint,
                                                       std::chrono::milliseconds pause,
                                                       int retries) {
    // Counts attempts as open_pipe does. The endpoint needs no copy, since the caller's text
    // outlives a plain call.
    for (int attempt = 1;; ++attempt) {
        auto stream = connect_pipe(executor, endpoint);
        if (stream) return std::move(*stream);
        if (!is_pipe_busy(stream.error()) || attempt > retries) {
            return fail(PipeOpenFailure{stream.error(), attempt});
        }
        std::this_thread::sleep_for(pause);
    }
}

Result<void> verify_pipe_server(const PeerCredentials& server,
                                std::optional<std::uint32_t> expected_pid) {
    // The pid is compared first, so its text is the one reported when both differ. Without an
    // expected pid only the user decides.
    if (expected_pid && server.pid != *expected_pid) {
        return fail(fmt::format("named pipe server pid {} does not match discovery pid {}",
                                server.pid, *expected_pid));
    }
    if (server.uid != current_user_id()) {
        return fail(fmt::format("named pipe server uid {} does not match our uid {}", server.uid,
                                current_user_id()));
    }
    return {};
}

}  // namespace kavrel::platform
