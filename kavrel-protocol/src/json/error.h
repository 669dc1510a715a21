#pragma once

// A failed read: the reader's message and, when the input was text, where it stopped.

#include <cstdint>
#include <string>

namespace kavrel::json {

struct ReadError {
    std::string message;
    // 0 when the error was met while reading a free value (no position).
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    bool has_position() const { return line != 0; }
    // The message with " at line L column C" when it has a position.
    std::string text() const;
};

}  // namespace kavrel::json
