#pragma once

// The one step by which create and load open a session: the always-approve guard, a new bus,
// the engine over it, and registration under the id. The registry lock is held only to look
// the id up and insert the handle; no bus is read under it.
//
//   SessionOpening opening{id, cwd, chosen, request.permission_mode};
//   auto opened = co_await open_and_register(state, std::move(opening));
//   if (opened && opened->already_open) ...;   // another opener registered the id first

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "rpc/rpc.h"
#include "session/session_engine.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

struct SessionOpening {
    std::string session_id;  // the registry key and the meta's id
    std::string cwd;         // canonical
    SessionEngine engine;
    std::optional<std::string> permission_mode;
    bool load = false;  // reopens a saved session: its conversation comes back onto the bus
    std::optional<std::string> worktree_path;
    std::optional<std::string> workspace_root;
};

struct OpenedSession {
    std::shared_ptr<SessionBus> bus;
    // The bus is that of a session registered under the id first; the engine opened here
    // was dropped.
    bool already_open = false;
};

// Refusals as create and load answer them: the always-approve guard, an unknown permission
// mode (-32602 with its display text), an engine that could not start or open (-32050).
boost::asio::awaitable<Result<OpenedSession, rpc::RpcError>> open_and_register(
    std::shared_ptr<DaemonState> state, SessionOpening opening);

// Nothing when the mode is absent or not always-approve (in any case, trimmed), or when the
// folder is a trusted project; otherwise -32010 "cannot enable always-approve in an untrusted
// workspace" with the reason "untrusted_project". Without a workspace service every folder
// counts as untrusted.
boost::asio::awaitable<Result<void, rpc::RpcError>> check_always_approve_allowed(
    const DaemonState& state, std::string folder, std::optional<std::string> mode);

}  // namespace kavrel::daemon
