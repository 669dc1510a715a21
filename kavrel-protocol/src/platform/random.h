#pragma once

// The system's cryptographic random generator.

#include <cstddef>
#include <span>
#include <string>

#include "base/result.h"

namespace kavrel::platform {

// Fills `out` entirely; fails only when the system generator cannot be used.
Result<void> fill_system_random(std::span<std::byte> out);

// `count` random bytes as 2 * `count` lowercase hexadecimal digits, high nibble first.
Result<std::string> random_hex(std::size_t count);

// `count` ASCII letters or digits, for names that need only differ between writers, not be
// unpredictable.
std::string random_letters_or_digits(std::size_t count);

}  // namespace kavrel::platform
