/*
 * Prefixes the name, so "abc" becomes "@abc" and an empty name "@".
 */
#include "platform/pipe_name.h"

namespace kavrel::platform {

std::string pipe_endpoint(std::string_view name) {
    std::string out = "@";
    out.append(name);
    return out;
}

}  // namespace kavrel::platform
