#pragma once

// The daemon's start-up files in the home's daemon folder: daemon.token, ahp.json, ahp.token,
// ahp.port, daemon.json, and the name of the daemon's pipe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "startup/lifecycle_error.h"
#include "wire/discovery.h"

namespace kavrel::daemon {

// Creates home/daemon with every missing level and restricts it to the current user (0700);
// returns its path. Errors are the system's message.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& home);

// 32 bytes of system randomness as 64 lowercase hexadecimal digits.
Result<std::string, LifecycleError> new_token();

// Writes a new token and "\n" to daemon.token and returns it. The old file is never read:
// every start invalidates the tokens of earlier runs.
Result<std::string, LifecycleError> write_daemon_token(const std::filesystem::path& home);

// Keeps a well-formed ahp.token (64 hexadecimal digits once trimmed, case kept), rewriting it
// as the digits and "\n"; anything else is replaced by a new token.
Result<std::string, LifecycleError> load_or_create_ahp_token(const std::filesystem::path& home);

// What ahp.json asks for: whether the AHP endpoint is on, and its port (0: none given).
struct AhpSettings {
    bool enabled = false;
    std::uint16_t port = 0;

    bool operator==(const AhpSettings&) const = default;
};

// A missing ahp.json is (disabled, 0). The error texts name the file:
//   "{path}: {io error}", "{path}: not JSON ({message})", "{path}: not a JSON object",
//   "{path}: \"enabled\" is not true or false", "{path}: \"port\" is not a port number".
Result<AhpSettings> read_ahp_settings(const std::filesystem::path& home);

// The port remembered in ahp.port ("+" allowed, 1 to 65535); absent for anything else.
std::optional<std::uint16_t> read_saved_ahp_port(const std::filesystem::path& home);

// Remembers the bound AHP port as decimal text and "\n".
Result<void, LifecycleError> write_ahp_port(const std::filesystem::path& home, std::uint16_t port);

// A new pipe endpoint: the prefix "kavrel-d-" and 32 lowercase hexadecimal digits of 16
// random bytes, in the platform's endpoint form ("@kavrel-d-..." on Linux).
Result<std::string> new_pipe_endpoint();

// Writes the discovery record to daemon.json as two-space indented JSON without a final line
// feed; returns the file's path.
Result<std::filesystem::path, LifecycleError> write_discovery_file(
    const std::filesystem::path& home, const wire::DaemonDiscovery& discovery);

// Deletes daemon.json when it still describes the run of this epoch; a missing, unreadable or
// foreign file is left alone, so a newer daemon's record survives. Never fails.
void remove_discovery_if_ours(const std::filesystem::path& home, std::string_view epoch);

}  // namespace kavrel::daemon
