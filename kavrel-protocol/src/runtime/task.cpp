/*
 * Runs a coroutine on a strand of its own and records how it ended. start() gives the body to
 * co_spawn with finish() as its completion handler; finish() stores the outcome under mutex_ and
 * wakes the joiners that wait() parked there. abort() only sets a flag and posts the cancellation,
 * so an aborted task still ends through finish().
 */
#include "runtime/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

namespace kavrel::runtime {

namespace {

std::mutex log_mutex;
std::function<void(std::string_view)> task_log;

void log_failure(std::string_view name, std::string_view message) {
    const std::string text = "task " + std::string(name) + " failed: " + std::string(message);
    // Held while the log function runs too, so that function must not call set_task_log: the mutex
    // is not recursive.
    std::lock_guard lock(log_mutex);
    if (task_log) {
        task_log(text);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool raised_by_abort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

void set_task_log(std::function<void(std::string_view)> log) {
    std::lock_guard lock(log_mutex);
    task_log = std::move(log);
}

void log_escaped_exception(std::string_view name, std::exception_ptr error) {
    if (error) log_failure(name, exception_text(error));
}

namespace detail {

TaskControl::TaskControl(const asio::any_io_executor& executor, std::string name)
    : strand_(asio::make_strand(executor)), name_(std::move(name)) {}

void TaskControl::start(asio::awaitable<void> body) {
    // The handler owns a reference, so the state outlives a dropped handle; shared_from_this needs
    // a shared_ptr to own this object already.
    auto done = [self = shared_from_this()](std::exception_ptr error) { self->finish(error); };
    asio::co_spawn(strand_, std::move(body),
                   asio::bind_cancellation_slot(cancel_.slot(),
                                                asio::bind_executor(strand_, std::move(done))));
}

void TaskControl::abort() {
    // Set before the post, so that finish() finds it when the cancellation ends the task.
    abort_requested_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->finished()) self->cancel_.emit(asio::cancellation_type::terminal);
    });
}

bool TaskControl::finished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void TaskControl::finish(std::exception_ptr error) {
    std::optional<TaskError> outcome;
    // Both conditions count: operation_aborted without an abort() is a failure and is logged, as
    // is another exception thrown while unwinding from one.
    if (error && abort_requested_ && raised_by_abort(error)) {
        outcome = TaskError{TaskError::Kind::Aborted, "task aborted"};
    } else if (error) {
        outcome = TaskError{TaskError::Kind::Failed, exception_text(error)};
        log_failure(name_, outcome->message);
    }
    // Declared before the lock, so it is destroyed after mutex_ is released.
    Wakeups wake;
    std::lock_guard lock(mutex_);
    done_ = true;
    error_ = std::move(outcome);
    joiners_.wake_all(wake);
}

asio::awaitable<std::optional<TaskError>> TaskControl::wait() {
    for (;;) {
        std::optional<TaskError> error;
        bool done = false;
        {
            std::lock_guard lock(mutex_);
            done = done_;
            // Copied, not moved, so that every joiner gets the same error.
            error = error_;
        }
        if (done) co_return error;
        std::function<bool()> ready = [this] { return done_; };
        co_await async_wait(mutex_, joiners_, std::move(ready));
    }
}

}  // namespace detail

asio::any_io_executor unstranded_executor(const asio::any_io_executor& executor) {
    // target() matches the exact type only, so both kinds of strand are named; one layer is taken
    // off, and any other executor comes back unchanged.
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

}  // namespace kavrel::runtime
