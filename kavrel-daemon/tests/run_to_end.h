#pragma once

// Runs one coroutine on an io_context of its own, on this thread, until it ends, and gives its
// value. A coroutine still running after a minute fails the test instead of hanging it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kavrel::daemon::testing {

namespace detail {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
}

inline void run_spawned(boost::asio::io_context& io, const bool& done,
                        const std::exception_ptr& error) {
    io.run_for(std::chrono::seconds(60));
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("the coroutine did not end");
}

}  // namespace detail

template <class T>
T run_to_end(boost::asio::awaitable<T> body) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    auto finished = [&](std::exception_ptr e) {
        error = e;
        done = true;
    };
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(body), finished);
        detail::run_spawned(io, done, error);
    } else {
        std::optional<T> out;
        boost::asio::co_spawn(io, detail::store_result(std::move(body), out), finished);
        detail::run_spawned(io, done, error);
        return std::move(*out);
    }
}

}  // namespace kavrel::daemon::testing
