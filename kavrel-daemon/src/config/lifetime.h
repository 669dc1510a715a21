#pragma once

// Small helpers the daemon's start, run and stop lean on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::daemon {

// Milliseconds since 1970-01-01 UTC; 0 for a clock before 1970.
std::uint64_t now_epoch_ms();
std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point time);

enum class NumberTextError { invalid_digit, too_large };

// Decimal: one optional leading "+", then ASCII digits only. "+" alone, a sign "-" and the
// empty text are invalid digits.
Result<std::uint16_t, NumberTextError> parse_u16_text(std::string_view text);
Result<std::uint64_t, NumberTextError> parse_u64_text(std::string_view text);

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

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters, as the daemon shows a text it refuses: "\"ab\\\"c\"".
std::string quoted_text(std::string_view text);

}  // namespace kavrel::daemon
