#pragma once

// Which engine a new or loaded session runs on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "rpc/rpc.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

struct SessionEngine {
    std::string name;  // as chosen: a mock-engine daemon asked for "rust" answers "rust"
    EngineKind kind = EngineKind::python;

    bool operator==(const SessionEngine&) const = default;
};

// The requested text trimmed must be "python", "rust" or "mock" (or blank: the daemon's
// default). Otherwise -32602 "unknown engine {quoted}: use python, rust or mock" with the
// reason "unknown_engine". A daemon run with the mock engine runs every session on it.
Result<SessionEngine, rpc::RpcError> resolve_session_engine(
    const DaemonState& state, const std::optional<std::string>& requested);

}  // namespace kavrel::daemon
