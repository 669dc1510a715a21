#include "transport/token_compare.h"

namespace kavrel::daemon {

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
        // Keeps the compiler from turning the loop into an early-exit comparison.
        asm volatile("" : "+r"(diff));
    }
    return diff == 0;
}

}  // namespace kavrel::daemon
