#pragma once

// The method table of the app protocol: picks the arm by the method name, says who may call
// it and finds the service it needs, then the arm reads the params,
// awaits the service that does the work and shapes its outcome into the reply's result or
// error. The reply itself is queued by the request task.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"
#include "state/daemon_state.h"
#include "transport/connection_state.h"
#include "wire/workspace_records.h"

namespace kavrel::daemon {

using DispatchResult = Result<json::Value, rpc::RpcError>;

// Set by an arm whose later pushes must not overtake its reply (an attach's event pusher): the
// gate of the sender they go through, holding them back. The request task queues the reply
// through it, and what it held follows the reply.
using ReplyHold = OutgoingQueue::Gate;

// May wait as long as the called service takes ("kavrel/session/prompt" ends with its turn).
// Touches the connection only for the attach and detach arms.
boost::asio::awaitable<DispatchResult> dispatch_app_request(rpc::RpcRequest request,
                                                            std::shared_ptr<DaemonState> state,
                                                            SharedConnection connection,
                                                            OutgoingSender outgoing,
                                                            ReplyHold& reply_hold);

// The method names the table serves, in table order.
std::span<const std::string_view> app_method_names();

// The table lets a remote client call the method; false for a method it does not serve.
bool remote_may_call(std::string_view method);

// A method's arm that needs nothing but a count of the sessions (the status): the reader
// answers it in its own turn, without a task, whenever the registry can be counted at once,
// and the connection counts in the registry's turn, off the reader, when it cannot. It writes
// the whole reply text from its record, taking the id only once it has its result. For a
// local client only: a remote client's request goes through dispatch_app_request, which
// applies its limits first. Null for the methods that run as tasks of their own.
using ReaderArm = std::string (*)(rpc::RequestId& id, const DaemonState& state,
                                  const SessionActivity& activity);
ReaderArm reader_arm(std::string_view method);

// Opens the request's target through the workspace service on the blocking pool; true once
// the program was started.
boost::asio::awaitable<Result<bool, rpc::RpcError>> handoff_open(std::shared_ptr<DaemonState> state,
                                                                 wire::HandoffOpenRequest request);

}  // namespace kavrel::daemon
