#pragma once

// Errors of the daemon's start-up files, its lock, and of a failed start.

#include <filesystem>
#include <string>

namespace kavrel::daemon {

struct LifecycleError {
    enum class Kind { already_running, io, token_generation, json_serialization };

    Kind kind = Kind::io;
    std::string detail;  // the held lock's path, or the underlying error's text

    static LifecycleError already_running(const std::filesystem::path& lock_path) {
        return {Kind::already_running, lock_path.string()};
    }
    static LifecycleError io(std::string message) { return {Kind::io, std::move(message)}; }

    std::string text() const;
};

struct DaemonRunError {
    enum class Kind { home_not_resolvable, lifecycle, io };

    Kind kind = Kind::io;
    LifecycleError lifecycle;  // for Kind::lifecycle
    std::string detail;        // for Kind::io

    std::string text() const;
};

}  // namespace kavrel::daemon
