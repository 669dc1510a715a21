#pragma once

// What the app transport asks of the session service: the per-session operations behind the
// "kavrel/session/..." methods, and the two session-bus operations that attach and approval
// answers need. Each operation takes the shared daemon state and owns its arguments, so it
// may run as long as it likes ("kavrel/session/prompt" returns when the turn has ended).
// Errors are the JSON-RPC errors the reply carries, unchanged.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"
#include "session_bus/session_bus.h"  // BusAttachment, EventReceiver
#include "wire/control.h"
#include "wire/session_events.h"
#include "wire/session_records.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

struct DaemonState;

template <class T>
using SessionResult = boost::asio::awaitable<Result<T, rpc::RpcError>>;

class SessionService {
  public:
    using State = std::shared_ptr<DaemonState>;

    virtual ~SessionService() = default;

    // Registry.
    virtual SessionResult<wire::CreateSessionResponse> session_create(
        State state, wire::CreateSessionRequest request) = 0;
    virtual boost::asio::awaitable<std::vector<wire::SessionMeta>> session_list(State state) = 0;
    virtual boost::asio::awaitable<bool> session_close(State state, std::string session_id) = 0;
    virtual SessionResult<bool> session_delete(State state, std::string session_id) = 0;
    virtual SessionResult<wire::LoadSessionResponse> session_load(
        State state, wire::LoadSessionRequest request) = 0;

    // History.
    virtual boost::asio::awaitable<std::vector<wire::PersistedSessionSummary>> session_history(
        State state, std::optional<std::string> cwd, std::optional<std::uint64_t> limit) = 0;
    virtual SessionResult<wire::HistoryPageResponse> session_history_page(
        State state, wire::HistoryPageRequest request) = 0;

    // Turns; prompt and compact give the stop reason.
    virtual SessionResult<std::string> session_prompt(
        State state, std::string session_id, std::string text,
        std::vector<wire::PromptAttachment> attachments) = 0;
    virtual SessionResult<void> session_cancel(State state, std::string session_id) = 0;
    virtual SessionResult<std::string> session_compact(State state, std::string session_id,
                                                       std::optional<std::string> instructions) = 0;
    virtual SessionResult<json::Value> session_context(State state, std::string session_id,
                                                       std::optional<std::string> count) = 0;
    virtual SessionResult<wire::SteerResponse> session_steer(
        State state, std::string session_id, std::string steer_id, std::string text,
        std::vector<wire::PromptAttachment> attachments) = 0;
    virtual SessionResult<wire::BtwResponse> session_btw(State state, std::string session_id,
                                                         std::string btw_id, std::string text,
                                                         std::vector<json::Value> history) = 0;
    virtual SessionResult<bool> session_btw_cancel(State state, std::string session_id,
                                                   std::string btw_id) = 0;

    // Settings; each gives the value now in force.
    virtual SessionResult<std::string> session_set_permission_mode(State state,
                                                                   std::string session_id,
                                                                   std::string mode) = 0;
    virtual SessionResult<std::string> session_set_thinking_level(State state,
                                                                  std::string session_id,
                                                                  std::string level) = 0;
    virtual SessionResult<std::string> session_set_model(State state, std::string session_id,
                                                         std::string model) = 0;

    // The bus of the registered session with that id. Each gives nothing when no session has
    // the id.
    virtual boost::asio::awaitable<std::optional<BusAttachment>> attach(
        State state, std::string session_id, std::optional<std::string> last_epoch,
        std::optional<std::uint64_t> after_seq) = 0;
    // Whether a pending approval of that id was claimed (and handed the decision).
    virtual boost::asio::awaitable<std::optional<bool>> resolve_approval(State state,
                                                                         std::string session_id,
                                                                         std::string request_id,
                                                                         std::string decision) = 0;
    // A copy of the pending approval of that id, taken under the bus lock. Nothing also when
    // the session has no such approval.
    virtual boost::asio::awaitable<std::optional<wire::PendingApproval>> pending_approval(
        State state, std::string session_id, std::string request_id) = 0;
};

}  // namespace kavrel::daemon
