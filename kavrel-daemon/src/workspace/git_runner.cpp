#include "workspace/git_runner.h"

#include <fmt/format.h>

#include <cstdint>

#include "text/characters.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace kavrel::daemon {

namespace {

using platform::Command;
using platform::CommandOutput;
using platform::ProcessError;
using platform::ProcessFailure;
using platform::Stdio;

asio::awaitable<Result<CommandOutput, ProcessError>> run_blocking(Command command,
                                                                  std::chrono::milliseconds limit) {
    co_return platform::run_with_timeout(command, limit);
}

Command base_command(std::string program, const std::string& root, std::vector<std::string> args) {
    Command command(std::move(program));
    command.args(args).working_folder(root).standard_input(Stdio::null);
    return command;
}

}  // namespace

GitRunner::GitRunner(std::chrono::milliseconds timeout, asio::any_io_executor blocking_executor)
    : timeout_(timeout), blocking_executor_(std::move(blocking_executor)) {}

std::shared_ptr<runtime::AsyncMutex> GitRunner::repo_lock(const std::string& root) {
    std::lock_guard lock(locks_mutex_);
    auto& entry = repo_locks_[root];
    if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
    return entry;
}

asio::awaitable<Result<CommandOutput, ProcessError>> GitRunner::run(Command command) {
    // The wait blocks a thread until the process ends or the limit passes; the pool has them.
    auto body = run_blocking(std::move(command), timeout_);
    co_return co_await on_pool(blocking_executor_, std::move(body));
}

WorkspaceResult<std::string> GitRunner::git(std::string root, std::vector<std::string> args) {
    Command command = base_command("git", root, args);
    // No prompt can ever be answered, and a read-only status must not take the index lock
    // from the user's own git. Literal pathspecs: a file named "*" or "app/[id].tsx" means
    // that file alone.
    command.env("GIT_OPTIONAL_LOCKS", "0")
        .env("GIT_TERMINAL_PROMPT", "0")
        .env("GCM_INTERACTIVE", "never")
        .env("GIT_LITERAL_PATHSPECS", "1");

    std::shared_ptr<runtime::AsyncMutex> mutex = repo_lock(root);
    runtime::AsyncMutex::Guard guard = co_await mutex->lock();
    Result<CommandOutput, ProcessError> ran = co_await run(std::move(command));
    guard.unlock();

    if (!ran) {
        if (ran.error().failure == ProcessFailure::timed_out) {
            co_return fail(WorkspaceError::timed_out(timeout_));
        }
        co_return fail(WorkspaceError::io(ran.error().message()));
    }
    if (ran->status.success()) co_return text::utf8::replace_invalid(ran->out);
    const std::string err = text::utf8::replace_invalid(ran->err);
    const std::string_view trimmed = text::trim_white_space(err);
    if (!trimmed.empty()) co_return fail(WorkspaceError::git_failed(std::string(trimmed)));
    co_return fail(WorkspaceError::git_failed(fmt::format(
        "git {} exited with {}", argument_list_text(args), exit_status_text(ran->status))));
}

asio::awaitable<Result<CommandOutput, ProcessError>> GitRunner::gh(std::string root,
                                                                   std::vector<std::string> args) {
    Command command = base_command("gh", root, std::move(args));
    command.env("GH_PROMPT_DISABLED", "1").env("NO_COLOR", "1");
    co_return co_await run(std::move(command));
}

std::string exit_status_text(const platform::ExitStatus& status) {
    if (auto code = status.code()) {
        const auto bits = static_cast<std::uint32_t>(*code);
        if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
        return fmt::format("exit code: {}", *code);
    }
    if (auto signal = status.signal()) return fmt::format("signal: {}", *signal);
    return "exit code: unknown";
}

std::string argument_list_text(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quoted_text(args[i]);
    }
    out += ']';
    return out;
}

}  // namespace kavrel::daemon
