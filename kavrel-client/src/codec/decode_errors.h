#pragma once

// The wording of the desktop program's decoding errors where it differs from the daemon's: a
// double found in the wrong place is described with its exponent unsigned when positive
// ("floating point `1.8446744073709552e19`"), while the texts handed to JavaScript keep the
// writer's layout (1.8446744073709552e+19). Everything else passes through unchanged.

#include "json/error.h"

namespace kavrel::client::codec {

json::ReadError in_desktop_wording(json::ReadError error);

}  // namespace kavrel::client::codec
