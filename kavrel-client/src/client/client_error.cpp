/*
 * Builds the client's errors and turns them into display text. Each factory sets the kind and the
 * fields that belong to it, leaving the rest at their defaults, and message() switches on the kind
 * to read those fields back. A new kind therefore needs a factory and a case here. Two formatting
 * helpers serve the timeout and I/O texts.
 */
#include "client/client_error.h"

#include <fmt/format.h>

#include <utility>

namespace kavrel::client {

namespace {

// "<whole>[.<fraction>]<unit>", the fraction having `digits` places without its trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
        // Padding restores the leading zeros the remainder lost: for 1,050,000,000 ns the fraction
        // is 50,000,000, padded to 050000000 and trimmed to 05, giving 1.05s. Without it the text
        // would read 1.5s.
        std::string places = fmt::format("{:0{}}", fraction, digits);
        while (!places.empty() && places.back() == '0') places.pop_back();
        text += '.';
        text += places;
    }
    text += unit;
    return text;
}

}  // namespace

std::string compact_duration(std::chrono::nanoseconds duration) {
    // A negative duration counts as zero and prints as 0ns; cast unchanged, it would become a huge
    // unsigned number.
    const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    constexpr std::uint64_t kSecond = 1'000'000'000, kMilli = 1'000'000, kMicro = 1'000;
    // The largest unit that fits at least once wins, and the digits argument matches the zeros in
    // its divisor. 1,500,000 ns is under a second, so it splits into 1 and 500,000 and prints as
    // 1.5ms.
    if (ns >= kSecond) return decimal(ns / kSecond, ns % kSecond, 9, "s");
    if (ns >= kMilli) return decimal(ns / kMilli, ns % kMilli, 6, "ms");
    if (ns >= kMicro) return decimal(ns / kMicro, ns % kMicro, 3, "\xC2\xB5s");
    return decimal(ns, 0, 0, "ns");
}

std::string io_error_text(const boost::system::error_code& error) {
    const auto& category = error.category();
    // Values in these two categories are operating system error numbers, so the number is added.
    // Asio's own errors, such as end of file, have other categories and give the message alone.
    if (category == boost::system::system_category() ||
        category == boost::system::generic_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

ClientError ClientError::home_not_found() {
    return ClientError{.kind = Kind::HomeNotFound};
}

ClientError ClientError::daemon_not_running() {
    return ClientError{.kind = Kind::DaemonNotRunning};
}

ClientError ClientError::spawn_failed(std::string detail) {
    return ClientError{.kind = Kind::SpawnFailed, .detail = std::move(detail)};
}

ClientError ClientError::startup_timeout(std::chrono::nanoseconds timeout) {
    return ClientError{.kind = Kind::StartupTimeout, .timeout = timeout};
}

ClientError ClientError::connection_closed() {
    return ClientError{.kind = Kind::ConnectionClosed};
}

ClientError ClientError::incompatible_protocol(std::string daemon_protocol_version,
                                               std::string daemon_version,
                                               std::string required_protocol_version) {
    ClientError e{.kind = Kind::IncompatibleProtocol};
    e.daemon_protocol_version = std::move(daemon_protocol_version);
    e.daemon_version = std::move(daemon_version);
    e.required_protocol_version = std::move(required_protocol_version);
    return e;
}

ClientError ClientError::peer_verification_failed(std::string detail) {
    return ClientError{.kind = Kind::PeerVerificationFailed, .detail = std::move(detail)};
}

ClientError ClientError::rpc(std::int32_t code, std::string message,
                             std::optional<json::Value> data) {
    ClientError e{.kind = Kind::Rpc};
    e.code = code;
    e.rpc_message = std::move(message);
    // Kept for callers; message() shows the code and the text but not this.
    e.data = std::move(data);
    return e;
}

ClientError ClientError::io(boost::system::error_code error) {
    ClientError e{.kind = Kind::Io};
    e.io_error = error;
    return e;
}

ClientError ClientError::json(json::ReadError error) {
    ClientError e{.kind = Kind::Json};
    e.json_error = std::move(error);
    return e;
}

std::string ClientError::message() const {
    switch (kind) {
        case Kind::HomeNotFound:
            return "could not resolve kavrel home directory";
        case Kind::DaemonNotRunning:
            return "no running kavrel-daemon found";
        case Kind::SpawnFailed:
            return fmt::format("failed to spawn kavrel-daemon: {}", detail);
        case Kind::StartupTimeout:
            return fmt::format("timed out waiting {} for kavrel-daemon to become ready",
                               compact_duration(timeout));
        case Kind::ConnectionClosed:
            return "daemon connection closed";
        case Kind::IncompatibleProtocol:
            return fmt::format(
                "incompatible daemon protocol version {} (daemon {}; client requires {})",
                daemon_protocol_version, daemon_version, required_protocol_version);
        case Kind::PeerVerificationFailed:
            return fmt::format("IPC peer verification failed: {}", detail);
        case Kind::Rpc:
            return fmt::format("daemon RPC error ({}): {}", code, rpc_message);
        case Kind::Io:
            return fmt::format("I/O error: {}", io_error_text(io_error));
        case Kind::Json:
            return fmt::format("JSON error: {}", json_error.text());
    }
    // Every kind returns above, so this is reached only if kind holds a value outside the enum.
    return {};
}

}  // namespace kavrel::client
