#pragma once

// Child processes, started from argument vectors (never through a shell).
//
//   Command git("git");
//   git.args({"status", "--porcelain=v1"}).working_folder(root).env("GIT_OPTIONAL_LOCKS", "0");
//   git.standard_input(Stdio::null);
//   Result<CommandOutput, ProcessError> out = run_with_timeout(git, std::chrono::seconds(60));
//
// Every child runs in a process group of its own, with default signal dispositions and an
// empty signal mask, and receives no descriptor of ours beyond the three standard streams. A
// `Child` handle that is dropped before its process was reaped kills the whole group and reaps
// the process, so no child outlives its handle and none is left as a zombie. The runners end a
// group at their time limit by asking first (SIGTERM) and killing what is left after a short
// grace. Waiting for an exit from Asio lives in process_async.h.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace kavrel::platform {

// An owned file descriptor, closed when dropped.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// What one standard stream of a child is connected to.
enum class Stdio {
    inherit,  // the parent's own stream
    null,     // the null device
    pipe,     // a pipe whose other end the `Child` holds
};

// A program to start, with its arguments and surroundings. A program name without a slash is
// looked up in the PATH of the child's environment (the parent's when the command removes
// it); PATH splits at ":" and empty entries are skipped. A relative name with a slash counts
// from the parent's current folder, whatever the working folder.
class Command {
  public:
    struct EnvChange {
        std::string name;
        std::optional<std::string> value;  // none removes the variable
    };

    explicit Command(std::string program) : program_(std::move(program)) {}

    Command& arg(std::string value);
    Command& args(const std::vector<std::string>& values);
    Command& working_folder(std::filesystem::path folder);
    // Changes apply in call order over the parent's environment; a later one wins.
    Command& env(std::string name, std::string value);
    Command& env_remove(std::string name);
    // Starts from an empty environment, dropping the parent's and every change made so far.
    Command& env_clear();
    Command& standard_input(Stdio s);
    Command& standard_output(Stdio s);
    Command& standard_error(Stdio s);
    // Makes our ends of the pipes non-blocking; the child's ends stay blocking.
    Command& nonblocking_pipes(bool on = true);
    // The child is sent SIGTERM when this process ends, however it ends, even by SIGKILL
    // (Linux: the parent-death signal). SIGTERM rather than SIGKILL, so that the child can clean
    // up (git removes its lock files); a child that ignores it outlives us. The kernel sends
    // that signal when the thread that started the child ends, so such children are started
    // from a thread of this layer that lasts as long as the process. What the child starts in
    // turn is not covered.
    Command& end_with_parent(bool on = true);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    bool inherits_environment() const { return inherit_env_; }
    const std::vector<EnvChange>& env_changes() const { return env_changes_; }
    Stdio input() const { return stdio_[0]; }
    Stdio output() const { return stdio_[1]; }
    Stdio errors() const { return stdio_[2]; }
    bool has_nonblocking_pipes() const { return nonblocking_; }
    bool ends_with_parent() const { return end_with_parent_; }

  private:
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> folder_;
    bool inherit_env_ = true;
    std::vector<EnvChange> env_changes_;
    Stdio stdio_[3] = {Stdio::inherit, Stdio::inherit, Stdio::inherit};
    bool nonblocking_ = false;
    bool end_with_parent_ = false;
};

enum class ProcessFailure {
    program_not_found,  // no such program (on PATH, or at the path given)
    working_folder,     // the working folder does not exist or cannot be entered
    start,              // the system refused the start: not executable, bad argument, no resources
    io,                 // creating pipes, waiting or reading failed
    timed_out,          // the time limit passed; the process group was killed
};

struct ProcessError {
    ProcessFailure failure = ProcessFailure::start;
    std::error_code code;  // the system's error; empty for timed_out

    // The system's text, such as "No such file or directory"; "timed out" for timed_out.
    std::string message() const;
};

// How a process ended.
class ExitStatus {
  public:
    ExitStatus() = default;
    // From the status word that waitpid reports.
    static ExitStatus from_wait_status(int status);

    bool success() const { return code() == 0; }
    // The exit code, when the process exited by itself.
    std::optional<int> code() const;
    // The signal that ended it, when one did.
    std::optional<int> signal() const;
    // "exit code 3" or "signal 9".
    std::string describe() const;

  private:
    int status_ = 0;
};

// A started child. Moving is cheap; `kill`, `wait` and `try_wait` may be called from
// different threads at once.
class Child {
  public:
    Child() noexcept;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    bool valid() const { return state_ != nullptr; }
    int pid() const;

    // Our ends of the piped streams; an invalid descriptor when not piped or already taken.
    Descriptor take_stdin();
    Descriptor take_stdout();
    Descriptor take_stderr();

    // SIGTERM to the child's process group (and to the child itself, should it have left the
    // group): the request to end that a program can act on before it goes. Nothing happens once
    // the child is reaped.
    Result<void, ProcessError> terminate();
    // The same with SIGKILL.
    Result<void, ProcessError> kill();
    // Waits up to `limit` for the child to exit, leaving it unreaped; true once it has exited
    // (or was reaped).
    bool exited_within(std::chrono::milliseconds limit);
    // Blocks until the child exits and reaps it. Repeated calls give the same status.
    Result<ExitStatus, ProcessError> wait();
    // The status when the child has exited (and is now reaped), none while it runs.
    Result<std::optional<ExitStatus>, ProcessError> try_wait();

    // A descriptor that becomes readable when the child exits; owned by the handle.
    int exit_descriptor() const;

    struct State;

  private:
    explicit Child(std::unique_ptr<State> state);
    friend Result<Child, ProcessError> spawn(const Command& command);
    std::unique_ptr<State> state_;
};

Result<Child, ProcessError> spawn(const Command& command);

// Starts the program outside our process tree, in a new session, with all three standard
// streams on the null device (the command's own choice of streams is ignored; so is
// `end_with_parent`: a detached program outlives us). The caller never
// waits for it and it never becomes our zombie. Failures of the start itself are reported.
Result<void, ProcessError> spawn_detached(const Command& command);

// How long a group asked to end has before it is killed. git needs only moments to remove its
// lock files on SIGTERM; the rest is room for a loaded machine's scheduling, and a program that
// ignores the request holds a stop back no longer than this.
inline constexpr std::chrono::milliseconds kEndGrace{300};

// Ends the children's process groups as a stop should: SIGTERM to each group first, as a
// program such as git removes its lock files on it and cannot on SIGKILL, then SIGKILL to each
// group once its child has exited or `grace` has passed. Blocks for at most `grace` in all,
// and not at all for children already reaped; none is reaped here.
void end_groups(std::span<Child* const> children, std::chrono::milliseconds grace = kEndGrace);

struct CommandOutput {
    ExitStatus status;
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, as bytes
};

// Runs a short command to its end, collecting both output streams whole. A piped standard
// input is closed at once. When the program exits, whatever it left in the pipes is read and
// any process still running in its group is killed. When `limit` passes first, the group is
// ended (`end_groups`) and the result is `ProcessFailure::timed_out`.
Result<CommandOutput, ProcessError> run_with_timeout(const Command& command,
                                                     std::chrono::milliseconds limit);

// A write to a gone reader becomes an EPIPE error instead of ending the program. Call at the
// start of every program; children still start with the default disposition.
void ignore_sigpipe();

}  // namespace kavrel::platform
