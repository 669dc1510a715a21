#pragma once

// A worker's "session/request_permission": the approval it becomes and the outcome object the
// user's decision selects. (The permission-mode check lives beside the engine, engine.h.)

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "rpc/request_id.h"
#include "session_bus/session_bus.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

class AcpWorker;

struct PermissionOptions {
    bool project_trust = false;  // a project-trust question rather than a tool-call approval
    std::vector<wire::ApprovalOption> options;
};

// Never fails: a malformed request gives no options and a tool-call approval.
PermissionOptions parse_permission_options(const json::Value& params);
// Nothing when "optionId" is not a text.
std::optional<wire::ApprovalOption> parse_permission_option(const json::Value& option);

// The ACP outcome object for the user's decision: an option whose id is the decision, else
// one chosen by kind, else cancelled.
json::Value select_permission_outcome(std::string_view decision, const json::Value& params);
json::Value acp_cancelled_outcome();

// The request as a pending approval on the worker's bus (approval_requested is published).
// The output reader registers it before it reads on, so that the end of the turn, which the
// worker's next lines may bring, finds the approval and resolves it.
boost::asio::awaitable<ApprovalWait> register_permission_request(AcpWorker& worker,
                                                                 const json::Value& params);

// Waits for the decision of the registered request and answers the worker's request `id`.
// Holds the worker until then.
boost::asio::awaitable<void> answer_permission_request_task(std::shared_ptr<AcpWorker> worker,
                                                            rpc::RequestId id, json::Value params,
                                                            ApprovalWait wait);

// Answers the worker's request `id` with `outcome`. Holds the worker until written.
boost::asio::awaitable<void> write_permission_answer(std::shared_ptr<AcpWorker> worker,
                                                     rpc::RequestId id, json::Value outcome);

}  // namespace kavrel::daemon
