#pragma once

// A session's engine, as the registry holds it: the built-in mock engine (engine/mock/) or an
// ACP worker (engine/acp/). The session service finds a session's engine and calls one of
// these; a failure says why the engine could not do it, and the service words the reply.
//
//   std::shared_ptr<Engine> engine = ...;                  // from the session's handle
//   std::vector<wire::PromptAttachment> none;              // no braced list inside a co_await
//   auto stop_reason = co_await engine->prompt("hello", std::move(none), std::nullopt);

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/acp_error.h"
#include "json/value.h"
#include "runtime/oneshot.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

// Fired once, without a value, as soon as a turn counts as running.
using TurnStartedSender = runtime::OneShot<bool>::Sender;

class Engine {
  public:
    template <class T>
    using Outcome = boost::asio::awaitable<Result<T, AcpError>>;

    virtual ~Engine() = default;

    // One turn, published on the session's bus; the stop reason ("end_turn", "cancelled", ...).
    // `started` fires once the turn counts as running, for a caller that must not act before.
    virtual Outcome<std::string> prompt(std::string text,
                                        std::vector<wire::PromptAttachment> attachments,
                                        std::optional<TurnStartedSender> started) = 0;
    // Stops the running turn, if any, and ends the session's pending approvals.
    virtual Outcome<void> cancel() = 0;
    // Queues text for the running turn.
    virtual Outcome<wire::SteerResponse> steer(std::string steer_id, std::string text,
                                               std::vector<wire::PromptAttachment> attachments) = 0;
    // A side question answered beside the conversation, and its cancellation (whether it was).
    virtual Outcome<wire::BtwResponse> btw(std::string btw_id, std::string question,
                                           std::vector<json::Value> history) = 0;
    virtual Outcome<bool> btw_cancel(std::string btw_id) = 0;
    // The part-by-part report of what fills the context window.
    virtual Outcome<json::Value> context(std::optional<std::string> count) = 0;

    // Each setting is checked by the engine; the permission mode gives the one now in force.
    // Thinking level and model leave the session's meta to the caller.
    virtual Outcome<std::string> set_permission_mode(std::string mode) = 0;
    virtual Outcome<void> set_thinking_level(std::string level) = 0;
    virtual Outcome<void> set_model(std::string model) = 0;

    // The session is being deleted: whatever the engine keeps of it goes too. Never fails and
    // never waits long.
    virtual boost::asio::awaitable<void> delete_session() = 0;
};

}  // namespace kavrel::daemon
