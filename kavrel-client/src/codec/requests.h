#pragma once

// The requests the desktop program sends, each a params record of the wire headers with the
// method it goes with:
//
//   wire::PromptRequest prompt{"s1", "hello", {}};
//   co_await client->request(std::string(codec::method_of(prompt)), codec::to_params(prompt));
//   co_await client->call<wire::SteerResponse>(steer);   // the same, with the result read
//
// The params are the record's free value: members in declaration order, optional members left
// out when absent, never null. Methods whose params the client library builds itself (stage
// and unstage paths, session ids alone) take the list encoders below.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "wire/control.h"
#include "wire/methods.h"
#include "wire/session_requests.h"
#include "wire/workspace_records.h"

namespace kavrel::client::codec {

// One line per params record: the record, and the method it is the params of.
constexpr std::string_view method_for(json::Of<wire::HandshakeRequest>) {
    return wire::method::handshake;
}
constexpr std::string_view method_for(json::Of<wire::DrainAndRestartRequest>) {
    return wire::method::daemon_drain_and_restart;
}
constexpr std::string_view method_for(json::Of<wire::AttachRequest>) {
    return wire::method::daemon_attach;
}
constexpr std::string_view method_for(json::Of<wire::CreateSessionRequest>) {
    return wire::method::session_create;
}
constexpr std::string_view method_for(json::Of<wire::LoadSessionRequest>) {
    return wire::method::session_load;
}
constexpr std::string_view method_for(json::Of<wire::ListSessionHistoryRequest>) {
    return wire::method::session_history;
}
constexpr std::string_view method_for(json::Of<wire::HistoryPageRequest>) {
    return wire::method::session_history_page;
}
constexpr std::string_view method_for(json::Of<wire::PromptRequest>) {
    return wire::method::session_prompt;
}
constexpr std::string_view method_for(json::Of<wire::SteerRequest>) {
    return wire::method::session_steer;
}
constexpr std::string_view method_for(json::Of<wire::BtwRequest>) {
    return wire::method::session_btw;
}
constexpr std::string_view method_for(json::Of<wire::BtwCancelRequest>) {
    return wire::method::session_btw_cancel;
}
constexpr std::string_view method_for(json::Of<wire::CompactSessionRequest>) {
    return wire::method::session_compact;
}
constexpr std::string_view method_for(json::Of<wire::SessionContextRequest>) {
    return wire::method::session_context;
}
constexpr std::string_view method_for(json::Of<wire::ApprovalRespondRequest>) {
    return wire::method::approval_respond;
}
constexpr std::string_view method_for(json::Of<wire::WorkspaceRevertRequest>) {
    return wire::method::workspace_revert;
}
constexpr std::string_view method_for(json::Of<wire::WorkspaceCreatePrRequest>) {
    return wire::method::workspace_create_pr;
}
constexpr std::string_view method_for(json::Of<wire::WorkspaceListFilesRequest>) {
    return wire::method::workspace_list_files;
}
constexpr std::string_view method_for(json::Of<wire::HandoffOpenRequest>) {
    return wire::method::handoff_open;
}

template <class R>
concept Request = requires {
    method_for(json::Of<R>{});
};

template <Request R>
constexpr std::string_view method_of(const R&) {
    return method_for(json::Of<R>{});
}

// The params value of a request.
template <Request R>
json::Value to_params(const R& request) {
    return json::to_value(request);
}

// The list encoders for params and results built around a list.
inline json::Value string_list_to_value(const std::vector<std::string>& texts) {
    return json::to_value(texts);
}
inline json::Value prompt_attachments_to_value(
    const std::vector<wire::PromptAttachment>& attachments) {
    return json::to_value(attachments);
}
// [[first, second], ...]
json::Value string_pairs_to_value(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kavrel::client::codec
