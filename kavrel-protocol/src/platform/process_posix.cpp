#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "platform/search_path.h"

extern char** environ;

namespace kavrel::platform {

struct Child::State {
    pid_t pid = -1;
    Descriptor exit_fd;  // pidfd
    Descriptor pipes[3];
    std::mutex mutex;
    std::optional<ExitStatus> status;  // set once reaped
    bool gone = false;                 // reaped, or reaped by someone else
};

namespace {

ProcessError error_of(ProcessFailure failure, int err) {
    return ProcessError{failure, std::error_code(err, std::system_category())};
}

ProcessError program_error(int err) {
    return error_of(err == ENOENT ? ProcessFailure::program_not_found : ProcessFailure::start, err);
}

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

std::string_view env_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

int open_cloexec(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Keeps a descriptor off 0..2, so that placing it on a standard stream in the child is always a
// real dup2 (which clears close-on-exec) and never a no-op.
int above_standard_streams(int fd) {
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// A pipe with both ends close-on-exec and above the standard streams.
Result<void, int> make_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    read_end = Descriptor(above_standard_streams(fds[0]));
    write_end = Descriptor(above_standard_streams(fds[1]));
    if (!read_end || !write_end) return fail(errno);
    return {};
}

bool is_executable_file(const std::string& path, bool* exists) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *exists = true;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Everything a start needs, made before anything is started, so the child side of a fork only
// makes system calls.
struct Prepared {
    std::string path;
    std::vector<std::string> arg_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    Descriptor folder;  // O_PATH descriptor of the working folder

    void seal() {
        for (auto& a : arg_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    if (command.inherits_environment()) {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    for (const auto& change : command.env_changes()) {
        std::erase_if(env, [&](const std::string& e) { return env_name(e) == change.name; });
        if (change.value) env.push_back(change.name + "=" + *change.value);
    }
    return env;
}

Result<std::string, ProcessError> find_program(const std::string& program,
                                               const std::vector<std::string>& env) {
    if (program.empty()) return fail(program_error(ENOENT));
    if (program.find('/') != std::string::npos) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(program, ec);
        if (ec) return fail(error_of(ProcessFailure::start, ec.value()));
        return absolute.string();
    }
    std::string search;
    auto it = std::find_if(env.begin(), env.end(),
                           [](const std::string& e) { return env_name(e) == "PATH"; });
    if (it != env.end()) {
        search = it->substr(5);
    } else if (const char* parent = ::getenv("PATH")) {
        search = parent;
    } else {
        search = "/bin:/usr/bin";
    }
    bool seen_unexecutable = false;
    for (const std::string_view dir : search_path_folders(search)) {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += program;
        bool exists = false;
        if (is_executable_file(candidate, &exists)) {
            std::error_code ec;
            auto absolute = std::filesystem::absolute(candidate, ec);
            return ec ? candidate : absolute.string();
        }
        seen_unexecutable = seen_unexecutable || exists;
    }
    return fail(seen_unexecutable ? error_of(ProcessFailure::start, EACCES)
                                  : program_error(ENOENT));
}

Result<Prepared, ProcessError> prepare(const Command& command) {
    Prepared p;
    const auto invalid = error_of(ProcessFailure::start, EINVAL);
    if (has_nul(command.program())) return fail(invalid);
    p.arg_storage.push_back(command.program());
    for (const auto& a : command.arguments()) {
        if (has_nul(a)) return fail(invalid);
        p.arg_storage.push_back(a);
    }
    for (const auto& change : command.env_changes()) {
        if (change.name.empty() || change.name.find('=') != std::string::npos ||
            has_nul(change.name) || (change.value && has_nul(*change.value))) {
            return fail(invalid);
        }
    }
    p.env_storage = child_environment(command);
    auto path = find_program(command.program(), p.env_storage);
    if (!path) return fail(path.error());
    p.path = std::move(*path);
    if (const auto& folder = command.folder()) {
        if (has_nul(folder->native()))
            return fail(error_of(ProcessFailure::working_folder, EINVAL));
        p.folder = Descriptor(open_cloexec(folder->c_str(), O_PATH | O_DIRECTORY));
        if (!p.folder) return fail(error_of(ProcessFailure::working_folder, errno));
        if (::faccessat(AT_FDCWD, folder->c_str(), X_OK, AT_EACCESS) != 0) {
            return fail(error_of(ProcessFailure::working_folder, errno));
        }
        p.folder = Descriptor(above_standard_streams(p.folder.release()));
        if (!p.folder) return fail(error_of(ProcessFailure::working_folder, errno));
    }
    p.seal();
    return p;
}

// Where the child side of a start failed; shared with the detached start.
enum : int { kStepFolder = 1, kStepExec = 2, kStepStreams = 3, kStepFork = 4, kStepGroup = 5 };

ProcessError step_error(int step, int err) {
    switch (step) {
        case kStepFolder:
            return error_of(ProcessFailure::working_folder, err);
        case kStepExec:
            return program_error(err);
        case kStepStreams:
            return error_of(ProcessFailure::io, err);
        default:
            return error_of(ProcessFailure::start, err);
    }
}

// Closes every descriptor from `from` up except `keep` (none when negative), without
// allocating.
void close_from(int from, int keep, int limit) {
    auto close_range = [limit](unsigned first, unsigned last) {
        if (first > last) return;
        if (::syscall(SYS_close_range, first, last, 0) == 0) return;
        for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) {
            ::close(static_cast<int>(fd));
        }
    };
    if (keep < from) {
        close_range(static_cast<unsigned>(from), UINT_MAX);
        return;
    }
    close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1));
    close_range(static_cast<unsigned>(keep + 1), UINT_MAX);
}

int descriptor_limit() {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    return open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
}

// Every signal back to its default action (SIGPIPE, ignored by us, included) and none blocked,
// as a new program expects.
void reset_signals() {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What the child side of a start left for us: it shares our memory until it execs.
struct StartReport {
    volatile int step = 0;
    volatile int err = 0;
};

struct ChildSetup {
    const Prepared* prepared;
    Stdio stdio[3];
    int child_ends[3];
    bool end_with_parent;
    pid_t parent;
    int fd_limit;
};

[[noreturn]] void child_failed(StartReport& report, int step) {
    report.err = errno;
    report.step = step;
    ::_exit(127);
}

// The child's side of a start, between vfork and exec: our memory is its memory, so it makes
// only system calls and writes nothing but the report. Every signal is blocked on entry.
[[noreturn]] void exec_child(const ChildSetup& c, StartReport& report) {
    if (::setpgid(0, 0) != 0) child_failed(report, kStepGroup);
    if (c.end_with_parent) {
        // Not SIGKILL: git removes its index.lock on SIGTERM, and a killed git leaves the
        // repository locked.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // We may have ended before the signal was asked for; then nobody waits for this child.
        if (::getppid() != c.parent) ::_exit(127);
    }
    for (int i = 0; i < 3; ++i) {
        if (c.stdio[i] == Stdio::null) {
            const int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) child_failed(report, kStepStreams);
            if (fd != i) {
                if (::dup2(fd, i) < 0) child_failed(report, kStepStreams);
                ::close(fd);
            }
        } else if (c.stdio[i] == Stdio::pipe) {
            // Our descriptors sit above the standard streams: a real dup2, which clears
            // close-on-exec on the copy.
            if (::dup2(c.child_ends[i], i) < 0) child_failed(report, kStepStreams);
        }
    }
    const Prepared& p = *c.prepared;
    if (p.folder && ::fchdir(p.folder.get()) != 0) child_failed(report, kStepFolder);
    // Descriptors a careless part of the program opened without close-on-exec stay ours.
    close_from(3, -1, c.fd_limit);
    reset_signals();
    ::execve(p.path.c_str(), const_cast<char* const*>(p.argv.data()),
             const_cast<char* const*>(p.envp.data()));
    child_failed(report, kStepExec);
}

// vfork: no copy of our page tables, however large the process (posix_spawn does the same,
// but has no way to ask for the parent-death signal). Our signals stay blocked while the child
// borrows this thread's stack, so no handler of ours can run on it.
Result<pid_t, ProcessError> start_child(const ChildSetup& setup) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    StartReport report;
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(setup, report);
    const int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(error_of(ProcessFailure::start, fork_err));
    if (report.step == 0) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(step_error(report.step, report.err));
}

// The thread that starts the children that must end with us. The parent-death signal is tied
// to the thread that started a child, not to the process; this thread lasts as long as the
// process (it is never joined, and its state is never destroyed).
class Starter {
  public:
    // The starter of this process; a child made by fork gets one of its own.
    static Starter& current() {
        static std::mutex mutex;
        static Starter* instance = nullptr;
        std::lock_guard lock(mutex);
        if (instance == nullptr || instance->owner_ != ::getpid()) instance = new Starter;
        return *instance;
    }

