#pragma once

// Hand-off of a workspace folder, optionally at a file and line, to an IDE, the file manager
// or a terminal. Programs are started detached, from argument vectors, never waited for.
// Blocking: run on the blocking pool.

#include <system_error>

#include "base/result.h"
#include "rpc/rpc.h"
#include "wire/workspace_records.h"

namespace kavrel::daemon {

// True once a program has started; otherwise the JSON-RPC error for the client.
Result<bool, rpc::RpcError> open_handoff(const wire::HandoffOpenRequest& request);

// -32603 with the system's text and no data.
rpc::RpcError io_error_to_rpc_error(const std::error_code& error);

}  // namespace kavrel::daemon
