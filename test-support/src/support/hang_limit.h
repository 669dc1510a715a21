#pragma once

// How long a test waits for something before it calls it a hang: a guard, never a measurement,
// so generous on any machine.

#include <chrono>

namespace kavrel::testing {

inline constexpr std::chrono::seconds kHangLimit{60};

}  // namespace kavrel::testing
