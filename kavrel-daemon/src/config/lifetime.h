#pragma once

// Small helpers the daemon's start, run and stop lean on: the token comparison and the AHP
// endpoint's settings.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::daemon {

// Equal lengths, then every byte compared with no early exit (lengths are not secret).
bool constant_time_eq(std::string_view a, std::string_view b);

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

}  // namespace kavrel::daemon
