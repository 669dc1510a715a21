#pragma once

// The comparison of a client's token with the daemon's, which tells nothing of where they
// differ.

#include <string_view>

namespace kavrel::daemon {

// Equal lengths, then every byte compared with no early exit (lengths are not secret).
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace kavrel::daemon
