// Connect against the real daemon program on temporary homes: a daemon is started when none
// runs and reused when one does; records that lead nowhere, or to the wrong process, or to a
// pipe that stays busy, read as no daemon; a daemon of another protocol or an older version is
// replaced or refused; a start that never answers times out. And the stop for update.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "client/daemon_files.h"
#include "client_home.h"
#include "fake_daemon.h"
#include "home/home.h"
#include "platform/file_lock.h"
#include "support/coroutines.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;
using kavrel::testing::TestRuntime;
using testing::DaemonHome;
using testing::FakeDaemon;
using testing::FakeDaemonAnswers;
using Connected = Result<std::shared_ptr<DaemonClient>, ClientError>;
using Kind = ClientError::Kind;

std::string cmdline_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : args) {
        if (c == '\0') c = ' ';
    }
    return args;
}

// The pid of the daemon a connection reached, as the daemon itself reports it.
std::uint32_t daemon_pid(TestRuntime& rt, const std::shared_ptr<DaemonClient>& client) {
    auto status = rt.run(client->status());
    EXPECT_TRUE(status) << status.error().message();
    return status ? status->pid : 0;
}

// A pid that belonged to a process which has ended and been reaped.
std::uint32_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

TEST(ClientConnect, StartsADetachedDaemonWhenNoneRunsAndReusesItAfterwards) {
    DaemonHome home;
    // Descriptors a careless start would hand on: a file and a pipe, neither close-on-exec.
    const std::filesystem::path marker = home.scratch("marker");
    const int marker_fd = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string our_pipe = kavrel::testing::descriptor_target(::getpid(), pipe_fds[0]);

    TestRuntime rt;
    Connected first = rt.run(DaemonClient::connect(home.options()));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE((*first)->handshake().compatible);
    const std::uint32_t pid = daemon_pid(rt, *first);
    auto record = home.discovery();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, pid);

    EXPECT_EQ(cmdline_of(static_cast<int>(pid)), std::string(testing::kDaemonBinary) + " --home " +
                                                     home.home().string() +
                                                     " --mock-engine --idle-timeout-secs 120 ");
    // Detached: not our child, in a session of its own, and no zombie left behind.
    auto stat = kavrel::testing::proc_stat(static_cast<int>(pid));
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->ppid, ::getpid());
    EXPECT_NE(stat->session, ::getsid(0));
    EXPECT_TRUE(kavrel::testing::own_children().empty()) << "a child of the start was left";
    for (const int fd : kavrel::testing::open_descriptors(static_cast<int>(pid))) {
        const std::string target = kavrel::testing::descriptor_target(static_cast<int>(pid), fd);
        EXPECT_NE(target, marker.string()) << "fd " << fd;
        EXPECT_NE(target, our_pipe) << "fd " << fd;
    }

    Connected second = rt.run(DaemonClient::connect(home.options()));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(daemon_pid(rt, *second), pid) << "the running daemon is reused";
    EXPECT_EQ((*second)->handshake().daemon_epoch, (*first)->handshake().daemon_epoch);
    EXPECT_EQ(kavrel::testing::processes_mentioning(home.home().string()).size(), 1u);

    ::close(marker_fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(ClientConnect, RecordsThatLeadToNoUsableDaemonStartANewOne) {
    struct Case {
        const char* why;
        // Prepares the home; what it returns stays alive until the connect has ended.
        std::function<std::shared_ptr<void>(const DaemonHome&, const asio::any_io_executor&)>
            prepare;
    };
    const Case cases[] = {
        {"daemon.json of a daemon whose pid is gone",
         [](const DaemonHome& home, const asio::any_io_executor&) {
             home.write_discovery(testing::record_for("@kavrel-client-test-gone", gone_pid()),
                                  "stale-token");
             return std::shared_ptr<void>();
         }},
        {"daemon.json without a token",
         [](const DaemonHome& home, const asio::any_io_executor&) {
             home.write_discovery(testing::record_for("@kavrel-client-test-gone", gone_pid()), "");
             return std::shared_ptr<void>();
         }},
        {"a pipe whose backlog stays full",
         [](const DaemonHome& home, const asio::any_io_executor& executor) {
             auto listener =
                 platform::PipeListener::create(executor, testing::unique_endpoint(), 0);
             EXPECT_TRUE(listener);
             struct Busy {
                 platform::PipeListener listener;
                 std::vector<platform::PipeStream> queued;
             };
             auto busy = std::make_shared<Busy>(Busy{std::move(listener).value(), {}});
             for (int i = 0; i < 64; ++i) {
                 auto c = platform::connect_pipe(executor, busy->listener.endpoint());
                 if (!c) {
                     EXPECT_TRUE(platform::is_pipe_busy(c.error())) << c.error().message();
                     break;
                 }
                 busy->queued.push_back(std::move(c).value());
             }
             // Our own pid, so only the busy pipe stands in the way.
             home.write_discovery(testing::record_for(busy->listener.endpoint(),
                                                      static_cast<std::uint32_t>(::getpid())),
                                  "token");
             return std::static_pointer_cast<void>(busy);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DaemonHome home;
        TestRuntime rt;
        std::shared_ptr<void> kept = c.prepare(home, rt.executor());
        Connected connected = rt.run(DaemonClient::connect(home.options()));
        ASSERT_TRUE(connected) << connected.error().message();
        const std::uint32_t pid = daemon_pid(rt, *connected);
        EXPECT_NE(pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(home.discovery()->pid, pid);
    }
}

TEST(ClientConnect, ARecordNamingAnotherProcesssPipeGetsNoTokenAndADaemonIsStarted) {
    DaemonHome home;
    TestRuntime rt;
    auto listener = platform::PipeListener::create(rt.executor(), testing::unique_endpoint());
    ASSERT_TRUE(listener);
    // The pipe is ours, the record says it belongs to our parent.
    home.write_discovery(
        testing::record_for(listener->endpoint(), static_cast<std::uint32_t>(::getppid())),
        "must-not-leak");

    Connected connected = rt.run(DaemonClient::connect(home.options()));
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_NE(daemon_pid(rt, *connected), static_cast<std::uint32_t>(::getpid()));

    // The client connected, checked the server and left before sending a byte.
    std::string sent = rt.run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await listener->accept();
        if (!stream) co_return "no connection";
        std::string bytes;
        boost::system::error_code ec;
        co_await asio::async_read(stream->socket, asio::dynamic_buffer(bytes),
                                  asio::redirect_error(asio::use_awaitable, ec));
        co_return bytes;
    }());
    EXPECT_EQ(sent, "");
}

// What connect does with a daemon that is not of our protocol or is older than we are.
struct ReplaceCase {
    const char* why;
    FakeDaemonAnswers answers;
    bool force_drain = false;
    bool replace_outdated = true;
    // The connect's end: the fake kept (its connection returned), a new real daemon, or this
    // error text.
    enum { fake, started, refused } outcome;
    std::vector<std::string> asked;  // of the fake, in order
};

TEST(ClientConnect, IncompatibleAndOutdatedDaemonsAreReplacedOrRefused) {
    const ReplaceCase cases[] = {
        {"incompatible and busy: refused",
         {.daemon_version = "1.8.0",
          .protocol_version = "0.3.0",
          .compatible = false,
          .active_turns = 1,
          .drain_agrees = false},
         false,
         true,
         ReplaceCase::refused,
         {"handshake", "handshake", "drain"}},
        {"incompatible and busy, forced: drained, and a new daemon started",
         {.daemon_version = "1.8.0",
          .protocol_version = "0.3.0",
          .compatible = false,
          .active_turns = 1,
          .drain_agrees = false},
         true,
         true,
         ReplaceCase::started,
         {"handshake", "handshake", "drain force"}},
        {"incompatible and idle: drained",
         {.daemon_version = "1.8.0", .protocol_version = "0.3.0", .compatible = false},
         false,
         true,
         ReplaceCase::started,
         {"handshake", "handshake", "drain"}},
        {"older and idle: drained and replaced",
         {.daemon_version = "1.6.9"},
         false,
         true,
         ReplaceCase::started,
         {"handshake", "status", "drain"}},
        {"older with a turn: used rather than interrupted",
         {.daemon_version = "1.6.9", .active_turns = 1},
         false,
         true,
         ReplaceCase::fake,
         {"handshake", "status"}},
        {"older, refusing the drain: reopened through the record and used",
         {.daemon_version = "1.6.9", .drain_agrees = false},
         false,
         true,
         ReplaceCase::fake,
         {"handshake", "status", "drain", "handshake"}},
        {"the same version",
         {.daemon_version = "1.7.0"},
         false,
         true,
         ReplaceCase::fake,
         {"handshake"}},
        {"a newer version",
         {.daemon_version = "1.8.0"},
         false,
         true,
         ReplaceCase::fake,
         {"handshake"}},
        {"a version that is no triple",
         {.daemon_version = "dev"},
         false,
         true,
         ReplaceCase::fake,
         {"handshake"}},
        {"older, but replacing is off",
         {.daemon_version = "1.0.0"},
         false,
         false,
         ReplaceCase::fake,
         {"handshake"}},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.why);
        DaemonHome home;
        TestRuntime rt;
        auto fake = FakeDaemon::start(rt.executor(), home, c.answers);
        ConnectOptions options = home.options();
        options.force_drain = c.force_drain;
        options.replace_outdated = c.replace_outdated;
        Connected connected = rt.run(DaemonClient::connect(options));
        switch (c.outcome) {
            case ReplaceCase::fake:
                ASSERT_TRUE(connected) << connected.error().message();
                EXPECT_EQ((*connected)->handshake().daemon_epoch, "fake-epoch");
                EXPECT_FALSE(fake->stopped());
                break;
            case ReplaceCase::started:
                ASSERT_TRUE(connected) << connected.error().message();
                EXPECT_NE((*connected)->handshake().daemon_epoch, "fake-epoch");
                EXPECT_EQ((*connected)->handshake().protocol_version, "0.2.0");
                EXPECT_NE(daemon_pid(rt, *connected), static_cast<std::uint32_t>(::getpid()));
                break;
            case ReplaceCase::refused:
                ASSERT_FALSE(connected);
                EXPECT_EQ(connected.error().kind, Kind::IncompatibleProtocol);
                EXPECT_EQ(connected.error().message(),
                          "incompatible daemon protocol version 0.3.0 (daemon 1.8.0; client "
                          "requires 0.2.0)");
                EXPECT_TRUE(kavrel::testing::processes_mentioning(home.home().string()).empty())
                    << "nothing is started";
                break;
        }
        EXPECT_EQ(fake->asked(), c.asked);
    }
}

// The start of a stand-in daemon that connect starts as its daemon program: it takes
// daemon.lock, listens on a pipe of its own and publishes daemon.json for it under its own pid,
// as a daemon does. What follows reads each request and writes its method, one a line, to
// "<its path>.asked".
constexpr const char* kPublishingDaemon = R"(
import fcntl, json, os, socket, sys
home = sys.argv[sys.argv.index("--home") + 1]
folder = os.path.join(home, "daemon")
os.makedirs(folder, exist_ok=True)
lock = open(os.path.join(folder, "daemon.lock"), "a")
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
name = "kavrel-client-test-started-%d" % os.getpid()
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("\0" + name)
server.listen(8)
with open(os.path.join(folder, "daemon.token"), "w") as out:
    out.write("fake-token\n")
record = {"pid": os.getpid(), "daemon_epoch": "fake-epoch", "daemon_version": "9.0.0",
          "protocol_version": "0.3.0", "ipc_endpoint": "@" + name, "ws_port": 1,
          "started_at_ms": 1}
with open(os.path.join(folder, "daemon.json.tmp"), "w") as out:
    json.dump(record, out)
os.replace(os.path.join(folder, "daemon.json.tmp"), os.path.join(folder, "daemon.json"))

def note(request):
    with open(sys.argv[0] + ".asked", "a") as out:
        out.write(request.get("method", "?") + "\n")
)";

