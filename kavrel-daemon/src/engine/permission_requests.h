#pragma once

// A worker's "session/request_permission": the approval it becomes and the outcome object the
// user's decision selects. (The permission-mode check lives beside the engine, engine.h.)

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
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
std::vector<wire::ApprovalOption> collect_acp_entries(std::span<const json::Value> elements);

// The ACP outcome object for the user's decision: an option whose id is the decision, else
// one chosen by kind, else cancelled.
json::Value select_permission_outcome(std::string_view decision, const json::Value& params);
std::optional<std::string> option_id_for_kinds(const json::Array& options,
                                               std::span<const std::string_view> kinds);
json::Value acp_selected_outcome(std::string option_id);
json::Value acp_cancelled_outcome();

// Registers the request as a pending approval on the worker's bus, waits for the decision and
// answers the worker's request `id`. Holds the worker until then.
boost::asio::awaitable<void> answer_permission_request_task(std::shared_ptr<AcpWorker> worker,
                                                            json::Value id, json::Value params);

}  // namespace kavrel::daemon
