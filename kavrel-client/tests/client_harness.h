#pragma once

// Runs a test body as a coroutine on a fresh I/O context served by two threads (the shape of
// the bridge runtime), with a generous bound so that a hang fails the test instead of
// blocking the suite. Once the body has ended, the context must run out of work by itself:
// a reader, writer or socket operation that outlived its connection fails the test.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kavrel::client::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kHangLimit = 30s;

inline void run_bounded(asio::awaitable<void> body) {
    asio::io_context context;
    auto finished = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> done = finished->get_future();
    // On a strand, as the bridge's tasks are.
    asio::co_spawn(asio::make_strand(context), std::move(body),
                   [finished](std::exception_ptr error) { finished->set_value(error); });

    std::atomic<int> running{2};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            context.run();
            --running;
        });
    }
    auto ready = [&] { return done.wait_for(0s) == std::future_status::ready; };

    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!ready() && running > 0 && std::chrono::steady_clock::now() < deadline) {
        done.wait_for(5ms);
    }
    if (!ready()) {
        ADD_FAILURE() << (running == 0 ? "the test body waits for something that can never come"
                                       : "the test body hung");
    } else if (std::exception_ptr error = done.get()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the test body threw: " << e.what();
        }
    } else {
        while (running > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (running > 0) {
            ADD_FAILURE() << "work was left on the runtime after the test: a task or an I/O "
                             "operation outlived its connection";
        }
    }
    context.stop();
    for (std::thread& thread : threads) thread.join();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kavrel::client::testing
