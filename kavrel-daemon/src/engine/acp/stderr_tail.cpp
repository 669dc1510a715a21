/*
 * Keeps a worker's most recent error lines in a bounded queue and folds them into the text of an
 * error. The queue's lock lets one coroutine push lines while another asks for them.
 */
#include "engine/acp/stderr_tail.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace kavrel::daemon {

namespace asio = boost::asio;

asio::awaitable<void> StderrTail::push(std::string line) {
    auto lines = co_await lines_.lock();
    while (lines->size() >= kCapacity) lines->pop_front();
    lines->push_back(std::move(line));
}

asio::awaitable<std::vector<std::string>> StderrTail::lines() {
    auto lines = co_await lines_.lock();
    // The copy is made under the lock, so the caller can read it without holding anything.
    co_return std::vector<std::string>(lines->begin(), lines->end());
}

asio::awaitable<AcpError> with_stderr_tail(AcpError error, std::string context,
                                           std::shared_ptr<StderrTail> tail) {
    // The worker's last words may still be in the pipe when its output ends.
    asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::milliseconds(25));
    co_await grace.async_wait(asio::use_awaitable);
    std::vector<std::string> lines;
    // A null tail counts as an empty one and the error comes back unchanged.
    if (tail) lines = co_await tail->lines();
    if (lines.empty()) co_return error;
    co_return AcpError::spawn(
        fmt::format("{} ({}): {}", context, error.display(), fmt::join(lines, " | ")));
}

}  // namespace kavrel::daemon
