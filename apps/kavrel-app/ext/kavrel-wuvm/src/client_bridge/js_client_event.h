#pragma once

// The texts KavrelNativeClient hands its onEvent listeners, compact JSON, keys in this order:
//   {"kind": "event" or "gap", "session_id", "envelope", "snapshot": the snapshot or null}
//   {"kind": "sessions_changed", "session_id", "change"}

#include <string>
#include <string_view>

#include "client/session_cache.h"
#include "wire/session_events.h"

namespace kavrel::wuvm::client_bridge {

// The snapshot is the cache's as it stands.
std::string session_event_text(std::string_view kind, std::string_view session_id,
                               const wire::EventEnvelope& envelope,
                               const client::SessionCache& cache);

std::string sessions_changed_text(std::string_view session_id, std::string_view change);

}  // namespace kavrel::wuvm::client_bridge
