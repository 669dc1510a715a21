#pragma once

// Waiting for a child's exit from a coroutine, without a SIGCHLD handler and without holding a
// thread: the child's pidfd is watched by the coroutine's io_context, which may be run by any
// number of threads.
//
//   Child child = std::move(*spawn(command));
//   Result<ExitStatus, ProcessError> status = co_await wait_for_exit(child);

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "platform/process.h"

namespace kavrel::platform {

// Completes once the child has exited, and reaps it. `child` must outlive the wait. A cancelled
// wait throws operation_aborted, as other awaits do, and leaves the child running.
boost::asio::awaitable<Result<ExitStatus, ProcessError>> wait_for_exit(Child& child);

}  // namespace kavrel::platform
