#pragma once

// The texts KavrelNativeClient hands its onEvent listeners, compact JSON, keys in this order:
//   {"kind": "event" or "gap", "session_id", "envelope", "snapshot": the snapshot or null}
//   {"kind": "sessions_changed", "session_id", "change"}

#include <cstddef>
#include <string>
#include <string_view>

#include "client/session_cache.h"
#include "wire/session_events.h"

namespace kavrel::wuvm::client_bridge {

// An event's text and where its snapshot stands in it, for the synchronous snapshot read.
struct SessionEventText {
    std::string text;
    std::size_t snapshot_at = 0;

    std::string_view snapshot() const {
        return std::string_view(text).substr(snapshot_at, text.size() - snapshot_at - 1);
    }
};

// The snapshot is the cache's as it stands.
SessionEventText session_event_text(std::string_view kind, std::string_view session_id,
                                    const wire::EventEnvelope& envelope,
                                    const client::SessionCache& cache);

std::string sessions_changed_text(std::string_view session_id, std::string_view change);

}  // namespace kavrel::wuvm::client_bridge
