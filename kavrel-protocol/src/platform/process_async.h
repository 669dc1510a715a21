#pragma once

// Child processes from a coroutine, without a SIGCHLD handler and without holding a thread:
// the child's pidfd and pipes are watched by the coroutine's io_context, which may be run by any
// number of threads.
//
//   Child child = std::move(*spawn(command));
//   Result<ExitStatus, ProcessError> status = co_await wait_for_exit(child);
//
//   RunningChildren git_processes;
//   auto out = co_await async_run_with_timeout(git, std::chrono::seconds(60), &git_processes);
//   git_processes.end_all();  // at shutdown: every one still running is ended with its group

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "base/result.h"
#include "platform/process.h"

namespace kavrel::platform {

// Completes once the child has exited, and reaps it. `child` must outlive the wait. A cancelled
// wait throws operation_aborted, as other awaits do, and leaves the child running.
boost::asio::awaitable<Result<ExitStatus, ProcessError>> wait_for_exit(Child& child);

// Children that end together: `end_all` ends the group of every one still running
// (`end_groups`: it blocks for at most the grace, and only while children run) and refuses
// every later start. Thread-safe.
class RunningChildren {
  public:
    // False once ended; the caller must then end the child itself.
    bool add(Child& child);
    void remove(Child& child);
    void end_all();
    bool ended() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_set<Child*> running_;
    bool ended_ = false;
};

// `run_with_timeout` for a coroutine: both output streams collected whole, a piped standard
// input closed at once, whatever still runs in the child's group killed once it exits, the
// group ended at `limit` as `end_groups` does, without holding a thread through the grace
// (`ProcessFailure::timed_out`). When the await is abandoned the group is killed. With `set`, the
// child belongs to it while it runs; a start after `set->end_all()` fails with ECANCELED.
boost::asio::awaitable<Result<CommandOutput, ProcessError>> async_run_with_timeout(
    Command command, std::chrono::milliseconds limit, RunningChildren* set = nullptr);

}  // namespace kavrel::platform
