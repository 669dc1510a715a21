#pragma once

// Pieces shared by the handlers that open sessions (create, load) and those that run on them.

#include <optional>
#include <string>
#include <string_view>

#include "engine/acp_error.h"
#include "rpc/rpc.h"
#include "state/daemon_state.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

// Empty, or able to leave the sessions folder when used in a file name (a slash, a backslash,
// "..", NUL).
bool unsafe_session_id(std::string_view id);
// -32602 "invalid session_id".
rpc::RpcError invalid_session_id();

// A new session's meta before its engine touches it: idle, thinking "off", the mode or "ask";
// a mock session also gets the mock catalog.
wire::SessionMeta initial_session_meta(std::string session_id, std::string cwd,
                                       std::string engine_name, EngineKind kind,
                                       const std::optional<std::string>& permission_mode);

// An engine failure as a reply: -32050 with the display text.
rpc::RpcError agent_failure(const AcpError& error);
// -32602 with the display text (an unknown permission mode at create or load).
rpc::RpcError invalid_params_from_display(const AcpError& error);
// Rpc errors keep the engine's code and message; others as agent_failure.
rpc::RpcError worker_error_passed_on(const AcpError& error);

}  // namespace kavrel::daemon
