#pragma once

// One piece of file, secret-store or process work run on the blocking pool, awaited by the
// calling task without holding up its thread.
//
//   Result<Document, std::string> r = co_await run_blocking_job(pool, [home] {
//       return read_agent_config(home);
//   });
//   // r.error(): why the job did not complete (it threw)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace kavrel::runtime {

namespace detail {

template <class T>
using JobOutcome = std::optional<Result<T, std::string>>;

template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<JobOutcome<T>> blocking_job_body(F job) {
    try {
        co_return JobOutcome<T>(std::in_place, job());
    } catch (const std::exception& e) {
        co_return JobOutcome<T>(std::in_place,
                                fail(std::string("blocking job failed: ") + e.what()));
    } catch (...) {
        co_return JobOutcome<T>(std::in_place, fail(std::string("blocking job failed")));
    }
}

}  // namespace detail

// Runs `job` (a callable returning a value, never void) on `pool`. The error is the text of
// an exception that escaped the job, or of a job that never ran.
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<Result<T, std::string>> run_blocking_job(boost::asio::any_io_executor pool,
                                                                F job) {
    static_assert(!std::is_void_v<T>, "a blocking job yields a value");
    boost::asio::awaitable<detail::JobOutcome<T>> body =
        detail::blocking_job_body<F, T>(std::move(job));
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [error, outcome] = co_await boost::asio::co_spawn(pool, std::move(body), token);
    if (error || !outcome) co_return fail(std::string("blocking job was cancelled"));
    co_return std::move(*outcome);
}

}  // namespace kavrel::runtime
