// Deleting a session on its worker: the request, given a time limit.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/acp/acp_worker.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kWorkerDeleteLimit{3};

}  // namespace

asio::awaitable<void> AcpWorker::delete_session() {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    asio::steady_timer limit(co_await asio::this_coro::executor, kWorkerDeleteLimit);
    // Whichever ends first cancels the other: a worker that does not answer costs 3 s at most.
    (void)co_await (worker->request_delete() || limit.async_wait(asio::use_awaitable));
}

}  // namespace kavrel::daemon
