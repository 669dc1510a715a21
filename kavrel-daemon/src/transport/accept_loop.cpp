#include "transport/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "state/daemon_state.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Long enough that a loop out of descriptors does not spin, short enough that clients in the
// backlog hardly notice.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

}  // namespace

bool is_final_accept_error(const boost::system::error_code& ec) {
    // Asio's own errors (a closed listener, a cancelled wait) are errno values here too.
    if (ec.category() != boost::system::system_category()) return true;
    switch (ec.value()) {
        case EBADF:
        case ECANCELED:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
        case EFAULT:
            return true;
        default:
            return false;
    }
}

asio::awaitable<bool> pause_before_accepting_again(const DaemonState& state) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kAcceptRetryPause);
    auto woke =
        co_await (state.shutdown.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return woke.index() == 0;
}

}  // namespace kavrel::daemon