    Result<pid_t, ProcessError> start(const ChildSetup& setup) {
        Job job{&setup};
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        wake_.notify_one();
        done_.wait(lock, [&] { return job.result.has_value(); });
        return std::move(*job.result);
    }

  private:
    struct Job {
        const ChildSetup* setup;
        std::optional<Result<pid_t, ProcessError>> result;
    };

    Starter() : owner_(::getpid()) {
        // No signal is ever handled on this thread.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread([this] { serve(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    [[noreturn]] void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            auto result = start_child(*job->setup);
            lock.lock();
            job->result.emplace(std::move(result));
            done_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
};

// Blocks until the child has exited, without reaping it. `exit_fd` is our own copy of its
// pidfd, so a reap (and a reuse of the pid) in another thread meanwhile cannot mislead us.
int wait_exited(pid_t pid, const Descriptor& exit_fd) {
    if (exit_fd) {
        pollfd fd{exit_fd.get(), POLLIN, 0};
        while (true) {
            if (::poll(&fd, 1, -1) >= 0) return 0;
            if (errno != EINTR) return errno;
        }
    }
    siginfo_t info;
    while (true) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Whether `fd` becomes readable within `limit` (a pidfd does once its process has exited).
bool readable_within(const Descriptor& fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd watch{fd.get(), POLLIN, 0};
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready =
            ::poll(&watch, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// `signal` to the child's group and to the child; the caller holds the state's mutex.
Result<void, ProcessError> signal_group_locked(Child::State& s, int signal) {
    // Until it is reaped, the child's pid (and so its group id) cannot belong to anyone else.
    if (s.gone) return {};
    const int group_rc = ::kill(-s.pid, signal);
    const int group_err = errno;
    const int own_rc = ::kill(s.pid, signal);
    if (group_rc != 0 && own_rc != 0 && group_err != ESRCH) {
        return fail(error_of(ProcessFailure::io, group_err));
    }
    return {};
}

// Reaps the child if it has exited; the caller holds the state's mutex.
Result<bool, ProcessError> reap_locked(Child::State& s) {
    if (s.gone) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(s.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    s.gone = true;
    s.exit_fd.reset();
    if (r < 0) return fail(error_of(ProcessFailure::io, errno));  // reaped elsewhere
    s.status = ExitStatus::from_wait_status(status);
    return true;
}

Result<void, int> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
    return {};
}

// Reads what is there now, up to `rounds` buffers, so one busy stream cannot starve the other
// or the deadline. Closes the descriptor once the pipe has ended (or failed).
void read_available(Descriptor& fd, std::string& into, int rounds) {
    char buffer[65536];
    while (rounds-- > 0) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();
        return;
    }
}

}  // namespace

// --- Descriptor ---------------------------------------------------------------------------

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::reset() noexcept {
    // Linux releases the descriptor even when close reports EINTR; retrying could close another.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// --- Command --------------------------------------------------------------------------------

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

Command& Command::working_folder(std::filesystem::path folder) {
    folder_ = std::move(folder);
    return *this;
}

Command& Command::env(std::string name, std::string value) {
    env_changes_.push_back({std::move(name), std::move(value)});
    return *this;
}

Command& Command::env_remove(std::string name) {
    env_changes_.push_back({std::move(name), std::nullopt});
    return *this;
}

Command& Command::env_clear() {
    inherit_env_ = false;
    env_changes_.clear();
    return *this;
}

Command& Command::standard_input(Stdio s) {
    stdio_[0] = s;
    return *this;
}

Command& Command::standard_output(Stdio s) {
    stdio_[1] = s;
    return *this;
}

Command& Command::standard_error(Stdio s) {
    stdio_[2] = s;
    return *this;
}

Command& Command::nonblocking_pipes(bool on) {
    nonblocking_ = on;
    return *this;
}

Command& Command::end_with_parent(bool on) {
    end_with_parent_ = on;
    return *this;
}

// --- errors and statuses ----------------------------------------------------------------------

std::string ProcessError::message() const {
    if (failure == ProcessFailure::timed_out) return "timed out";
    return code.message();
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    s.status_ = status;
    return s;
}

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(status_)) return WTERMSIG(status_);
    return std::nullopt;
}

std::string ExitStatus::describe() const {
    if (auto c = code()) return "exit code " + std::to_string(*c);
    if (auto s = signal()) return "signal " + std::to_string(*s);
    return "status " + std::to_string(status_);
}

// --- Child ----------------------------------------------------------------------------------

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child() noexcept = default;
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->gone) return;
    }
    // Our pipe ends go first, so a child blocked on one of them is not left hanging on it.
    for (auto& p : state_->pipes) p.reset();
    (void)kill();
    (void)wait();
}

