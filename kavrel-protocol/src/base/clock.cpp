/*
 * Turns system-clock times into unsigned epoch milliseconds; the current time takes the same path
 * as a given one.
 */
#include "base/clock.h"

namespace kavrel {

std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    // Tested before the cast, which would wrap a negative count to a huge number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_epoch_ms() {
    return epoch_ms_of(std::chrono::system_clock::now());
}

}  // namespace kavrel
