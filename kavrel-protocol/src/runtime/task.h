#pragma once

// Spawned coroutines with a handle that can abort them and wait for their end.
//
//   TaskHandle<int> task = spawn_task(executor, count_lines(path), "count-lines");
//   task.abort();                                  // the coroutine stops at its next await
//   Result<int, TaskError> r = co_await task.join();
//
// Each task runs on a strand of its own made from the given executor, so an abort is delivered
// on the task's own thread of execution. Abort raises operation_aborted at the await the task
// is suspended in, or at its next one, so the task unwinds through its destructors. Dropping
// the handle detaches the task unless set_abort_on_drop(true) was called. Every exception that
// escapes a task, other than the one an abort raises, is written to the task log.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "runtime/spinning_mutex.h"
#include "runtime/wait_list.h"

namespace kavrel::runtime {

struct TaskError {
    enum class Kind {
        Aborted,  // ended by abort()
        Failed,   // an exception escaped the task; message holds its text
    };
    Kind kind = Kind::Failed;
    std::string message;
};

// Where the failures of tasks go; an empty function restores the default, standard error.
void set_task_log(std::function<void(std::string_view)> log);

// For a coroutine spawned without a task, whose completion handler gets what escaped it:
// writes that exception to the task log as a failed task's ("task <name> failed: <text>").
// Nothing for none.
void log_escaped_exception(std::string_view name, std::exception_ptr error);

namespace detail {

class TaskControl : public std::enable_shared_from_this<TaskControl> {
  public:
    TaskControl(const asio::any_io_executor& executor, std::string name);

    void start(asio::awaitable<void> body);
    void abort();
    bool finished() const;
    // Waits for the end; the error, when it did not end with a value.
    asio::awaitable<std::optional<TaskError>> wait();

  private:
    void finish(std::exception_ptr error);

    asio::strand<asio::any_io_executor> strand_;
    std::string name_;
    asio::cancellation_signal cancel_;  // used on the strand only
    std::atomic<bool> abort_requested_{false};
    mutable SpinningMutex mutex_;
    WaitList joiners_;
    bool done_ = false;
    std::optional<TaskError> error_;
};

template <class T>
struct TaskState : TaskControl {
    using TaskControl::TaskControl;
    std::optional<T> value;  // written by the task before it ends
};

template <>
struct TaskState<void> : TaskControl {
    using TaskControl::TaskControl;
};

template <class T>
asio::awaitable<void> run_task_body(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        T value = co_await std::move(body);
        state->value.emplace(std::move(value));
    }
}

}  // namespace detail

template <class T>
class TaskHandle {
  public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&& other) noexcept
        : state_(std::move(other.state_)), abort_on_drop_(other.abort_on_drop_) {}
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
            abort_on_drop_ = other.abort_on_drop_;
        }
        return *this;
    }
    ~TaskHandle() { drop(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Asks the task to stop; no effect once it has ended. Callable from any thread.
    void abort() {
        if (state_) state_->abort();
    }
    bool is_finished() const { return !state_ || state_->finished(); }
    void set_abort_on_drop(bool abort) { abort_on_drop_ = abort; }

    // Waits for the task's end and takes its result (once). Cancelling the wait leaves the task
    // running.
    asio::awaitable<Result<T, TaskError>> join() {
        std::shared_ptr<detail::TaskState<T>> state = state_;
        if (!state) co_return fail(TaskError{TaskError::Kind::Failed, "no task"});
        std::optional<TaskError> error = co_await state->wait();
        if (error) co_return fail(std::move(*error));
        if constexpr (std::is_void_v<T>) {
            co_return Result<void, TaskError>{};
        } else {
            if (!state->value) {
                co_return fail(TaskError{TaskError::Kind::Failed, "task result already taken"});
            }
            T value = std::move(*state->value);
            state->value.reset();
            co_return std::move(value);
        }
    }

  private:
    template <class U>
    friend TaskHandle<U> spawn_task(const asio::any_io_executor&, asio::awaitable<U>, std::string);

    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    void drop() {
        if (state_ && abort_on_drop_) state_->abort();
        state_.reset();
    }

    std::shared_ptr<detail::TaskState<T>> state_;
    bool abort_on_drop_ = false;
};

// The executor under a task's strand (or the executor itself when it is none). Tasks that must
// run beside the caller, not serialised with it, are started on this one.
asio::any_io_executor unstranded_executor(const asio::any_io_executor& executor);

template <class T>
TaskHandle<T> spawn_task(const asio::any_io_executor& executor, asio::awaitable<T> body,
                         std::string name = "task") {
    auto state = std::make_shared<detail::TaskState<T>>(executor, std::move(name));
    state->start(detail::run_task_body<T>(state, std::move(body)));
    return TaskHandle<T>(std::move(state));
}

}  // namespace kavrel::runtime
