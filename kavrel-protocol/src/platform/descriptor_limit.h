#pragma once

// How many files and sockets the process may hold open at once.

#include <cstdint>

namespace kavrel::platform {

// Raises the process's own limit on open descriptors as far as the system lets it (on Linux
// the soft limit to the hard one): a server with many clients should meet the system's limit,
// not a default meant for programs that still use select(). Returns the limit in force after.
std::uint64_t raise_descriptor_limit();

}  // namespace kavrel::platform
