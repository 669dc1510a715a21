#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/process_async.h"

namespace kavrel::platform {

namespace asio = boost::asio;

namespace {

ProcessError io_error(int err) {
    return ProcessError{ProcessFailure::io, std::error_code(err, std::system_category())};
}

using Pipe = asio::posix::stream_descriptor;

// Reads until the pipe ends; a cancelled or failed read ends it early, keeping what came.
asio::awaitable<void> read_into(Pipe& pipe, std::string& into) {
    std::string chunk(65536, '\0');
    while (pipe.is_open()) {
        auto [ec, n] =
            co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        into.append(chunk.data(), n);
        if (ec) co_return;
    }
}

// What is left in a non-blocking pipe now, without waiting for more.
void read_left(Pipe& pipe, std::string& into) {
    if (!pipe.is_open()) return;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(pipe.native_handle(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// A copy of the child's pidfd, watched by the coroutine's io_context (the child's own one is
// closed when it is reaped). The copy leaves the reactor before it is closed: epoll forgets a
// descriptor only when every copy of it is closed, so closing this one alone would leave its
// registration behind, to wake whatever the reactor puts at that place next.
class ExitWatch {
  public:
    explicit ExitWatch(Pipe pipe) : pipe_(std::move(pipe)) {}
    ExitWatch(ExitWatch&&) = default;
    ExitWatch& operator=(ExitWatch&&) = delete;
    ~ExitWatch() {
        if (pipe_.is_open()) ::close(pipe_.release());
    }

    // A wake-up, possibly a spurious one: a reactor may report readiness that belonged to a
    // descriptor closed before this one took its place.
    asio::awaitable<void> woken() {
        co_await pipe_.async_wait(Pipe::wait_read, asio::use_awaitable);
    }

    // Whether the child has exited, looking without waiting.
    bool exited_now() {
        pollfd fd{pipe_.native_handle(), POLLIN, 0};
        while (::poll(&fd, 1, 0) < 0) {
            if (errno != EINTR) return true;  // let the reaping wait find out what went wrong
        }
        return (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

  private:
    Pipe pipe_;
};

// None once the child is reaped, or when no copy can be made (errno says why).
asio::awaitable<std::optional<ExitWatch>> exit_watch(Child& child) {
    const int fd = child.exit_descriptor();
    if (fd < 0) {
        errno = ECHILD;
        co_return std::nullopt;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) co_return std::nullopt;
    co_return ExitWatch(Pipe(co_await asio::this_coro::executor, copy));
}

// Completes once the child has exited, leaving it unreaped: until it is reaped its pid, and so
// its group id, can name no other process, so the group can still be killed safely.
asio::awaitable<void> exited(Child& child) {
    std::optional<ExitWatch> watch = co_await exit_watch(child);
    if (!watch) co_return;
    while (!watch->exited_now()) co_await watch->woken();
}

// Both pipes to their end, then the exit: a child that closes its streams early still ends
// the run by exiting.
asio::awaitable<void> collect_then_exit(Child& child, Pipe& out, Pipe& err, CommandOutput& result) {
    using namespace asio::experimental::awaitable_operators;
    auto read_out = read_into(out, result.out);
    auto read_err = read_into(err, result.err);
    co_await (std::move(read_out) && std::move(read_err));
    co_await exited(child);
}

// `end_groups` for one child, waiting on the coroutine's io_context instead of a thread.
asio::awaitable<void> end_group(Child& child) {
    using namespace asio::experimental::awaitable_operators;
    (void)child.terminate();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer grace(executor, kEndGrace);
    auto ended = exited(child);
    auto grace_passed = grace.async_wait(asio::use_awaitable);
    (void)co_await (std::move(ended) || std::move(grace_passed));
    (void)child.kill();
}

// A child's membership of a set, for as long as the run lasts.
class Membership {
  public:
    Membership(RunningChildren* set, Child& child) : set_(set), child_(child) {
        admitted_ = set_ == nullptr || set_->add(child_);
    }
    ~Membership() {
        if (set_ != nullptr && admitted_) set_->remove(child_);
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    bool admitted() const { return admitted_; }

  private:
    RunningChildren* set_;
    Child& child_;
    bool admitted_ = false;
};

}  // namespace

asio::awaitable<Result<ExitStatus, ProcessError>> wait_for_exit(Child& child) {
    auto done = child.try_wait();
    if (!done) co_return fail(done.error());
    if (*done) co_return **done;
    std::optional<ExitWatch> watch = co_await exit_watch(child);
    if (!watch) {
        const int err = errno;
        done = child.try_wait();  // reaped by another thread since the first look
        if (done && *done) co_return **done;
        co_return fail(io_error(err));
    }
    while (true) {
        co_await watch->woken();
        done = child.try_wait();
        if (!done) co_return fail(done.error());
        if (*done) co_return **done;
    }
}

bool RunningChildren::add(Child& child) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    running_.insert(&child);
    return true;
}

void RunningChildren::remove(Child& child) {
    std::lock_guard lock(mutex_);
    running_.erase(&child);
}

void RunningChildren::end_all() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Under the lock, so no run lets its child go meanwhile. Each run sees its child's exit
    // and ends by itself; the handle reaps it.
    const std::vector<Child*> children(running_.begin(), running_.end());
    end_groups(children);
}

bool RunningChildren::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

asio::awaitable<Result<CommandOutput, ProcessError>> async_run_with_timeout(
    Command command, std::chrono::milliseconds limit, RunningChildren* set) {
    using namespace asio::experimental::awaitable_operators;
    const ProcessError cancelled = io_error(ECANCELED);
    if (set != nullptr && set->ended()) co_return fail(cancelled);
    command.standard_output(Stdio::pipe).standard_error(Stdio::pipe).nonblocking_pipes();
    auto spawned = spawn(command);
    if (!spawned) co_return fail(spawned.error());
    Child child = std::move(*spawned);
    Membership membership(set, child);
    if (!membership.admitted()) {
        (void)child.kill();
        co_return fail(cancelled);
    }
    child.take_stdin().reset();

    auto executor = co_await asio::this_coro::executor;
    Pipe out(executor, child.take_stdout().release());
    Pipe err(executor, child.take_stderr().release());
    asio::steady_timer deadline(executor, limit);
    CommandOutput result;

    auto exit = exited(child);
    auto limit_passed = deadline.async_wait(asio::use_awaitable);
    auto collected = collect_then_exit(child, out, err, result);
    auto first = co_await (std::move(exit) || std::move(limit_passed) || std::move(collected));

    // At the limit the child must go; stragglers in its group would hold the pipes open. Once
    // they are stopped, what is in the pipes is all there will be.
    if (first.index() == 1) co_await end_group(child);
    (void)child.kill();
    Result<ExitStatus, ProcessError> status = co_await wait_for_exit(child);
    if (first.index() == 1) co_return fail(ProcessError{ProcessFailure::timed_out, {}});
    if (!status) co_return fail(status.error());
    read_left(out, result.out);
    read_left(err, result.err);
    result.status = *status;
    co_return result;
}

}  // namespace kavrel::platform
