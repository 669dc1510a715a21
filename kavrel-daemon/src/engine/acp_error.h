#pragma once

// Why an engine operation failed. The display texts reach clients as error messages.

#include <cstdint>
#include <string>

namespace kavrel::daemon {

struct AcpError {
    enum class Kind { spawn, closed, rpc, io, json };

    Kind kind = Kind::closed;
    std::int32_t code = 0;  // rpc only: the worker's JSON-RPC error code
    std::string text;       // spawn, io, json: the detail; rpc: the worker's message

    static AcpError spawn(std::string text) { return {Kind::spawn, 0, std::move(text)}; }
    static AcpError closed() { return {Kind::closed, 0, {}}; }
    static AcpError rpc(std::int32_t code, std::string message) {
        return {Kind::rpc, code, std::move(message)};
    }
    static AcpError io(std::string text) { return {Kind::io, 0, std::move(text)}; }
    static AcpError json(std::string text) { return {Kind::json, 0, std::move(text)}; }

    // "failed to spawn the ACP worker: {}", "ACP worker closed unexpectedly",
    // "ACP error ({code}): {message}", "I/O error: {}", "JSON error: {}".
    std::string display() const;

    bool operator==(const AcpError&) const = default;
};

}  // namespace kavrel::daemon