int Child::pid() const {
    return state_ ? state_->pid : -1;
}

Descriptor Child::take_stdin() {
    return state_ ? std::move(state_->pipes[0]) : Descriptor();
}
Descriptor Child::take_stdout() {
    return state_ ? std::move(state_->pipes[1]) : Descriptor();
}
Descriptor Child::take_stderr() {
    return state_ ? std::move(state_->pipes[2]) : Descriptor();
}

int Child::exit_descriptor() const {
    if (!state_) return -1;
    std::lock_guard lock(state_->mutex);
    return state_->exit_fd.get();
}

Result<void, ProcessError> Child::terminate() {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return signal_group_locked(*state_, SIGTERM);
}

Result<void, ProcessError> Child::kill() {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return signal_group_locked(*state_, SIGKILL);
}

bool Child::exited_within(std::chrono::milliseconds limit) {
    if (!state_) return true;
    Descriptor exit_fd;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->gone) return true;
        // Our own copy: a reap in another thread meanwhile closes the handle's.
        exit_fd = Descriptor(::fcntl(state_->exit_fd.get(), F_DUPFD_CLOEXEC, 3));
        if (!exit_fd) return false;
    }
    return readable_within(exit_fd, limit);
}

Result<ExitStatus, ProcessError> Child::wait() {
    if (!state_) return fail(error_of(ProcessFailure::io, ECHILD));
    Descriptor exit_fd;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->status) return *state_->status;
        if (state_->gone) return fail(error_of(ProcessFailure::io, ECHILD));
        if (state_->exit_fd) {
            exit_fd = Descriptor(::fcntl(state_->exit_fd.get(), F_DUPFD_CLOEXEC, 3));
            if (!exit_fd) return fail(error_of(ProcessFailure::io, errno));
        }
    }
    const int err = wait_exited(state_->pid, exit_fd);
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;  // another thread reaped it meanwhile
    if (err != 0 && err != ECHILD) return fail(error_of(ProcessFailure::io, err));
    auto reaped = reap_locked(*state_);
    if (!reaped) return fail(reaped.error());
    if (!state_->status) return fail(error_of(ProcessFailure::io, ECHILD));
    return *state_->status;
}

Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
    if (!state_) return fail(error_of(ProcessFailure::io, ECHILD));
    std::lock_guard lock(state_->mutex);
    auto reaped = reap_locked(*state_);
    if (!reaped) return fail(reaped.error());
    return state_->status;
}

