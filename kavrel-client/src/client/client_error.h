#pragma once

// The error of every operation of the desktop program's daemon client. Ten kinds, each with
// the display text the bridge shows:
//
//   ClientError e = ClientError::rpc(-32001, "unauthorized");
//   e.kind == ClientError::Kind::Rpc;
//   e.message() == "daemon RPC error (-32001): unauthorized";

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "json/error.h"
#include "json/value.h"

namespace kavrel::client {

struct ClientError {
    enum class Kind {
        HomeNotFound,
        DaemonNotRunning,
        SpawnFailed,
        StartupTimeout,
        ConnectionClosed,
        IncompatibleProtocol,
        PeerVerificationFailed,
        Rpc,
        Io,
        Json,
    };

    Kind kind = Kind::ConnectionClosed;

    // SpawnFailed and PeerVerificationFailed: the text they carry.
    std::string detail;
    // StartupTimeout: how long the daemon was waited for.
    std::chrono::nanoseconds timeout{0};
    // IncompatibleProtocol: the daemon's protocol version, the daemon's version, and the
    // protocol version this client requires.
    std::string daemon_protocol_version;
    std::string daemon_version;
    std::string required_protocol_version;
    // Rpc: the daemon's error object.
    std::int32_t code = 0;
    std::string rpc_message;
    std::optional<json::Value> data;
    // Io.
    boost::system::error_code io_error;
    // Json.
    json::ReadError json_error;

    static ClientError home_not_found();
    static ClientError daemon_not_running();
    static ClientError spawn_failed(std::string detail);
    static ClientError startup_timeout(std::chrono::nanoseconds timeout);
    static ClientError connection_closed();
    static ClientError incompatible_protocol(std::string daemon_protocol_version,
                                             std::string daemon_version,
                                             std::string required_protocol_version);
    static ClientError peer_verification_failed(std::string detail);
    static ClientError rpc(std::int32_t code, std::string message,
                           std::optional<json::Value> data = std::nullopt);
    static ClientError io(boost::system::error_code error);
    static ClientError json(json::ReadError error);

    // The display text.
    std::string message() const;
};

// A duration in its compact form: "10s", "1.5s", "150ms", "20µs", "7ns".
std::string compact_duration(std::chrono::nanoseconds duration);

// An I/O error's text; one that comes from the operating system ends in " (os error N)".
std::string io_error_text(const boost::system::error_code& error);

}  // namespace kavrel::client