// Answers every request with an incompatible handshake.
constexpr const char* kAnswersIncompatible = R"(
while True:
    connection, _ = server.accept()
    for line in connection.makefile("r"):
        request = json.loads(line)
        note(request)
        result = {"daemon_epoch": "fake-epoch", "daemon_version": "9.0.0",
                  "protocol_version": "0.3.0", "compatible": False, "engine_default": "mock"}
        reply = {"jsonrpc": "2.0", "id": request.get("id"), "result": result}
        connection.sendall((json.dumps(reply) + "\n").encode())
    connection.close()
)";

// Accepts, reads and never answers; a connection stays open until the client leaves.
constexpr const char* kNeverAnswers = R"(
while True:
    connection, _ = server.accept()
    for line in connection.makefile("r"):
        note(json.loads(line))
    connection.close()
)";

// The stand-in daemon `then` completes, as a program in the scratch folder; its path. It
// records what it was asked in "daemon.py.asked" there.
std::filesystem::path publishing_daemon(const DaemonHome& home, const char* then) {
    const std::filesystem::path script = home.scratch("daemon.py");
    kavrel::testing::write_text(script, std::string(kPublishingDaemon) + then);
    const std::filesystem::path program = home.scratch("publishing-daemon");
    kavrel::testing::write_script(program, "exec python3 '" + script.string() + "' \"$@\"\n");
    return program;
}

