// The display texts of ClientError: the bridge shows them to the user as they are.

#include "client/client_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;

// Errors are built through ClientError's factory functions and compared, by kind and by message(),
// with the exact text expected. os_error supplies the system error code that the I/O row wraps. A
// second table pins compact_duration in the same way, so a change of wording or number format
// shows up here as a failed row.
boost::system::error_code os_error(int code) {
    return boost::system::error_code(code, boost::system::system_category());
}

TEST(ClientError, DisplayTextsOfEveryKind) {
    const struct {
        ClientError error;
        ClientError::Kind kind;
        const char* text;
    } cases[] = {
        {ClientError::home_not_found(), ClientError::Kind::HomeNotFound,
         "could not resolve kavrel home directory"},
        {ClientError::daemon_not_running(), ClientError::Kind::DaemonNotRunning,
         "no running kavrel-daemon found"},
        {ClientError::spawn_failed("/opt/kavrel-daemon: No such file or directory (os error 2)"),
         ClientError::Kind::SpawnFailed,
         "failed to spawn kavrel-daemon: /opt/kavrel-daemon: No such file or directory (os error "
         "2)"},
        {ClientError::startup_timeout(10s), ClientError::Kind::StartupTimeout,
         "timed out waiting 10s for kavrel-daemon to become ready"},
        {ClientError::connection_closed(), ClientError::Kind::ConnectionClosed,
         "daemon connection closed"},
        {ClientError::incompatible_protocol("0.3.0", "1.8.0", "0.2.0"),
         ClientError::Kind::IncompatibleProtocol,
         "incompatible daemon protocol version 0.3.0 (daemon 1.8.0; client requires 0.2.0)"},
        {ClientError::peer_verification_failed(
             "named pipe server pid 4242 does not match discovery pid 4243"),
         ClientError::Kind::PeerVerificationFailed,
         "IPC peer verification failed: named pipe server pid 4242 does not match discovery pid "
         "4243"},
        // data is never shown.
        {ClientError::rpc(-32001, "unauthorized", json::Value("x")), ClientError::Kind::Rpc,
         "daemon RPC error (-32001): unauthorized"},
        {ClientError::io(os_error(EAGAIN)), ClientError::Kind::Io,
         "I/O error: Resource temporarily unavailable (os error 11)"},
        {ClientError::json(json::ReadError{"missing field `pid`", 0, 0}), ClientError::Kind::Json,
         "JSON error: missing field `pid`"},
        {ClientError::json(json::ReadError{"expected value", 1, 3}), ClientError::Kind::Json,
         "JSON error: expected value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind) << c.text;
        EXPECT_EQ(c.error.message(), c.text);
    }
}

// The unit is the largest one that leaves a whole part of at least 1: 1500ms becomes 1.5s, but
// 150ms stays in milliseconds. Trailing zeros of the fraction go, yet a single nanosecond beyond
// 10s is kept. Seconds are the top unit, so 120s doesn't turn into minutes.
TEST(ClientError, DurationsInCompactForm) {
    const struct {
        // The literals of every unit convert to nanoseconds without loss. The micro sign is
        // expected as its two UTF-8 bytes, C2 B5.
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {
        {10s, "10s"},     {1500ms, "1.5s"},   {10s + 1ns, "10.000000001s"},
        {150ms, "150ms"}, {1250us, "1.25ms"}, {20us, "20\xC2\xB5s"},
        {7ns, "7ns"},     {0ns, "0ns"},       {120s, "120s"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact_duration(c.duration), c.text);
}

}  // namespace
}  // namespace kavrel::client
