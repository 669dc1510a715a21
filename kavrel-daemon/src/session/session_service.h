/*
 * Declares the service that turns session requests into work on the daemon's shared registry.
 * Create and load add entries to it, close and delete take them out, and the bus operations look
 * an entry up and pass the call on. The lock on the registry is held briefly, and buses are read
 * after it is released, so a session can leave the registry while a handler is still using its
 * bus.
 */
#pragma once

// The session service: the registry's handlers behind the "kavrel/session/..." methods, and
// the bus operations that attach and approval answers need. Each handler finds its session
// in the registry and asks the session's `Engine`, whichever kind it is; create and load
// share one open-and-register step (session_open.h).
//
//   state->session_service = make_session_service();   // at start-up

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "rpc/rpc.h"
#include "session/service.h"

namespace kavrel::daemon {

// Holds no fields of its own: what must last between calls lives in the daemon state. State is
// taken by value, so each suspended coroutine keeps its own copy.
class DaemonSessionService final : public SessionService {
  public:
    // An absent id is replaced by a new UUID. An id in use is refused, even when another opener
    // registers it while this engine is starting; load returns the open session instead.
    SessionResult<wire::CreateSessionResponse> session_create(
        State state, wire::CreateSessionRequest request) override;
    // The buses are collected under the lock and their metas read afterwards, so a session closed
    // in between can still be listed.
    boost::asio::awaitable<std::vector<wire::SessionMeta>> session_list(State state) override;
    // False when no session has the id or another close took it first. A running turn is cancelled
    // and waiting approvals are resolved as "cancelled".
    boost::asio::awaitable<bool> session_close(State state, std::string session_id) override;
    // Also works on a session that is not open. True when an open session was removed or its
    // transcripts were; an open one is ended before its transcripts are removed.
    SessionResult<bool> session_delete(State state, std::string session_id) override;
    SessionResult<wire::LoadSessionResponse> session_load(
        State state, wire::LoadSessionRequest request) override;

    // Reads the disk, so it needs no open session, whereas session_history_page asks the bus of an
    // open one and fails for an unknown id.
    boost::asio::awaitable<std::vector<wire::PersistedSessionSummary>> session_history(
        State state, std::optional<std::string> cwd, std::optional<std::uint64_t> limit) override;
    SessionResult<wire::HistoryPageResponse> session_history_page(
        State state, wire::HistoryPageRequest request) override;

    SessionResult<std::string> session_prompt(
        State state, std::string session_id, std::string text,
        std::vector<wire::PromptAttachment> attachments) override;
    SessionResult<void> session_cancel(State state, std::string session_id) override;
    SessionResult<std::string> session_compact(State state, std::string session_id,
                                               std::optional<std::string> instructions) override;
    SessionResult<json::Value> session_context(State state, std::string session_id,
                                               std::optional<std::string> count) override;
    SessionResult<wire::SteerResponse> session_steer(
        State state, std::string session_id, std::string steer_id, std::string text,
        std::vector<wire::PromptAttachment> attachments) override;
    SessionResult<wire::BtwResponse> session_btw(State state, std::string session_id,
                                                 std::string btw_id, std::string text,
                                                 std::vector<json::Value> history) override;
    SessionResult<bool> session_btw_cancel(State state, std::string session_id,
                                           std::string btw_id) override;

    SessionResult<std::string> session_set_permission_mode(State state, std::string session_id,
                                                           std::string mode) override;
    SessionResult<std::string> session_set_thinking_level(State state, std::string session_id,
                                                          std::string level) override;
    SessionResult<std::string> session_set_model(State state, std::string session_id,
                                                 std::string model) override;

    boost::asio::awaitable<std::optional<BusAttachment>> attach(
        State state, std::string session_id, std::optional<std::string> last_epoch,
        std::optional<std::uint64_t> after_seq) override;
    boost::asio::awaitable<std::optional<bool>> resolve_approval(State state,
                                                                 std::string session_id,
                                                                 std::string request_id,
                                                                 std::string decision) override;
    boost::asio::awaitable<std::optional<wire::PendingApproval>> pending_approval(
        State state, std::string session_id, std::string request_id) override;
};

std::shared_ptr<SessionService> make_session_service();

}  // namespace kavrel::daemon