TEST(ClientConnect, StartsThatFailNeverBecomeReadyOrTurnOutIncompatible) {
    struct Case {
        const char* why;
        // Writes the daemon program into the scratch folder; its path.
        std::function<std::filesystem::path(const DaemonHome&)> program;
        std::chrono::milliseconds startup_timeout;
        Kind kind;
        std::string message;  // "{program}" stands for the program's path
        // What the program was asked, when it records that.
        std::optional<std::string> asked;
    };
    const Case cases[] = {
        {"a program that does not exist",
         [](const DaemonHome& home) { return home.scratch("no-such-daemon"); }, 10s,
         Kind::SpawnFailed, "failed to spawn kavrel-daemon: {program}: No such file or directory",
         std::nullopt},
        {"a program that starts and never publishes a record",
         [](const DaemonHome& home) {
             const std::filesystem::path silent = home.scratch("silent-daemon");
             kavrel::testing::write_script(silent, "exit 0\n");
             return silent;
         },
         300ms, Kind::StartupTimeout, "timed out waiting 300ms for kavrel-daemon to become ready",
         std::nullopt},
        // Failed at once rather than after the deadline (a time-out would be StartupTimeout),
        // and never drained: a daemon just started is not replaced again.
        {"a freshly started daemon of another protocol",
         [](const DaemonHome& home) { return publishing_daemon(home, kAnswersIncompatible); }, 10s,
         Kind::IncompatibleProtocol,
         "incompatible daemon protocol version 0.3.0 (daemon 9.0.0; client requires 0.2.0)",
         std::string(wire::method::handshake) + "\n"},
        // Its handshake is cut off at the deadline; the limit leaves its start ample time to
        // publish the record first.
        {"a program that publishes a record, holds the lock and never answers",
         [](const DaemonHome& home) { return publishing_daemon(home, kNeverAnswers); }, 3s,
         Kind::StartupTimeout, "timed out waiting 3s for kavrel-daemon to become ready",
         std::string(wire::method::handshake) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DaemonHome home;
        ConnectOptions options = home.options();
        options.daemon_binary = c.program(home);
        options.startup_timeout = c.startup_timeout;
        const auto started = std::chrono::steady_clock::now();
        // On a runtime that must be left without work: nothing a failed start opened, an
        // abandoned handshake's reader and writer included, outlives the connect.
        std::optional<Connected> connected;
        kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
            connected.emplace(co_await DaemonClient::connect(options));
        }());
        ASSERT_TRUE(connected);
        ASSERT_FALSE(*connected);
        const ClientError& error = connected->error();
        EXPECT_EQ(error.kind, c.kind);
        std::string message = c.message;
        if (const std::size_t at = message.find("{program}"); at != std::string::npos) {
            message.replace(at, 9, options.daemon_binary.string());
        }
        EXPECT_EQ(error.message(), message);
        if (c.kind == Kind::StartupTimeout) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, c.startup_timeout)
                << "not before its deadline";
        }
        if (c.asked) {
            EXPECT_EQ(kavrel::testing::read_text(home.scratch("daemon.py.asked")), *c.asked);
        }
    }
}

