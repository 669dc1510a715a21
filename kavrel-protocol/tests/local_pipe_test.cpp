/*
 * Runs the local pipe layer over Unix sockets with abstract names and checks line echoes,
 * ownership of a name, peer credentials, a full backlog and a client that is killed. Coroutines
 * run on a TestRuntime, and many of them hand their result to the test thread through a future
 * that await_future reads under a time limit. Where a second process is needed, the test builds a
 * RawAddress, forks a child that makes raw system calls, and learns the child's verdict from its
 * exit code. Listeners are declared after the runtime they use and before the server that borrows
 * them, so destruction runs in the order the coroutines need.
 */
#include "platform/local_pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/line_stream.h"
#include "support/coroutines.h"
#include "support/hang_limit.h"

namespace kavrel::platform {
namespace {

using kavrel::testing::kHangLimit;
using kavrel::testing::TestRuntime;

// Set during static initialisation, before a test runs. A write to a socket whose peer has gone
// can raise SIGPIPE, which by default ends the whole process; when ignored, the write fails with
// an error instead. Forked children inherit the setting.
[[maybe_unused]] const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// The process id keeps test programs that run side by side apart, and the atomic counter does so
// for calls within one of them: process 1234 gets "@kavrel-test-1234-1" first, then
// "@kavrel-test-1234-2".
std::string unique_endpoint() {
    static std::atomic<int> counter{0};
    return "@kavrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Both arguments are taken by value so that they live in the coroutine frame after start() has
// returned. T cannot be void, because set_value() is given the awaited value.
template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> body, std::promise<T> done) {
    try {
        done.set_value(co_await std::move(body));
    } catch (...) {
        // The coroutine is spawned detached, so an exception that left it would reach nobody.
        // Stored here, it is rethrown by get() in the thread that waits.
        done.set_exception(std::current_exception());
    }
}

// Starts `body` on the pool; its result comes through the future.
template <class T>
std::future<T> start(const asio::any_io_executor& executor, asio::awaitable<T> body) {
    std::promise<T> done;
    // Taken before the promise moves into the coroutine; a promise that has been moved from has no
    // shared state left to give out.
    std::future<T> result = done.get_future();
    asio::co_spawn(executor, fulfil(std::move(body), std::move(done)), asio::detached);
    return result;
}

// Turns a coroutine that never ends into a failed test rather than a stuck run. get() uses up the
// future, so call this once for each future.
template <class T>
T await_future(std::future<T>& f) {
    if (f.wait_for(kHangLimit) != std::future_status::ready) {
        throw std::runtime_error("coroutine did not finish: hang");
    }
    return f.get();
}

// The abstract address built before a fork, so the child needs no allocation.
struct RawAddress {
    // Zeroed, because the first byte of sun_path must be NUL to mark an abstract name; the
    // constructor leaves that byte alone.
    sockaddr_un addr{};
    socklen_t length = 0;

