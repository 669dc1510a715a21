#pragma once

// The one way git and gh are started for a workspace: an argument vector (never a shell), the
// trusted folder as working folder, no standard input, none of the daemon's own variables that
// would point git at another repository, both outputs collected whole, the process and
// everything it started ended as a group at the time limit (SIGTERM first, so that git removes
// its index.lock; SIGKILL after a short grace). A running process holds no thread:
// its exit and pipes are awaited on the caller's runtime. git calls on one repository (found by
// its top level, so a trusted sub-folder shares its repository's turn) run one at a time, in
// arrival order; gh takes no repository lock. Children end with the daemon.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "platform/process_async.h"
#include "runtime/async_mutex.h"
#include "workspace/service.h"

namespace kavrel::daemon {

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> body) {
    co_return std::optional<T>(co_await std::move(body));
}
}  // namespace detail

// Runs `body` on the blocking pool and awaits its value there (file reads hold a thread);
// what it throws is rethrown here.
template <class T>
asio::awaitable<T> on_pool(asio::any_io_executor pool, asio::awaitable<T> body) {
    auto wrapped = detail::optional_of(std::move(body));
    std::optional<T> out = co_await asio::co_spawn(pool, std::move(wrapped), asio::use_awaitable);
    co_return std::move(*out);
}

class GitRunner {
  public:
    explicit GitRunner(std::chrono::milliseconds timeout);

    std::chrono::milliseconds timeout() const { return timeout_; }

    // git's standard output (invalid UTF-8 replaced, not trimmed), or `io` when git cannot be
    // started, `timeout` at the limit, `git_failed` with git's trimmed error output (or the
    // command and its exit status when that is empty) for any other exit.
    WorkspaceResult<std::string> git(std::string root, std::vector<std::string> args);

    // gh's raw outcome, without the repository lock; the caller words its failures.
    asio::awaitable<Result<platform::CommandOutput, platform::ProcessError>> gh(
        std::string root, std::vector<std::string> args);

    // Ends every git and gh still running, with what they started, as the time limit does,
    // and refuses new ones: the daemon is going.
    void end_processes();

  private:
    std::shared_ptr<runtime::AsyncMutex> repo_lock(const std::string& repository);
    // The top level of the repository `root` lies in, or `root` itself when git names none.
    asio::awaitable<std::string> repository_of(const std::string& root);
    asio::awaitable<Result<platform::CommandOutput, platform::ProcessError>> run(
        platform::Command command);

    std::chrono::milliseconds timeout_;
    platform::RunningChildren children_;
    std::mutex locks_mutex_;
    // One entry per repository used since start; never shrinks, so handles stay valid.
    std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> repo_locks_;
    // Trusted folder -> its repository's top level, once git has named one.
    std::map<std::string, std::string> top_levels_;
};

// How a failed command ended, as the failure texts write it: "exit code: 128", "exit code:
// 0x80000003" for a code with its top bit set, "signal: 9" for a process killed by a signal.
std::string exit_status_text(const platform::ExitStatus& status);

// The argument list as failure texts show it: ["status", "--porcelain=v1", "-b"].
std::string argument_list_text(const std::vector<std::string>& args);

}  // namespace kavrel::daemon
