#pragma once

// Wall-clock times as the records carry them.

#include <chrono>
#include <cstdint>

namespace kavrel {

// Milliseconds since 1970-01-01 UTC; 0 for a clock before 1970.
std::uint64_t now_epoch_ms();
std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point time);

}  // namespace kavrel
