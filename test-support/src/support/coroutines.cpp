/*
 * Runs coroutines on real threads without letting a stuck one block the caller forever.
 * TestRuntime keeps its threads inside one context until it is destroyed, whereas run_bounded
 * drives a context of its own and then judges how the body ended. It reads the ending only after
 * run_until_idle has joined the extra threads, so that state needs no lock.
 */
#include "support/coroutines.h"

#include <gtest/gtest.h>

namespace kavrel::testing {

// The work guard must exist before the threads start, or run() would return at once for lack of
// work.
TestRuntime::TestRuntime(int threads) : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

TestRuntime::~TestRuntime() {
    work_.reset();
    // Stopping drops waiting work, so the joins do not depend on suspended coroutines ever
    // finishing.
    context_.stop();
    for (auto& t : threads_) t.join();
    if (pool_) pool_->join();
}

asio::any_io_executor TestRuntime::pool() {
    std::lock_guard lock(pool_mutex_);
    if (!pool_) pool_.emplace(2);
    return pool_->get_executor();
}

namespace detail {

bool run_until_idle(asio::io_context& io, int threads) {
    // All threads share one deadline, and the caller is one of them, hence the loop from 1.
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    std::vector<std::thread> others;
    for (int i = 1; i < threads; ++i) others.emplace_back([&] { io.run_until(deadline); });
    io.run_until(deadline);
    for (std::thread& t : others) t.join();
    // Running out of work stops the context; reaching the deadline does not.
    return io.stopped();
}

}  // namespace detail

void run_bounded(asio::awaitable<void> body) {
    asio::io_context context;
    detail::Ending ending;
    // On a strand, as the bridge's tasks are.
    asio::co_spawn(asio::make_strand(context), std::move(body),
                   [&ending](std::exception_ptr e) { ending(e); });
    const bool idle = detail::run_until_idle(context, 2);
    if (!ending.ended) {
        ADD_FAILURE() << (idle ? "the test body waits for something that can never come"
                               : "the test body hung");
    } else if (ending.error) {
        try {
            std::rethrow_exception(ending.error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the test body threw: " << e.what();
        }
    } else if (!idle) {
        ADD_FAILURE() << "work was left on the runtime after the test: a task or an I/O "
                         "operation outlived its connection";
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace kavrel::testing
