/*
 * Turns the reason a receive gave no value into text; only a lag adds a number, the count in
 * `skipped`.
 */
#include "runtime/recv_error.h"

namespace kavrel::runtime {

std::string RecvError::message() const {
    switch (kind) {
        case Kind::Closed:
            return "channel closed";
        case Kind::Lagged:
            return "receiver lagged behind by " + std::to_string(skipped) + " values";
        case Kind::Empty:
            return "channel empty";
    }
    return "channel error";
}

}  // namespace kavrel::runtime