// The home comes from the explicit folder, KAVREL_HOME, TOLV_HOME or the user's passwd entry,
// never from $HOME, so no environment leaves it unresolved: only a user without a passwd
// entry (a container's arbitrary uid) has none. Becoming one takes root, in a child.
TEST(ClientConnect, AUserWithoutAPasswdEntryGetsHomeNotFound) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming a user without a passwd entry takes root";
    uid_t stranger = 3'000'000'000u;
    while (::getpwuid(stranger) != nullptr) ++stranger;
    DaemonHome home;
    kavrel::testing::ScopedEnv unresolved("KAVREL_HOME", std::nullopt);
    unresolved.set("TOLV_HOME", std::nullopt);
    int seen[2];
    ASSERT_EQ(::pipe(seen), 0);
    const int code = kavrel::testing::run_in_child([&] {
        ::close(seen[0]);
        if (::setuid(stranger) != 0) return 2;
        TestRuntime rt;
        ConnectOptions options = home.options();
        options.home = std::nullopt;
        Connected connected = rt.run(DaemonClient::connect(options));
        std::string text = "connected";
        if (!connected) {
            text = (connected.error().kind == Kind::HomeNotFound ? "HomeNotFound " : "other ") +
                   connected.error().message();
        }
        kavrel::testing::write_all(seen[1], text);
        return 0;
    });
    ::close(seen[1]);
    const std::string outcome = kavrel::testing::read_all(seen[0]);
    ::close(seen[0]);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(outcome, "HomeNotFound could not resolve kavrel home directory");
}

