#pragma once

// Pieces shared by the handlers that open sessions (create, load) and those that run on them.

#include <boost/asio/awaitable.hpp>
#include <memory>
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

// The folder's canonical form as text; the text unchanged when it cannot be resolved.
std::string canonical_folder_text(std::string_view folder);

// A new session's meta before its engine touches it: idle, thinking "off", the mode or "ask";
// a mock session also gets the mock catalog.
wire::SessionMeta initial_session_meta(std::string session_id, std::string cwd,
                                       std::string engine_name, EngineKind kind,
                                       const std::optional<std::string>& permission_mode);

// The engine of a session being created or loaded, over its new bus: the mock engine with the
// requested mode applied, or a worker of the kind that has opened (`load`: reloaded) the
// session in `cwd`. Refusals as create and load answer them.
boost::asio::awaitable<Result<Engine, rpc::RpcError>> open_session_engine(
    std::shared_ptr<DaemonState> state, EngineKind kind, std::string session_id, std::string cwd,
    std::shared_ptr<SessionBus> bus, std::optional<std::string> permission_mode, bool load);

// A worker failure as a reply: -32050 with the display text.
rpc::RpcError agent_failure(const AcpError& error);
// -32602 with the display text (an unknown permission mode at create or load).
rpc::RpcError invalid_params_from_display(const AcpError& error);
// Rpc errors keep the worker's code and message; others as agent_failure.
rpc::RpcError worker_error_passed_on(const AcpError& error);

// "" when the system random source fails, which it does not in practice.
std::string new_uuid_text();

}  // namespace kavrel::daemon
