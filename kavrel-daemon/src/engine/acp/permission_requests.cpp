/*
 * Carries a worker's permission request to the user and the decision back. The request's JSON is
 * first reduced to options and a kind and registered on the bus, which yields the wait object; a
 * separate task then awaits the decision and replies under the worker's request id. The original
 * parameters are read again at that point, because the decision word must be turned into one of
 * the option ids the worker itself offered. Whatever cannot be matched ends as a cancelled
 * outcome.
 */
#include "engine/acp/permission_requests.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "engine/acp/acp_readers.h"
#include "engine/acp/acp_worker.h"
#include "engine/turn_messages.h"
#include "json/writer.h"

namespace kavrel::daemon {

namespace {

// One option with either id is enough to make the whole request a project-trust question.
bool is_trust_option(const wire::ApprovalOption& option) {
    return option.option_id == "trust-project" || option.option_id == "dont-trust-project";
}

std::string_view kind_of(const json::Value& option) {
    const std::string* kind = text_member(option, "kind");
    return kind ? std::string_view(*kind) : std::string_view();
}

// The option kinds a decision word stands for, most wanted first. Approving once never falls
// back to "allow_always"; anything unknown is a refusal.
std::span<const std::string_view> kinds_for_decision(std::string_view decision) {
    // These arrays are static because the returned span only points at them and must outlive the
    // call.
    static constexpr std::array<std::string_view, 1> allow_once{"allow_once"};
    static constexpr std::array<std::string_view, 1> allow_always{"allow_always"};
    // Both refusals fall back to each other: "reject_always" selects a "reject_once" option when
    // the worker offers no permanent refusal.
    static constexpr std::array<std::string_view, 2> reject_always{"reject_always", "reject_once"};
    static constexpr std::array<std::string_view, 2> reject_once{"reject_once", "reject_always"};
    if (decision == "allow" || decision == "allow_once") return allow_once;
    if (decision == "allow_always") return allow_always;
    if (decision == "reject_always") return reject_always;
    return reject_once;
}

// Entries without a textual id are left out, since no answer could name them; the rest keep the
// worker's order.
std::vector<wire::ApprovalOption> collect_acp_entries(std::span<const json::Value> elements) {
    std::vector<wire::ApprovalOption> out;
    for (const json::Value& element : elements) {
        if (auto option = parse_permission_option(element)) out.push_back(std::move(*option));
    }
    return out;
}

std::optional<std::string> option_id_for_kinds(const json::Array& options,
                                               std::span<const std::string_view> kinds) {
    // Kinds form the outer loop so that preference beats position. For the kinds "reject_once",
    // "reject_always" and the options a (reject_always), b (reject_once), the result is b although
    // a comes first. A matching option without a textual id is passed over and the search goes on.
    for (std::string_view kind : kinds) {
        for (const json::Value& option : options) {
            if (kind_of(option) != kind) continue;
            if (const std::string* id = text_member(option, "optionId")) return *id;
        }
    }
    return std::nullopt;
}

json::Value acp_selected_outcome(std::string option_id) {
    json::Object outcome;
    outcome.append_new("outcome", "selected");
    outcome.append_new("optionId", std::move(option_id));
    return outcome;
}

}  // namespace

std::optional<wire::ApprovalOption> parse_permission_option(const json::Value& option) {
    const std::string* id = text_member(option, "optionId");
    if (!id) return std::nullopt;
    const std::string* name = text_member(option, "name");
    // The id stands in for a missing name. A missing kind becomes empty, so such an option can be
    // selected by its id but not through a decision word's kinds.
    return wire::ApprovalOption{*id, name ? *name : *id, std::string(kind_of(option))};
}

PermissionOptions parse_permission_options(const json::Value& params) {
    PermissionOptions out;
    const json::Value* options = params.find("options");
    if (options && options->is_array()) out.options = collect_acp_entries(options->as_array());
    out.project_trust = std::any_of(out.options.begin(), out.options.end(), is_trust_option);
    // The tool call id is consulted only when the options did not settle it: "trust-42" marks the
    // request as project trust even if its options are ordinary ones.
    if (!out.project_trust) {
        const std::string* tool_call_id = text_at(params, "/toolCall/toolCallId");
        out.project_trust = tool_call_id && tool_call_id->starts_with("trust-");
    }
    return out;
}

json::Value acp_cancelled_outcome() {
    json::Object outcome;
    outcome.append_new("outcome", "cancelled");
    return outcome;
}

// The order of the checks decides. "cancelled" is handled first, so it never selects an option;
// then an exact id wins, whatever that option's kind; only then is the word mapped to kinds. With
// a single option p1 of kind "allow_once", the decision "allow" matches no id, maps to
// "allow_once" and selects p1, while "allow_always" finds nothing and gives the cancelled outcome.
json::Value select_permission_outcome(std::string_view decision, const json::Value& params) {
    if (decision == "cancelled") return acp_cancelled_outcome();
    const json::Value* options = params.find("options");
    if (!options || !options->is_array()) return acp_cancelled_outcome();
    for (const json::Value& option : options->as_array()) {
        const std::string* id = text_member(option, "optionId");
        if (id && *id == decision) return acp_selected_outcome(*id);
    }
    if (auto id = option_id_for_kinds(options->as_array(), kinds_for_decision(decision))) {
        return acp_selected_outcome(std::move(*id));
    }
    return acp_cancelled_outcome();
}

boost::asio::awaitable<ApprovalWait> register_permission_request(AcpWorker& worker,
                                                                 const json::Value& params) {
    const std::string* title = text_at(params, "/toolCall/title");
    std::string tool_name = title ? *title : "tool";
    const json::Value* raw_input = find_pointer(params, "/toolCall/rawInput");
    // The summary is the tool's raw input as compact JSON, or the tool name when the request has
    // none. It is built before `tool_name` is moved away below.
    std::string summary = raw_input ? json::to_compact(*raw_input) : tool_name;
    PermissionOptions options = parse_permission_options(params);
    const wire::ApprovalKind kind =
        options.project_trust ? wire::ApprovalKind::project_trust : wire::ApprovalKind::tool_call;
    // The approval gets a fresh id of its own; the worker's JSON-RPC id is not part of it and is
    // carried by the answering task instead.
    co_return co_await worker.bus->request_approval("perm-" + new_uuid_text(), std::move(tool_name),
                                                    std::move(summary), params, kind,
                                                    std::move(options.options));
}

// The worker, id and parameters are taken by value so that they live in the coroutine for the
// whole wait, which may outlast the reader's handling of the line.
boost::asio::awaitable<void> answer_permission_request_task(std::shared_ptr<AcpWorker> worker,
                                                            rpc::RequestId id, json::Value params,
                                                            ApprovalWait wait) {
    // A dropped channel means no decision will come: the worker must still get its answer.
    std::string decided = "cancelled";
    Result<std::string, runtime::RecvError> decision = co_await wait.decision.recv();
    if (decision) decided = std::move(decision).value();
    json::Value outcome = select_permission_outcome(decided, params);
    co_await write_permission_answer(std::move(worker), std::move(id), std::move(outcome));
}

boost::asio::awaitable<void> write_permission_answer(std::shared_ptr<AcpWorker> worker,
                                                     rpc::RequestId id, json::Value outcome) {
    json::Object result;
    // The nesting is intended: the result holds an "outcome" object that has an "outcome" member
    // itself, as in {"outcome":{"outcome":"selected","optionId":"p1"}}.
    result.append_new("outcome", std::move(outcome));
    // A failed write means the worker is gone; its exit is handled by its reader.
    if (worker->peer) (void)worker->peer->reply(std::move(id), json::Value(std::move(result)));
    // Nothing is awaited here, so this statement is what makes the function a coroutine.
    co_return;
}

}  // namespace kavrel::daemon
