/*
 * Gives the calling process's pid as an unsigned 32-bit number.
 */
#include <unistd.h>

#include "platform/process_id.h"

namespace kavrel::platform {

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace kavrel::platform
