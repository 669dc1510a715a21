#pragma once

// Decimal number texts as command lines, ports and headers give them.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kavrel::text {

enum class NumberTextError { invalid_digit, too_large };

// Decimal: one optional leading "+", then ASCII digits only. "+" alone, a sign "-" and the
// empty text are invalid digits.
Result<std::uint16_t, NumberTextError> parse_u16_text(std::string_view text);
Result<std::uint64_t, NumberTextError> parse_u64_text(std::string_view text);

}  // namespace kavrel::text