    // The NUL takes the place of the "@", and the length counts it plus the name without a
    // terminator. For "@abc", three bytes go to sun_path + 1 and the length is the path offset
    // plus 4. Abstract names include every byte the length covers, so passing the size of the
    // whole struct would name a different socket. The endpoint must not be empty and must fit
    // sun_path.
    explicit RawAddress(const std::string& endpoint) {
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, endpoint.data() + 1, endpoint.size() - 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint.size());
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Forks a child that runs `body` (raw system calls only) and exits with its result.
template <class Body>
pid_t fork_child(Body body) {
    const pid_t pid = ::fork();
    // Only the forking thread exists in the child, so a lock that another thread held at that
    // moment, such as the allocator's, would stay locked for good; hence the limit to raw system
    // calls. _exit() also skips the exit handlers and stdio buffers copied from the parent.
    if (pid == 0) ::_exit(body());
    if (pid < 0) std::abort();
    return pid;
}

// Blocks until the child ends, and reaps it. Death by a signal is reported as 128 plus its number,
// so SIGKILL gives 137 and cannot be mistaken for the small codes the children return themselves.
int exit_code_of(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- Round trips ----

asio::awaitable<void> echo(PipeStream stream) {
    LineReader reader(stream.socket);
    LineWriter writer(stream.socket);
    std::vector<runtime::OutgoingItem> out(1);
    for (;;) {
        auto line = co_await reader.read_line(kNoLineLimit);
        if (!line) co_return;
        out[0] = std::string(*line);
        // The writer returns an error code that is true on failure; a client that has gone simply
        // ends its own echo.
        if (co_await writer.write(out)) co_return;
    }
}

// Accepts and echoes until the listener is closed or the coroutine is cancelled.
asio::awaitable<void> serve_echo(PipeListener& listener) {
    for (;;) {
        auto stream = co_await listener.accept();
        if (!stream) co_return;
        // Each connection gets a coroutine of its own, so a slow client does not keep the loop
        // from accepting the next. These coroutines are not waited for when the loop ends.
        asio::co_spawn(listener.executor(), echo(std::move(*stream)), asio::detached);
    }
}

// An echo server on a strand of its own; stop() closes the listener there and waits for the
// accept loop to end, so the listener can go.
class EchoServer {
  public:
    // Keeps only a reference, so the listener has to outlive this object. The strand is
    // initialised before the body spawns the accept loop on it.
    EchoServer(TestRuntime& rt, PipeListener& listener)
        : listener_(listener), strand_(asio::make_strand(rt.executor())) {
        done_ = asio::co_spawn(strand_, serve_echo(listener_), asio::use_future);
    }
    ~EchoServer() {
        // Posted to the strand so that close() cannot run at the same moment as a step of the
        // accept loop on another thread.
        asio::post(strand_, [this] { listener_.close(); });
        // Until the loop has ended, both the posted handler and the coroutine still use this
        // object and the listener.
        await_future(done_);
    }

  private:
    PipeListener& listener_;
    asio::strand<asio::any_io_executor> strand_;
    std::future<void> done_;
};

// Returns an empty string on success and otherwise text that names the failed step, because the
// ASSERT macros contain a plain return and cannot be used in a coroutine. The endpoint is a copy,
// so the caller's string need not outlive the run.
asio::awaitable<std::string> round_trips(std::string endpoint, int id, int count) {
    auto opened = co_await open_pipe(endpoint);
    if (!opened) co_return "open: " + opened.error().error.message();
    PipeStream stream = std::move(*opened);
    LineReader reader(stream.socket);
    LineWriter writer(stream.socket);
    std::vector<runtime::OutgoingItem> out(1);
    for (int i = 0; i < count; ++i) {
        out[0] = "client " + std::to_string(id) + " line " + std::to_string(i) + " " +
                 std::string(static_cast<std::size_t>(i * 37 % 5000), 'p');
        if (auto ec = co_await writer.write(out)) co_return "write: " + ec.message();
        auto back = co_await reader.read_line(kNoLineLimit);
        if (!back) co_return "read failed at line " + std::to_string(i);
        if (*back != out[0].text()) co_return "wrong echo at line " + std::to_string(i);
    }
    co_return "";
}

TEST(LocalPipe, EchoRoundTripsWithConcurrentClients) {
    const struct { int clients, lines; } cases[] = {{1, 300}, {16, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.clients) + " clients");
        TestRuntime rt(4);
        const std::string endpoint = unique_endpoint();
        auto listener = PipeListener::create(rt.executor(), endpoint);
        ASSERT_TRUE(listener) << listener.error().message();
        // Declared last of the three, so it is destroyed first: the accept loop ends while the
        // listener and the runtime still exist.
        EchoServer server(rt, *listener);

        std::vector<std::future<std::string>> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(
                asio::co_spawn(rt.executor(), round_trips(endpoint, i, c.lines), asio::use_future));
        }
        // EXPECT rather than ASSERT, so a wrong result from one client does not stop the test from
        // waiting for the others before the server goes.
        for (auto& f : clients) EXPECT_EQ(await_future(f), "");
    }
}

// ---- One listener per name ----

TEST(LocalPipe, SecondListenerOnTheSameNameFails) {
    TestRuntime rt(1);
    const std::string endpoint = unique_endpoint();
    auto first = PipeListener::create(rt.executor(), endpoint);
    ASSERT_TRUE(first) << first.error().message();

    // The first listener is still open here, so the name is taken even though both belong to the
    // same process.
    auto second = PipeListener::create(rt.executor(), endpoint);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), boost::system::errc::address_in_use) << second.error().message();

    // The name belongs to the listener alone: no file on disk keeps it once it closes.
    first->close();
    auto third = PipeListener::create(rt.executor(), endpoint);
    EXPECT_TRUE(third) << third.error().message();
}

