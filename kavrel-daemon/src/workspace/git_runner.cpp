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

// Set in the daemon's environment (say, when it was started from a git hook), these would send
// git, and the git that gh runs, to another repository than the folder it works in.
constexpr const char* kRepositoryLocators[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES",
};

Command base_command(std::string program, const std::string& root, std::vector<std::string> args) {
    Command command(std::move(program));
    command.args(args).working_folder(root).standard_input(Stdio::null).end_with_parent();
    for (const char* name : kRepositoryLocators) command.env_remove(name);
    return command;
}

Command git_command(const std::string& root, std::vector<std::string> args) {
    Command command = base_command("git", root, std::move(args));
    // No prompt can ever be answered, and a read-only status must not take the index lock
    // from the user's own git. Literal pathspecs: a file named "*" or "app/[id].tsx" means
    // that file alone.
    command.env("GIT_OPTIONAL_LOCKS", "0")
        .env("GIT_TERMINAL_PROMPT", "0")
        .env("GCM_INTERACTIVE", "never")
        .env("GIT_LITERAL_PATHSPECS", "1");
    return command;
}

}  // namespace

GitRunner::GitRunner(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::shared_ptr<runtime::AsyncMutex> GitRunner::repo_lock(const std::string& repository) {
    std::lock_guard lock(locks_mutex_);
    auto& entry = repo_locks_[repository];
    if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
    return entry;
}

asio::awaitable<std::string> GitRunner::repository_of(const std::string& root) {
    {
        std::lock_guard lock(locks_mutex_);
        if (auto found = top_levels_.find(root); found != top_levels_.end())
            co_return found->second;
    }
    // Outside the lock: it only reads, and the lock's key is what it is looking for. A folder
    // git names no top level for (not a repository yet, a bare one) is asked again next time.
    Command probe = git_command(root, std::vector<std::string>{"rev-parse", "--show-toplevel"});
    auto ran = co_await run(std::move(probe));
    if (!ran || !ran->status.success()) co_return root;
    std::string top = std::move(ran->out);
    if (top.ends_with('\n')) top.pop_back();
    if (top.empty()) co_return root;
    std::lock_guard lock(locks_mutex_);
    co_return top_levels_.emplace(root, std::move(top)).first->second;
}

asio::awaitable<Result<CommandOutput, ProcessError>> GitRunner::run(Command command) {
    co_return co_await platform::async_run_with_timeout(std::move(command), timeout_, &children_);
}

void GitRunner::end_processes() {
    children_.end_all();
}

WorkspaceResult<std::string> GitRunner::git(std::string root, std::vector<std::string> args) {
    Command command = git_command(root, args);

    const std::string repository = co_await repository_of(root);
    std::shared_ptr<runtime::AsyncMutex> mutex = repo_lock(repository);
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
