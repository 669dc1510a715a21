/*
 * Words an AcpError for display by its kind; only an rpc error shows its code.
 */
#include "engine/acp_error.h"

#include <fmt/format.h>

namespace kavrel::daemon {

std::string AcpError::display() const {
    switch (kind) {
        case Kind::spawn:
            return fmt::format("failed to spawn the ACP worker: {}", text);
        case Kind::closed:
            return "ACP worker closed unexpectedly";
        case Kind::rpc:
            return fmt::format("ACP error ({}): {}", code, text);
        case Kind::io:
            return fmt::format("I/O error: {}", text);
        case Kind::json:
            return fmt::format("JSON error: {}", text);
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return {};
}

}  // namespace kavrel::daemon