// sun_path holds 108 bytes on Linux. "@" with 107 letters fills it exactly, as the "@" becomes the
// leading NUL; one letter more does not fit.
TEST(LocalPipe, MalformedEndpointsAreRefused) {
    const struct {
        const char* why;
        std::string endpoint;
        bool valid;
    } cases[] = {
        {"empty", "", false},
        {"no name", "@", false},
        {"no @", "kavrel-d-00", false},
        {"a file path", "/tmp/kavrel-d-00", false},
        {"longest name that fits", "@" + std::string(107, 'n'), true},
        {"one byte too long", "@" + std::string(108, 'n'), false},
    };
    TestRuntime rt(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto listener = PipeListener::create(rt.executor(), c.endpoint);
        EXPECT_EQ(listener.ok(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(listener.error(), boost::system::errc::invalid_argument);
            // The client must reject the name itself. Had it tried to connect, the error would be
            // a refused connection, as nobody listens there.
            auto client = connect_pipe(rt.executor(), c.endpoint);
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error(), boost::system::errc::invalid_argument);
        }
    }
}

TEST(LocalPipe, NobodyListeningIsRefusedAtOnceNotBusy) {
    TestRuntime rt(1);
    // Five retries are allowed, yet one attempt is expected: only a busy pipe is worth waiting
    // for, while a missing server is reported straight away.
    auto client = rt.run(open_pipe(unique_endpoint(), std::chrono::milliseconds(1), 5));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().error, boost::system::errc::connection_refused);
    EXPECT_FALSE(is_pipe_busy(client.error().error));
    EXPECT_EQ(client.error().attempts, 1);
}

// ---- Peer credentials ----

TEST(LocalPipe, BothEndsSeeOurProcessAndUser) {
    TestRuntime rt(2);
    const std::string endpoint = unique_endpoint();
    auto listener = PipeListener::create(rt.executor(), endpoint);
    ASSERT_TRUE(listener);
    // The accept waits on the pool while this thread connects, so both ends of the connection end
    // up in this process.
    auto accepted = start(rt.executor(), listener->accept());
    auto client = connect_pipe(rt.executor(), endpoint);
    ASSERT_TRUE(client) << client.error().message();
    auto server_side = await_future(accepted);
    ASSERT_TRUE(server_side) << server_side.error().message();

    const auto pid = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(server_side->peer.pid, pid);
    EXPECT_EQ(server_side->peer.uid, current_user_id());
    EXPECT_EQ(client->peer.pid, pid);
    EXPECT_EQ(client->peer.uid, current_user_id());
    EXPECT_TRUE(verify_pipe_server(client->peer, pid));
}

TEST(LocalPipe, ServerSeesTheClientProcess) {
    TestRuntime rt(2);
    const std::string endpoint = unique_endpoint();
    auto listener = PipeListener::create(rt.executor(), endpoint);
    ASSERT_TRUE(listener);
    auto accepted = start(rt.executor(), listener->accept());

    const RawAddress address(endpoint);
    // Exit code 1 means that the connection failed, 2 that the wrong byte or none arrived, and 0
    // that the server's byte came through.
    const pid_t child = fork_child([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, address.get(), address.length) != 0) return 1;
        char c;
        return ::read(fd, &c, 1) == 1 && c == 'k' ? 0 : 2;  // wait for the server's word
    });
    auto stream = await_future(accepted);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->peer.pid, static_cast<std::uint32_t>(child));
    EXPECT_EQ(stream->peer.uid, current_user_id());
    // This lets the child go, so it has to come before the wait for its exit code; the other way
    // round, both processes would wait for each other.
    asio::write(stream->socket, asio::buffer("k", 1));
    EXPECT_EQ(exit_code_of(child), 0);
}

