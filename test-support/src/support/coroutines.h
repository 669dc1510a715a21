#pragma once

// Running test bodies that are coroutines, each bounded by the hang limit so that a hang fails
// the test instead of blocking the suite.
//
//   TestRuntime rt(4);          a pool that outlives several runs (fixtures hand its executor on)
//   rt.run(body())              runs one body on it and gives its value
//   run_to_end(body(), n)       a fresh context on n threads until it runs out of work
//   run_bounded(body())         the same on two threads and a strand, and work the body left
//                               behind fails the test

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/hang_limit.h"

namespace kavrel::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by several threads, and a blocking pool beside it for the work the code
// under test hands off.
class TestRuntime {
  public:
    explicit TestRuntime(int threads = 4);
    ~TestRuntime();
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::any_io_executor pool();

    // Runs `body` on the context and returns its result; throws when it did not end in time.
    template <class T>
    T run(asio::awaitable<T> body) {
        std::promise<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> done;
        auto result = done.get_future();
        // On a strand, as spawned tasks are, so cancellation reaches the body safely.
        asio::co_spawn(asio::make_strand(context_), deliver(std::move(body), std::move(done)),
                       asio::detached);
        if (result.wait_for(kHangLimit) != std::future_status::ready) {
            throw std::runtime_error("coroutine did not finish: hang");
        }
        auto value = result.get();
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }

  private:
    template <class T, class P>
    static asio::awaitable<void> deliver(asio::awaitable<T> body, P done) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                done.set_value(true);
            } else {
                T value = co_await std::move(body);
                done.set_value(std::move(value));
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::mutex pool_mutex_;
    std::optional<asio::thread_pool> pool_;  // made on first use
};

namespace detail {

// Runs the context on `threads` threads until it runs out of work or the hang limit has
// passed; true when it ran out of work.
bool run_until_idle(asio::io_context& io, int threads);

// How a spawned body ended.
struct Ending {
    bool ended = false;
    std::exception_ptr error;
    void operator()(std::exception_ptr e) {
        error = e;
        ended = true;
    }
};

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
}

}  // namespace detail

// Runs `body` on a fresh io_context served by `threads` threads (this one among them) until the
// context has nothing left to do, and gives its value. Rethrows what the body threw; throws
// when it did not end within the hang limit.
template <class T>
T run_to_end(asio::awaitable<T> body, int threads = 1) {
    asio::io_context io;
    detail::Ending ending;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    auto finished = [&ending](std::exception_ptr e) { ending(e); };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(body), finished);
    } else {
        asio::co_spawn(io, detail::store_result(std::move(body), out), finished);
    }
    detail::run_until_idle(io, threads);
    if (ending.error) std::rethrow_exception(ending.error);
    if (!ending.ended) throw std::runtime_error("the coroutine did not end");
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Runs `body` on a strand of a fresh io_context served by two threads (the shape of the
// desktop bridge's runtime). A body that hangs or throws fails the test, and so does work left
// on the context after the body has ended: a reader, writer or socket operation that outlived
// its connection.
void run_bounded(asio::awaitable<void> body);

// Suspends for a while without holding anything, so other coroutines get to run.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Lets every other ready coroutine on the executor run first.
asio::awaitable<void> yield();

}  // namespace kavrel::testing
