/*
 * Turns start-up errors into one-line messages, picking the wording by kind and adding the stored
 * detail; a run error wraps the text of the lifecycle error it carries.
 */
#include "startup/lifecycle_error.h"

#include <fmt/format.h>

#include "home/home.h"

namespace kavrel::daemon {

std::string LifecycleError::text() const {
    switch (kind) {
        case Kind::already_running:
            return fmt::format("another kavrel-daemon instance already holds {}", detail);
        case Kind::io:
            return fmt::format("I/O error during daemon lifecycle operation: {}", detail);
        case Kind::token_generation:
            return fmt::format("failed to generate cryptographic daemon token: {}", detail);
        case Kind::json_serialization:
            return fmt::format("JSON serialization error: {}", detail);
    }
    // Reached only when kind holds a value outside the enumeration.
    return detail;
}

std::string DaemonRunError::text() const {
    switch (kind) {
        case Kind::home_not_resolvable:
            return std::string(home::kHomeNotResolvable);
        case Kind::lifecycle:
            // The prefixes stack: a held lock reads "lifecycle error: another kavrel-daemon
            // instance already holds" and then the path.
            return fmt::format("lifecycle error: {}", lifecycle.text());
        case Kind::io:
            return fmt::format("I/O error: {}", detail);
    }
    return detail;
}

}  // namespace kavrel::daemon
