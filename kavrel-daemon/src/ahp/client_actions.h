#pragma once

// dispatchAction: a client's action judged by the projection of its channel's session, then
// echoed with the client's origin, or rejected to every subscriber of the channel.

#include <cstdint>

#include "ahp/server.h"
#include "json/value.h"

namespace kavrel::daemon {

void ahp_dispatch_action(AhpServer& server, std::uint64_t connection, const json::Value& params);

}  // namespace kavrel::daemon