TEST(ClientStopForUpdate, DrainsTheDaemonAndLeavesTheLockFreeAndTheDaemonGone) {
    DaemonHome home;
    TestRuntime rt;
    using Stop = codec::StopDaemonForUpdateResult;

    auto nothing = rt.run(stop_daemon_for_update_task(home.home(), false));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, (Stop{false, false, true, 0, 0})) << "no daemon.lock at all";

    Connected connected = rt.run(DaemonClient::connect(home.options()));
    ASSERT_TRUE(connected) << connected.error().message();
    const int pid = static_cast<int>(daemon_pid(rt, *connected));
    auto created = rt.run(
        (*connected)->create_session(wire::CreateSessionRequest{.cwd = home.home().string()}));
    ASSERT_TRUE(created) << created.error().message();

    // A turn that runs until it is cancelled.
    auto turn = runtime::spawn_task(rt.executor(),
                                    (*connected)->prompt(created->session_id, "/hold on"), "turn");
    for (int i = 0; i < 500; ++i) {
        auto status = rt.run((*connected)->status());
        if (status && status->active_turns == 1) break;
        std::this_thread::sleep_for(10ms);
    }
    auto refused = rt.run(DaemonClient::stop_for_update(home.home(), false));
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(*refused, (Stop{true, false, false, 1, 0})) << "busy and not forced";
    EXPECT_TRUE(probe_daemon_running(home.home()));

    auto stopped = rt.run(stop_daemon_for_update_task(home.home(), true));
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, (Stop{true, true, true, 1, 0}));
    EXPECT_TRUE(kavrel::testing::wait_until_ended(pid));
    EXPECT_FALSE(probe_daemon_running(home.home()));
    auto lock = platform::FileLock::open(home::daemon_lock_path(home.home()));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->try_lock()) << "the lock is free";

    // The turn's request saw the pipe end.
    auto ended = rt.run(turn.join());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
}

TEST(ClientStopForUpdate, StopsAnIncompatibleDaemonAndLeavesALockedHomeWithoutRecordAlone) {
    DaemonHome home;
    TestRuntime rt;
    using Stop = codec::StopDaemonForUpdateResult;
    auto fake = FakeDaemon::start(
        rt.executor(), home,
        {.daemon_version = "9.0.0", .protocol_version = "9.0.0", .compatible = false});
    auto stopped = rt.run(DaemonClient::stop_for_update(home.home(), false));
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, (Stop{true, true, true, 0, 0}));
    EXPECT_EQ(fake->asked(), (std::vector<std::string>{"handshake", "drain"}));

    // A lock held, and daemon.json gone.
    auto held = platform::FileLock::open(home::daemon_lock_path(home.home()));
    ASSERT_TRUE(held && held->try_lock());
    std::filesystem::remove(home::daemon_json_path(home.home()));
    auto alone = rt.run(DaemonClient::stop_for_update(home.home(), true));
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, (Stop{true, false, false, 0, 0}));
}

}  // namespace
}  // namespace kavrel::client
