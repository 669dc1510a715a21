#pragma once

#include <cstdint>

namespace kavrel::platform {

// The id of the running process.
std::uint32_t current_process_id();

}  // namespace kavrel::platform
