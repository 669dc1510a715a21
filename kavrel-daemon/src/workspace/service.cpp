/*
 * Builds the message texts of failed workspace operations: a time-out writes its limit as a
 * duration, the other kinds put their stored text behind a fixed lead.
 */
#include "workspace/service.h"

#include <fmt/format.h>

namespace kavrel::daemon {

std::string duration_text(std::chrono::milliseconds duration) {
    // Negative durations become 0 before the cast, which would otherwise turn them into huge
    // values.
    const auto ms = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string text = fmt::format("{}", ms / 1000);
    if (std::uint64_t fraction = ms % 1000; fraction != 0) {
        // The leading zeros keep the place value: 1050 ms gives "050", trimmed to "05", hence
        // "1.05s". The fraction is not 0, so trimming stops before the text is empty.
        std::string digits = fmt::format("{:03}", fraction);
        while (digits.back() == '0') digits.pop_back();
        text += '.';
        text += digits;
    }
    text += 's';
    return text;
}

std::string WorkspaceError::display() const {
    switch (kind) {
        case Kind::not_trusted:
            return "project is not trusted: " + text;
        case Kind::path_missing:
            return "workspace path does not exist or is not a directory: " + text;
        case Kind::invalid_argument:
            return "invalid git argument: " + text;
        case Kind::timeout:
            return "git command timed out after " + duration_text(timeout);
        case Kind::git_failed:
            return "git command failed: " + text;
        case Kind::io:
            return "I/O error: " + text;
        case Kind::json:
            return "JSON error: " + text;
    }
    // Reached only if kind holds a value outside the enumeration.
    return text;
}

}  // namespace kavrel::daemon
