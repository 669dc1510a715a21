#include <fcntl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "platform/process_async.h"

namespace kavrel::platform {

namespace asio = boost::asio;

asio::awaitable<Result<ExitStatus, ProcessError>> wait_for_exit(Child& child) {
    auto done = child.try_wait();
    if (!done) co_return fail(done.error());
    if (*done) co_return **done;
    // A copy of the pidfd: the descriptor object closes what it holds, and the child's own one
    // is closed when it is reaped.
    const int copy = ::fcntl(child.exit_descriptor(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        const int err = errno;
        done = child.try_wait();  // reaped by another thread since the first look
        if (done && *done) co_return **done;
        co_return fail(
            ProcessError{ProcessFailure::io, std::error_code(err, std::system_category())});
    }
    asio::posix::stream_descriptor exit_fd(co_await asio::this_coro::executor, copy);
    while (true) {
        co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        done = child.try_wait();
        if (!done) co_return fail(done.error());
        if (*done) co_return **done;
    }
}

}  // namespace kavrel::platform