// --- starting -------------------------------------------------------------------------------

Result<Child, ProcessError> spawn(const Command& command) {
    auto prepared = prepare(command);
    if (!prepared) return fail(prepared.error());

    auto state = std::make_unique<Child::State>();
    const Stdio stdio[3] = {command.input(), command.output(), command.errors()};
    Descriptor child_ends[3];
    for (int i = 0; i < 3; ++i) {
        if (stdio[i] != Stdio::pipe) continue;
        Descriptor read_end, write_end;
        if (auto r = make_pipe(read_end, write_end); !r) {
            return fail(error_of(ProcessFailure::io, r.error()));
        }
        child_ends[i] = std::move(i == 0 ? read_end : write_end);
        state->pipes[i] = std::move(i == 0 ? write_end : read_end);
        if (command.has_nonblocking_pipes()) {
            if (auto r = set_nonblocking(state->pipes[i].get()); !r) {
                return fail(error_of(ProcessFailure::io, r.error()));
            }
        }
    }

    ChildSetup setup{&*prepared,
                     {stdio[0], stdio[1], stdio[2]},
                     {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()},
                     command.ends_with_parent(),
                     ::getpid(),
                     descriptor_limit()};
    auto start = [&]() -> Result<pid_t, ProcessError> {
        if (!command.ends_with_parent()) return start_child(setup);
        try {
            return Starter::current().start(setup);
        } catch (const std::system_error& e) {  // its thread could not be made
            return fail(error_of(ProcessFailure::start, e.code().value()));
        }
    };
    auto pid = start();
    if (!pid) return fail(pid.error());
    state->pid = *pid;

    const long pidfd = ::syscall(SYS_pidfd_open, state->pid, 0);
    if (pidfd < 0) {
        const int err = errno;
        Child doomed(std::move(state));  // killed and reaped on the way out
        return fail(error_of(ProcessFailure::io, err));
    }
    state->exit_fd = Descriptor(static_cast<int>(pidfd));
    return Child(std::move(state));
}

