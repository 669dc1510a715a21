// Opening a connection against a scripted daemon on a real pipe: the handshake line, the
// daemon's verdicts, the peer check, and what each failure leaves behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "client_daemon_side.h"
#include "support/coroutines.h"
#include "wire/discovery.h"

namespace kavrel::client {
namespace {

using namespace testing;
using kavrel::testing::run_bounded;
using Kind = ClientError::Kind;

// Client and scripted daemon run in one process and meet on a real pipe. A test that needs an
// answer creates the listener, spawns the daemon's side as a task, awaits DaemonClient::open and
// only then joins that task. The order matters: open needs the other side to answer its handshake,
// and the other side needs open to connect, so neither can be awaited to its end before the other
// has started. Since the listener belongs to this process, the pid that options_for expects
// matches unless a test changes it.
platform::PipeListener listen_on(const asio::any_io_executor& executor) {
    auto listener = platform::PipeListener::create(executor, unique_endpoint());
    EXPECT_TRUE(listener) << listener.error().message();
    return std::move(listener).value();
}

TEST(ClientOpen, HandshakeIsRequestOneAndTheNextRequestCarriesIdTwo) {
    run_bounded([]() -> asio::awaitable<void> {
        auto listener = listen_on(co_await asio::this_coro::executor);
        // The task gets its own copy of the answer but only a reference to `listener`, which must
        // therefore outlive it.
        auto serving =
            runtime::spawn_task(co_await asio::this_coro::executor,
                                accept_and_answer(listener, std::string(kHandshakeAccepted)));
        auto opened = co_await DaemonClient::open(options_for(listener.endpoint()));
        auto accepted = co_await serving.join();
        // The streamed text is evaluated only when the check fails, so error() isn't touched on a
        // successful open.
        EXPECT_TRUE(opened) << opened.error().message();
        // ASSERT macros can't be used in a coroutine, because they leave with a plain return; an
        // EXPECT followed by co_return takes their place.
        if (!opened || !accepted) co_return;
        std::shared_ptr<DaemonClient> client = std::move(opened).value();
        DaemonSide& daemon = *accepted->daemon;

        // The line is compared as text, so member order and the lack of spaces count as well as
        // the values. The client version in it has to follow the client's own.
        EXPECT_EQ(accepted->handshake_line,
                  R"({"jsonrpc":"2.0","id":1,"method":"kavrel/daemon/handshake","params":)"
                  R"({"token":"tok-0123456789abcdef","client_name":"kavrel-client-tests",)"
                  R"("client_version":"1.7.0","protocol_version":"0.2.0"}})");
        // The daemon's 1.7.2 differs from the client's 1.7.0, so a mix-up of the two versions
        // would show here.
        const wire::HandshakeResponse& handshake = client->handshake();
        EXPECT_EQ(handshake.daemon_epoch, "epoch-1");
        EXPECT_EQ(handshake.daemon_version, "1.7.2");
        EXPECT_EQ(handshake.protocol_version, "0.2.0");
        EXPECT_TRUE(handshake.compatible);
        EXPECT_EQ(handshake.engine_default, "mock");
        EXPECT_EQ(handshake.client_scope, "local");

        // The request runs as a task because this same coroutine writes the reply further down;
        // awaiting it directly would wait for a reply that is never sent.
        auto asking = runtime::spawn_task(co_await asio::this_coro::executor,
                                          client->request("kavrel/daemon/status", json::Value()));
        std::optional<std::string> line = co_await daemon.next_line();
        // A null json::Value is sent as `"params":null`; the member isn't left out.
        EXPECT_EQ(line.value_or(""),
                  R"({"jsonrpc":"2.0","id":2,"method":"kavrel/daemon/status","params":null})");
        co_await daemon.send_line(reply_line(2, R"({"pid":7})"));
        auto status = co_await asking.join();
        // Two layers are checked: the outer one tells whether the task ended properly, the inner
        // one whether the request got a result.
        EXPECT_TRUE(status && *status);
        if (status && *status) {
            EXPECT_EQ(json::to_text(**status), R"({"pid":7})");
        }

        // The last reference closes the pipe, though the reader was waiting for input.
        client.reset();
        // sees_end gives true only for a regular end of input; another read error would give false
        // and fail the test.
        EXPECT_TRUE(co_await daemon.sees_end());
    }());
}

// A missing client_scope reads as "local". The last row shows that `compatible: false` is no
// obstacle once require_compatible is off, and that the verdict still reaches the caller through
// handshake().
TEST(ClientOpen, AcceptedHandshakeAnswers) {
    const struct {
        const char* why;
        const char* result;
        bool require_compatible;
        bool compatible;
        const char* client_scope;
    } cases[] = {
        {"an answer without client_scope",
         R"({"daemon_epoch":"e","daemon_version":"1.7.0",)"
         R"("protocol_version":"0.2.0","compatible":true,)"
         R"("engine_default":"python"})",
         true, true, "local"},
        {"members the client does not know are skipped",
         R"({"daemon_epoch":"e","daemon_version":"1.7.0","protocol_version":"0.2.0",)"
         R"("compatible":true,"engine_default":"rust","client_scope":"remote","later":[1,{}]})",
         true, true, "remote"},
        {"an incompatible daemon opened only to be drained",
         R"({"daemon_epoch":"e","daemon_version":"1.8.0","protocol_version":"0.3.0",)"
         R"("compatible":false,"engine_default":"mock","client_scope":"local"})",
         false, false, "local"},
    };
    for (const auto& c : cases) {
        // The row is handed over as a parameter, not captured: a coroutine keeps its parameters in
        // its own frame, while captures stay in the lambda object.
        run_bounded([](auto c) -> asio::awaitable<void> {
            auto listener = listen_on(co_await asio::this_coro::executor);
            // The answer must carry id 1, because the handshake is the first request on the
            // connection.
            auto serving =
                runtime::spawn_task(co_await asio::this_coro::executor,
                                    accept_and_answer(listener, reply_line(1, c.result)));
            auto opened =
                co_await DaemonClient::open(options_for(listener.endpoint(), c.require_compatible));
            auto accepted = co_await serving.join();
            EXPECT_TRUE(opened) << c.why << ": " << opened.error().message();
            if (!opened) co_return;
            EXPECT_EQ((*opened)->handshake().compatible, c.compatible) << c.why;
            EXPECT_EQ((*opened)->handshake().client_scope, c.client_scope) << c.why;
        }(c));
    }
}

// The daemon's own error keeps its code, message and data. A pipe that ends before the answer
// arrives is reported as Kind::Rpc with code -32000, not as ConnectionClosed, so code that tells
// the two apart can't rely on the kind alone here.
TEST(ClientOpen, RefusedHandshakesFailAndCloseThePipe) {
    const struct {
        const char* why;
        std::string answer;  // empty: the daemon closes the pipe instead of answering
        Kind kind;
        const char* message;
        const char* data;  // the error's data as text, "none" without
    } cases[] = {
        {"a token the daemon refuses",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"unauthorized",)"
         R"("data":{"reason":"unauthorized"}}})",
         Kind::Rpc, "daemon RPC error (-32001): unauthorized", R"({"reason":"unauthorized"})"},
        {"an incompatible daemon",
         reply_line(1, R"({"daemon_epoch":"e","daemon_version":"1.8.0",)"
                       R"("protocol_version":"0.3.0","compatible":false,"engine_default":"mock"})"),
         Kind::IncompatibleProtocol,
         "incompatible daemon protocol version 0.3.0 (daemon 1.8.0; client requires 0.2.0)",
         "none"},
        {"an answer that is not a handshake response",
         reply_line(1, R"({"daemon_epoch":"e","daemon_version":"1.8.0","protocol_version":"0.2.0",)"
                       R"("compatible":true})"),
         Kind::Json, "JSON error: missing field `engine_default`", "none"},
        {"an answer of the wrong kind", reply_line(1, R"("welcome")"), Kind::Json,
         "JSON error: invalid type: string \"welcome\", expected struct HandshakeResponse", "none"},
        {"a daemon that hangs up instead of answering", "", Kind::Rpc,
         "daemon RPC error (-32000): daemon connection closed", "none"},
        // The pipe stays open: the bad line alone ends the reader, as the pipe's end would.
        {"an answer that is not UTF-8", "\xff\xfe not json", Kind::Rpc,
         "daemon RPC error (-32000): daemon connection closed", "none"},
    };
    for (const auto& c : cases) {
        // Here the row is taken by reference, which is valid because `cases` lives until the end
        // of the test function.
        run_bounded([](const auto& c) -> asio::awaitable<void> {
            auto listener = listen_on(co_await asio::this_coro::executor);
            auto serving = runtime::spawn_task(co_await asio::this_coro::executor,
                                               accept_and_answer(listener, c.answer));
            auto opened = co_await DaemonClient::open(options_for(listener.endpoint()));
            auto accepted = co_await serving.join();
            EXPECT_FALSE(opened) << c.why;
            // Both results are needed below: error() has a meaning only after a failed open, and
            // the daemon's side only after a proper join.
            if (opened || !accepted) co_return;
            EXPECT_EQ(opened.error().kind, c.kind) << c.why;
            EXPECT_EQ(opened.error().message(), c.message) << c.why;
            const auto& data = opened.error().data;
            // The word "none" stands in for absent data, so one text comparison covers both cases.
            EXPECT_EQ(data ? json::to_text(*data) : "none", c.data) << c.why;
            // The connection was released: the daemon sees the end of the pipe.
            if (!c.answer.empty()) {
                // Rows with an empty answer are left out because accept_and_answer has already
                // closed the daemon's own end, and a closed socket can't report the client's
                // hang-up.
                EXPECT_TRUE(co_await accepted->daemon->sees_end()) << c.why;
            }
        }(c));
    }
}

TEST(ClientOpen, AServerThatIsNotTheDiscoveredDaemonIsRefusedBeforeAnyByte) {
    run_bounded([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto listener = listen_on(executor);
        // This side never answers. It reports the first line it reads, or nullopt when the pipe
        // ends first, which is the result wanted here.
        auto serving = runtime::spawn_task(
            executor,
            [](platform::PipeListener& listener) -> asio::awaitable<std::optional<std::string>> {
                auto stream = co_await listener.accept();
                // A failed accept returns a text, not nullopt, so it can't pass for a client that
                // stayed silent.
                if (!stream) co_return "accept failed";
                DaemonSide daemon(std::move(stream).value());
                co_return co_await daemon.next_line();
            }(listener));

        OpenOptions options = options_for(listener.endpoint());
        const std::uint32_t ours = static_cast<std::uint32_t>(::getpid());
        // The process behind the pipe is this one, so any other number is a mismatch: with a pid
        // of 500, the client expects 501 and finds 500.
        options.expected_server_pid = ours + 1;
        auto opened = co_await DaemonClient::open(options);
        EXPECT_FALSE(opened);
        if (opened) co_return;
        EXPECT_EQ(opened.error().kind, Kind::PeerVerificationFailed);
        EXPECT_EQ(opened.error().message(),
                  "IPC peer verification failed: named pipe server pid " + std::to_string(ours) +
                      " does not match discovery pid " + std::to_string(ours + 1));
        // The pipe was closed without a handshake being sent.
        auto first_line = co_await serving.join();
        EXPECT_TRUE(first_line);
        if (first_line) {
            // The outer layer is the task's result, the inner optional the line. The double
            // dereference is reached only on failure, when there is a line to print.
            EXPECT_FALSE(first_line->has_value()) << **first_line;
        }
    }());
}

// from_discovery only fills in options and opens nothing, so this test needs neither a pipe nor a
// coroutine.
TEST(ClientOpen, OptionsFromTheDiscoveryRecordNameItsPipeAndProcess) {
    wire::DaemonDiscovery record;
    record.pid = 4243;
    record.ipc_endpoint = "@kavrel-d-00112233445566778899aabbccddeeff";
    const OpenOptions options = OpenOptions::from_discovery(record, "tok", "desk", false);
    EXPECT_EQ(options.pipe_name, record.ipc_endpoint);
    EXPECT_EQ(options.expected_server_pid, 4243u);
    EXPECT_EQ(options.token, "tok");
    EXPECT_EQ(options.client_name, "desk");
    EXPECT_FALSE(options.require_compatible);
}

TEST(ClientOpen, APipeThatCannotBeOpenedIsAnIoError) {
    run_bounded([]() -> asio::awaitable<void> {
        // The fresh endpoint name has no listener behind it. The expected text is the Linux one
        // for ECONNREFUSED, which is 111 there.
        auto opened = co_await DaemonClient::open(options_for(unique_endpoint()));
        EXPECT_FALSE(opened);
        if (opened) co_return;
        EXPECT_EQ(opened.error().kind, Kind::Io);
        EXPECT_EQ(opened.error().message(), "I/O error: Connection refused (os error 111)");
    }());
}

TEST(ClientOpen, APipeThatStaysBusyIsAnIoErrorAfterTheRetries) {
    run_bounded([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        const std::string endpoint = unique_endpoint();
        auto listener = platform::PipeListener::create(executor, endpoint, 0);
        EXPECT_TRUE(listener);
        if (!listener) co_return;
        // A listener that never accepts, its backlog filled.
        std::vector<platform::PipeStream> waiting;
        // The loop ends at the first connection that is turned away, which means the queue is
        // full; 64 is only an upper bound. The streams in `waiting` stay open while the client
        // tries.
        for (int i = 0; i < 64; ++i) {
            auto connected = platform::connect_pipe(executor, endpoint);
            if (!connected) break;
            waiting.push_back(std::move(connected).value());
        }
        auto opened = co_await DaemonClient::open(options_for(endpoint));
        EXPECT_FALSE(opened);
        if (opened) co_return;
        EXPECT_EQ(opened.error().kind, Kind::Io);
        // The original system error is kept in io_error, so a caller can recognise a busy pipe
        // without reading the message.
        EXPECT_TRUE(platform::is_pipe_busy(opened.error().io_error)) << opened.error().message();
        EXPECT_EQ(opened.error().message(),
                  "I/O error: Resource temporarily unavailable (os error 11)");
    }());
}

}  // namespace
}  // namespace kavrel::client
