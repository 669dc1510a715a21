#pragma once

// The method table of the app protocol: picks the arm by the method name, reads the params,
// awaits the service that does the work and shapes its outcome into the reply's result or
// error. The reply itself is queued by the request task.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "lib/daemon_state.h"
#include "rpc/rpc.h"
#include "transport/connection_state.h"
#include "wire/workspace_records.h"

namespace kavrel::daemon {

using DispatchResult = Result<json::Value, rpc::RpcError>;

// May wait as long as the called service takes ("kavrel/session/prompt" ends with its turn).
// Touches the connection only for the attach and detach arms.
boost::asio::awaitable<DispatchResult> dispatch_app_request(rpc::RpcRequest request,
                                                            std::shared_ptr<DaemonState> state,
                                                            SharedConnection connection,
                                                            OutgoingSender outgoing);

// The method names the table serves, in table order.
std::span<const std::string_view> app_method_names();

// Opens the request's target through the workspace service on the blocking pool; true once
// the program was started.
boost::asio::awaitable<Result<bool, rpc::RpcError>> handoff_open(std::shared_ptr<DaemonState> state,
                                                                 wire::HandoffOpenRequest request);

}  // namespace kavrel::daemon
