#pragma once

// The texts KavrelNativeClient hands its onEvent listeners, compact JSON, keys in this order:
//   {"kind": "event" or "gap", "session_id", "envelope", "snapshot": the snapshot or null}
//   {"kind": "sessions_changed", "session_id", "change"}

#include <optional>
#include <string>
#include <string_view>

#include "wire/control.h"
#include "wire/session_events.h"
#include "wire/session_records.h"

namespace kavrel::wuvm::client_bridge {

std::string session_event_text(std::string_view kind, std::string_view session_id,
                               const wire::EventEnvelope& envelope,
                               const std::optional<wire::SessionStateSnapshot>& snapshot);

std::string sessions_changed_text(std::string_view session_id, std::string_view change);

}  // namespace kavrel::wuvm::client_bridge
