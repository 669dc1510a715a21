#pragma once

// The daemon's end of a real pipe, scripted by a test: it reads the client's lines and writes
// whatever bytes the test gives it (replies in any order, notifications, lines that are not
// JSON, no line at all), or closes the pipe. Only the client under test is real code here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/daemon_client.h"
#include "json/reader.h"
#include "json/value.h"
#include "platform/line_stream.h"
#include "platform/local_pipe.h"

namespace kavrel::client::testing {

namespace asio = boost::asio;

inline std::string unique_endpoint() {
    static std::atomic<int> counter{0};
    return "@kavrel-client-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

inline constexpr std::string_view kToken = "tok-0123456789abcdef";
inline constexpr std::string_view kClientName = "kavrel-client-tests";

inline OpenOptions options_for(const std::string& endpoint, bool require_compatible = true) {
    OpenOptions options;
    options.pipe_name = endpoint;
    options.expected_server_pid = static_cast<std::uint32_t>(::getpid());
    options.token = std::string(kToken);
    options.client_name = std::string(kClientName);
    options.require_compatible = require_compatible;
    return options;
}

// The daemon's answer to the handshake, request 1.
inline constexpr std::string_view kHandshakeAccepted =
    R"({"jsonrpc":"2.0","id":1,"result":{"daemon_epoch":"epoch-1","daemon_version":"1.7.2",)"
    R"("protocol_version":"0.2.0","compatible":true,"engine_default":"mock",)"
    R"("client_scope":"local"}})";

// {"jsonrpc":"2.0","id":<id>,"result":<result>}
inline std::string reply_line(std::int64_t id, std::string_view result) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" +
           std::string(result) + "}";
}

// The id of a request the daemon read; -1 when it has none.
inline std::int64_t id_of(const json::Value& request) {
    const json::Value* id = request.find("id");
    return id && id->kind() == json::Kind::unsigned_int ? static_cast<std::int64_t>(id->as_u64())
                                                        : -1;
}

class DaemonSide {
  public:
    explicit DaemonSide(platform::PipeStream stream)
        : socket_(std::move(stream.socket)), reader_(socket_) {}
    DaemonSide(const DaemonSide&) = delete;
    DaemonSide& operator=(const DaemonSide&) = delete;

    // The client's next line as it was written; nothing at the end of the pipe.
    asio::awaitable<std::optional<std::string>> next_line() {
        auto line = co_await reader_.read_line(platform::kNoLineLimit);
        if (!line) co_return std::nullopt;
        co_return std::string(*line);
    }

    // The client's next message; nothing at the end of the pipe.
    asio::awaitable<std::optional<json::Value>> next_message() {
        std::optional<std::string> line = co_await next_line();
        if (!line) co_return std::nullopt;
        auto parsed = json::parse(*line);
        EXPECT_TRUE(parsed) << "the client wrote a line that is not JSON: " << *line;
        if (!parsed) co_return std::nullopt;
        co_return std::move(parsed).value();
    }

    // Bytes exactly as given.
    asio::awaitable<void> write(std::string bytes) {
        co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
    }
    asio::awaitable<void> send_line(std::string line) {
        line += '\n';
        co_await write(std::move(line));
    }

    // True when the client closed its end: reads on, dropping lines, until the pipe ends.
    asio::awaitable<bool> sees_end() {
        for (;;) {
            auto line = co_await reader_.read_line(platform::kNoLineLimit);
            if (!line) co_return line.error().kind == platform::LineError::Kind::EndOfInput;
        }
    }

    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(platform::PipeSocket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    platform::PipeSocket socket_;
    platform::LineReader<platform::PipeSocket> reader_;
};

struct Accepted {
    std::unique_ptr<DaemonSide> daemon;
    std::string handshake_line;  // the client's first line
};

// Accepts one client, reads its first line and answers it with `answer` (a whole line without
// its line feed), or closes the pipe when `answer` is empty.
inline asio::awaitable<Accepted> accept_and_answer(platform::PipeListener& listener,
                                                   std::string answer) {
    Accepted accepted;
    auto stream = co_await listener.accept();
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) co_return accepted;
    accepted.daemon = std::make_unique<DaemonSide>(std::move(stream).value());
    std::optional<std::string> first = co_await accepted.daemon->next_line();
    EXPECT_TRUE(first) << "the client sent no handshake";
    accepted.handshake_line = first.value_or("");
    if (answer.empty()) {
        accepted.daemon->close();
    } else {
        co_await accepted.daemon->send_line(std::move(answer));
    }
    co_return accepted;
}

struct Connected {
    std::shared_ptr<DaemonClient> client;
    std::unique_ptr<DaemonSide> daemon;
};

// A ready connection to a scripted daemon that accepted the handshake.
inline asio::awaitable<Connected> connect_scripted(platform::PipeListener& listener) {
    auto executor = co_await asio::this_coro::executor;
    auto serving = runtime::spawn_task(
        executor, accept_and_answer(listener, std::string(kHandshakeAccepted)), "daemon-side");
    auto opened = co_await DaemonClient::open(options_for(listener.endpoint()));
    auto accepted = co_await serving.join();
    Connected connected;
    EXPECT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(accepted) << accepted.error().message;
    if (opened) connected.client = std::move(opened).value();
    if (accepted) connected.daemon = std::move(accepted->daemon);
    co_return connected;
}

}  // namespace kavrel::client::testing