namespace {

struct ChildReport {
    int step;
    int err;
};

[[noreturn]] void report_and_exit(int fd, int step) {
    const ChildReport report{step, errno};
    ssize_t n;
    do {
        n = ::write(fd, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// The grandchild's side of a detached start: only system calls from here on.
[[noreturn]] void exec_detached(const Prepared& p, int report_fd, int fd_limit) {
    reset_signals();

    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(report_fd, kStepStreams);
    for (int i = 0; i < 3; ++i) {
        if (null_fd != i && ::dup2(null_fd, i) < 0) report_and_exit(report_fd, kStepStreams);
    }
    if (p.folder && ::fchdir(p.folder.get()) != 0) report_and_exit(report_fd, kStepFolder);
    close_from(3, report_fd, fd_limit);
    ::execve(p.path.c_str(), const_cast<char* const*>(p.argv.data()),
             const_cast<char* const*>(p.envp.data()));
    report_and_exit(report_fd, kStepExec);
}

}  // namespace

Result<void, ProcessError> spawn_detached(const Command& command) {
    auto prepared = prepare(command);
    if (!prepared) return fail(prepared.error());
    Descriptor report_read, report_write;
    if (auto r = make_pipe(report_read, report_write); !r) {
        return fail(error_of(ProcessFailure::io, r.error()));
    }
    const int fd_limit = descriptor_limit();

    const pid_t middle = ::fork();
    if (middle < 0) return fail(error_of(ProcessFailure::start, errno));
    if (middle == 0) {
        // The middle process leads a new session and exits at once, so the program it starts
        // is adopted by init and can never take a controlling terminal.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) report_and_exit(report_write.get(), kStepFork);
        if (grandchild > 0) ::_exit(0);
        exec_detached(*prepared, report_write.get(), fd_limit);
    }
    report_write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    ChildReport report{};
    size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n =
            ::read(report_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return {};  // the exec closed the report pipe: the program runs
    if (got < sizeof report) return fail(error_of(ProcessFailure::io, EPIPE));
    return fail(step_error(report.step, report.err));
}

Result<CommandOutput, ProcessError> run_with_timeout(const Command& command,
                                                     std::chrono::milliseconds limit) {
    Command piped = command;
    piped.standard_output(Stdio::pipe).standard_error(Stdio::pipe).nonblocking_pipes();
    auto spawned = spawn(piped);
    if (!spawned) return fail(spawned.error());
    Child child = std::move(*spawned);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    child.take_stdin().reset();
    Descriptor out = child.take_stdout();
    Descriptor err = child.take_stderr();
    CommandOutput result;

    bool exited = false;
    while (!exited) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            Child* const timed_out[] = {&child};
            end_groups(timed_out);
            (void)child.wait();
            return fail(ProcessError{ProcessFailure::timed_out, {}});
        }
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {child.exit_descriptor(), POLLIN, 0};
        if (out) fds[n++] = {out.get(), POLLIN, 0};
        if (err) fds[n++] = {err.get(), POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(error_of(ProcessFailure::io, errno));
        }
        if (out) read_available(out, result.out, 16);
        if (err) read_available(err, result.err, 16);
        exited = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    // Stragglers in its group would hold the pipes open; once they are stopped, whatever the
    // program wrote before it exited is all that is left in the pipes.
    (void)child.kill();
    if (out) read_available(out, result.out, INT_MAX);
    if (err) read_available(err, result.err, INT_MAX);
    auto status = child.wait();
    if (!status) return fail(status.error());
    result.status = *status;
    return result;
}

void end_groups(std::span<Child* const> children, std::chrono::milliseconds grace) {
    for (Child* child : children) (void)child->terminate();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (Child* child : children) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        (void)child->exited_within(std::max(left, std::chrono::milliseconds(0)));
        // What ignored the request, and what the child left running in its group.
        (void)child->kill();
    }
}

void ignore_sigpipe() {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace kavrel::platform
