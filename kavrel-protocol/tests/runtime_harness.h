#pragma once

// An io_context run by several threads, and a way to run one coroutine on it to its end with a
// generous bound, so that a hang fails the test instead of blocking the suite.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavrel::runtime::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kHangLimit = 60s;

class TestRuntime {
  public:
    explicit TestRuntime(int threads = 4) : work_(asio::make_work_guard(context_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~TestRuntime() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs `body` on the pool and returns its result; throws when it did not end in time.
    template <class T>
    T run(asio::awaitable<T> body) {
        std::promise<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> done;
        auto result = done.get_future();
        // On a strand, as spawned tasks are, so cancellation reaches the body safely.
        asio::co_spawn(asio::make_strand(context_), wrap(std::move(body), std::move(done)),
                       asio::detached);
        if (result.wait_for(kHangLimit) != std::future_status::ready) {
            throw std::runtime_error("coroutine did not finish: hang");
        }
        auto value = result.get();
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }

  private:
    template <class T, class P>
    static asio::awaitable<void> wrap(asio::awaitable<T> body, P done) {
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
};

// Suspends for a while without holding anything, so other coroutines get to run.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace kavrel::runtime::testing