TEST(LocalPipe, ClientSeesTheServerProcessAndChecksIt) {
    TestRuntime rt(1);
    const std::string endpoint = unique_endpoint();
    const RawAddress address(endpoint);
    // The child reports through this pipe once it listens. Without it, the parent could connect
    // before the name exists and be refused.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork_child([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 4) != 0) {
            return 1;
        }
        if (::write(ready[1], "r", 1) != 1) return 2;
        const int client = ::accept(fd, nullptr, nullptr);
        char c;
        return client >= 0 && ::read(client, &c, 1) == 0 ? 0 : 3;  // until the client closes
    });
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    auto stream = connect_pipe(rt.executor(), endpoint);
    ASSERT_TRUE(stream) << stream.error().message();
    const auto server_pid = static_cast<std::uint32_t>(child);
    EXPECT_EQ(stream->peer.pid, server_pid);
    EXPECT_TRUE(verify_pipe_server(stream->peer, server_pid));

    // The peer is the child, so our own pid serves as a wrong expectation that is certain to
    // differ.
    const auto ours = static_cast<std::uint32_t>(::getpid());
    auto wrong = verify_pipe_server(stream->peer, ours);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "named pipe server pid " + std::to_string(server_pid) +
                                 " does not match discovery pid " + std::to_string(ours));
    // The child's read returns 0 only once this end is closed, so closing must come before the
    // wait for its exit code.
    stream->socket.close();
    EXPECT_EQ(exit_code_of(child), 0);
}

