/*
 * Lifts the soft descriptor limit to the hard one, returning 0 when the limits cannot be read.
 */
#include <sys/resource.h>

#include "platform/descriptor_limit.h"

namespace kavrel::platform {

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If refused, `limit` keeps the old soft value, which is still in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace kavrel::platform
