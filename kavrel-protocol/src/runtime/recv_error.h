#pragma once

// Why a channel receive gave no value.

#include <cstdint>
#include <string>

namespace kavrel::runtime {

struct RecvError {
    enum class Kind {
        Closed,  // every sender is gone (one-shot: the sender was dropped unsent)
        Lagged,  // broadcast only: `skipped` values were overwritten before this receiver read them
        Empty,   // a try_recv found nothing yet
    };
    Kind kind = Kind::Closed;
    std::uint64_t skipped = 0;

    std::string message() const;
    bool operator==(const RecvError&) const = default;
};

}  // namespace kavrel::runtime