// Calls the check with made-up credentials, without sockets. An unknown pid of 0 counts as a
// mismatch when a pid is expected; with no expected pid that comparison is skipped, but the user
// still has to match.
TEST(LocalPipe, ServerCheckTable) {
    const std::uint32_t me = current_user_id();
    const struct {
        const char* why;
        PeerCredentials server;
        std::optional<std::uint32_t> expected_pid;
        std::string error;  // empty: accepted
    } cases[] = {
        {"pid and user match", {4242, me}, 4242, ""},
        {"no pid to check", {4242, me}, std::nullopt, ""},
        {"another process",
         {4242, me},
         4243,
         "named pipe server pid 4242 does not match discovery pid 4243"},
        {"server pid unknown",
         {0, me},
         4243,
         "named pipe server pid 0 does not match discovery pid 4243"},
        {"another user",
         {4242, me + 1},
         4242,
         "named pipe server uid " + std::to_string(me + 1) + " does not match our uid " +
             std::to_string(me)},
        {"another user, no pid to check",
         {4242, me + 1},
         std::nullopt,
         "named pipe server uid " + std::to_string(me + 1) + " does not match our uid " +
             std::to_string(me)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = verify_pipe_server(c.server, c.expected_pid);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

TEST(LocalPipe, ClientOfAnotherUserIsClosedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TestRuntime rt(2);
    const std::string endpoint = unique_endpoint();
    auto listener = PipeListener::create(rt.executor(), endpoint);
    ASSERT_TRUE(listener);
    auto accepted = start(rt.executor(), listener->accept());

    const RawAddress address(endpoint);
    const pid_t stranger = fork_child([&] {
        // The group goes first: once setuid() has given up root, setgid() would no longer be
        // permitted.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, address.get(), address.length) != 0) return 2;
        char c;
        return ::read(fd, &c, 1) == 0 ? 0 : 3;  // the server hangs up without a word
    });
    // Waited for before our own client connects, so the stranger has certainly been turned away by
    // then.
    EXPECT_EQ(exit_code_of(stranger), 0);

    // The accept still waits; the next client of our own user is the one it returns.
    auto ours = connect_pipe(rt.executor(), endpoint);
    ASSERT_TRUE(ours);
    // This is still the one accept() started above: it dropped the stranger, counted it in
    // refused_peers() and went on waiting.
    auto stream = await_future(accepted);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->peer.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(listener->refused_peers(), 1u);
}

// ---- Busy ----

// Connects until the backlog of a listener that never accepts is full; the connected clients
// are kept so the backlog stays full.
std::vector<PipeStream> fill_backlog(TestRuntime& rt, const std::string& endpoint) {
    std::vector<PipeStream> pending;
    for (int i = 0; i < 64; ++i) {
        auto client = connect_pipe(rt.executor(), endpoint);
        if (!client) {
            EXPECT_TRUE(is_pipe_busy(client.error())) << client.error().message();
            return pending;
        }
        pending.push_back(std::move(*client));
    }
    // Reached when all 64 connections succeed. ADD_FAILURE is used because ASSERT cannot return
    // from a function that has a result.
    ADD_FAILURE() << "the backlog never filled";
    return pending;
}

TEST(LocalPipe, FullBacklogIsBusyAndTheRetriesGiveUpAfterTheirCount) {
    const struct {
        const char* form;
        bool blocking;
        int retries;
    } cases[] = {{"async", false, 0}, {"async", false, 4}, {"blocking", true, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + ", retries " + std::to_string(c.retries));
        TestRuntime rt(1);
        const std::string endpoint = unique_endpoint();
        // A backlog of 0 lets fill_backlog() reach the limit in few connections. Nothing accepts
        // in this test, so the pipe stays busy through all the retries.
        auto listener = PipeListener::create(rt.executor(), endpoint, 0);
        ASSERT_TRUE(listener);
        auto pending = fill_backlog(rt, endpoint);
        EXPECT_FALSE(pending.empty());

        const auto pause = std::chrono::milliseconds(1);
        auto opened = c.blocking ? open_pipe_blocking(rt.executor(), endpoint, pause, c.retries)
                                 : rt.run(open_pipe(endpoint, pause, c.retries));
        ASSERT_FALSE(opened);
        EXPECT_TRUE(is_pipe_busy(opened.error().error)) << opened.error().error.message();
        // The first try is counted as well: 4 retries make 5 attempts, and 0 retries make 1.
        EXPECT_EQ(opened.error().attempts, c.retries + 1);
    }
}

TEST(LocalPipe, BusyPipeOpensOnceTheServerTakesAClient) {
    TestRuntime rt(2);
    const std::string endpoint = unique_endpoint();
    auto listener = PipeListener::create(rt.executor(), endpoint, 0);
    ASSERT_TRUE(listener);
    auto pending = fill_backlog(rt, endpoint);

    // Retries enough that only the accept below can end them.
    auto opening = start(rt.executor(), open_pipe(endpoint, std::chrono::milliseconds(1), 1000000));
    // Takes one of the pending clients off the queue, which frees the place that the retrying
    // open_pipe() then gets.
    auto taken = rt.run(listener->accept());
    ASSERT_TRUE(taken);
    auto opened = await_future(opening);
    EXPECT_TRUE(opened) << opened.error().error.message();
}

// ---- A client that dies ----

asio::awaitable<std::string> serve_one_doomed(PipeListener& listener, pid_t child) {
    auto stream = co_await listener.accept();
    if (!stream) co_return "accept: " + stream.error().message();
    LineReader reader(stream->socket);
    // The client sent no line feed but shut down its sending side, so the end of the stream
    // completes the line and the reader hands over what it has.
    auto partial = co_await reader.read_line(1024);
    if (!partial || *partial != "no line feed yet") co_return "first read";
    // Far more than the socket holds: the write is still going when the client dies.
    LineWriter writer(stream->socket);
    // 16 items of 1 MiB each. The client never reads, so the socket buffers fill and the write
    // cannot finish with success.
    std::vector<runtime::OutgoingItem> flood(16, std::string(1 << 20, 'f'));
    ::kill(child, SIGKILL);
    const boost::system::error_code ec = co_await writer.write(flood);
    if (!ec) co_return "the flood was written to a dead client";
    auto after = co_await reader.read_line(1024);
    // A lost connection may show up as end of stream or as an error, and both are fine. A line, or
    // one that is too long, would mean that data came from a dead client.
    if (after || after.error().kind == LineError::Kind::TooLong) co_return "read after death";
    co_return "";
}

TEST(LocalPipe, ClientKilledMidStreamLeavesTheServerServing) {
    TestRuntime rt(4);
    const std::string endpoint = unique_endpoint();
    auto listener = PipeListener::create(rt.executor(), endpoint);
    ASSERT_TRUE(listener);

    const RawAddress address(endpoint);
    const pid_t child = fork_child([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, address.get(), address.length) != 0) return 1;
        const char text[] = "no line feed yet";
        // Leaves out the terminating NUL, which would otherwise become part of the line that the
        // server compares.
        if (::write(fd, text, sizeof text - 1) != sizeof text - 1) return 2;
        ::shutdown(fd, SHUT_WR);  // the partial line is all there is
        for (;;) ::pause();
    });
    EXPECT_EQ(rt.run(serve_one_doomed(*listener, child)), "");
    // 137 shows that the signal ended the child; its own failures would give 1 or 2.
    EXPECT_EQ(exit_code_of(child), 128 + SIGKILL);

    // Uses the same listener to show that it survived. It starts only after serve_one_doomed() has
    // returned, so two accepts never compete for a client.
    EchoServer server(rt, *listener);
    EXPECT_EQ(rt.run(round_trips(endpoint, 0, 10)), "");
}

}  // namespace
}  // namespace kavrel::platform
