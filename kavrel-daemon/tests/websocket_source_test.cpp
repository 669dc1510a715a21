// The WebSocket's message source as a peer reads it: what is whole in one read is at hand without
// a wait, so that the replies to it go out together.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "support/coroutines.h"
#include "transport/websocket.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::client_frame;

// A text message cut into two frames.
std::string two_frames(const std::string& first, const std::string& second) {
    std::string out = client_frame(0x1, first);
    // Clears the top bit of the first byte, the mark of a message's final frame: 0x81 becomes
    // 0x01. The second frame has opcode 0, a continuation, and keeps the bit, so it ends the
    // message.
    out[0] = static_cast<char>(out[0] & 0x7f);
    return out + client_frame(0x0, second);
}

struct SourceCase {
    const char* name;
    std::string frames;  // sent with the upgrade request, in one write, then a close
    std::vector<std::string> steps;
};

// What the source handed out, taking what is at hand first as the peer does.
std::vector<std::string> read_as_the_peer_does(const std::string& frames) {
    testing::TestRuntime rt;
    // Port 0 lets the system choose a free port, which is read back for the client. The acceptor
    // listens from here on, so the client may connect before the accept is reached.
    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    // `frames` is captured by reference, which holds because the thread is joined before this
    // function returns. The close frame's two bytes 03 e8 are status 1000, a normal closure.
    std::thread client([port, &frames] {
        auto socket = testing::RawSocket::connect_tcp(port);
        if (!socket) return;
        (void)socket->send_all(testing::upgrade_request({}) + frames +
                               client_frame(0x8, std::string("\x03\xe8", 2)));
        (void)socket->read_to_end();
    });
    auto state = std::make_shared<DaemonState>();
    std::vector<std::string> steps;
    const WebSocketRules rules;
    // Returning no refusal admits the upgrade request.
    const UpgradeJudge judge = [](const UpgradeRequestView&) -> std::optional<UpgradeRefusal> {
        return std::nullopt;
    };
    const WebSocketBody body = [&steps](WebSocketConnection& c) -> asio::awaitable<void> {
        for (;;) {
            // Asked before any waiting read. Its text is copied into `steps` at once, because a
            // view need not outlast the next read.
            if (std::optional<std::string_view> at_hand = c.source.try_next()) {
                steps.push_back("at hand " + std::string(*at_hand));
                continue;
            }
            // An empty result means that the source has ended, which is how the client's close
            // stops the loop.
            std::optional<std::string_view> next = co_await c.source.next();
            if (!next) break;
            steps.push_back("next " + std::string(*next));
        }
    };
    rt.run([&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await serve_websocket(std::move(socket), *state, rules, judge, body);
    }());
    client.join();
    return steps;
}

// The first message is "next a" because nothing has been read when the loop starts. That read
// brings the following frames along, so b and c need no wait. The row with invalid UTF-8 ends
// after a: neither call hands the bad text out.
TEST(WebSocketSource, WhatIsWholeInOneReadIsAtHand) {
    const std::vector<SourceCase> cases = {
        {"messages of one read",
         client_frame(0x1, "a") + client_frame(0x1, "b") + client_frame(0x1, "c"),
         {"next a", "at hand b", "at hand c"}},
        {"a binary message between is passed over",
         client_frame(0x1, "a") + client_frame(0x2, "x") + client_frame(0x1, "c"),
         {"next a", "at hand c"}},
        {"a message in two frames",
         client_frame(0x1, "a") + two_frames("b", "c"),
         {"next a", "at hand bc"}},
        {"after a ping the layer reads on its own, as it answers the ping",
         client_frame(0x1, "a") + client_frame(0x9, "p") + client_frame(0x1, "b"),
         {"next a", "next b"}},
        {"a text that is not UTF-8 is never at hand",
         client_frame(0x1, "a") + client_frame(0x1, "\xff"),
         {"next a"}},
    };
    for (const SourceCase& c : cases) {
        EXPECT_EQ(read_as_the_peer_does(c.frames), c.steps) << c.name;
    }
}

}  // namespace
}  // namespace kavrel::daemon
