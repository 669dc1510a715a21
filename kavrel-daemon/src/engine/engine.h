#pragma once

// A session's engine, as the registry holds it: an ACP worker process or the built-in mock
// engine. A registered session's engine is always exactly one of the two, so handlers that
// choose by kind ask `mock()` and otherwise use `acp()`; only a closed session's released
// reference is empty.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/acp_error.h"
#include "runtime/oneshot.h"
#include "wire/session_records.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

class MockEngine;
class AcpWorker;

// Fired once, without a value, as soon as a turn counts as running.
using TurnStartedSender = runtime::OneShot<bool>::Sender;

class Engine {
  public:
    static Engine of_mock(std::shared_ptr<MockEngine> engine) {
        Engine e;
        e.mock_ = std::move(engine);
        return e;
    }

    static Engine of_acp(std::shared_ptr<AcpWorker> worker) {
        Engine e;
        e.acp_ = std::move(worker);
        return e;
    }

    const std::shared_ptr<MockEngine>& mock() const { return mock_; }
    const std::shared_ptr<AcpWorker>& acp() const { return acp_; }

  private:
    std::shared_ptr<MockEngine> mock_;
    std::shared_ptr<AcpWorker> acp_;
};

// Absent, "always-approve", "auto" or "ask"; otherwise Rpc -32602 "unknown permission mode: {}".
Result<void, AcpError> validate_permission_mode(const std::optional<std::string>& mode);

// The user's message of a turn: the text, or "[{n} attachment(s)]" when only attachments were
// sent, stamped now.
wire::CommittedMessage prompt_user_message(std::string id, const std::string& text,
                                           const std::vector<wire::PromptAttachment>& attachments);

// Runs one prompt turn on whichever engine the session has; the stop reason ("end_turn",
// "cancelled", ...) or why the turn failed.
boost::asio::awaitable<Result<std::string, AcpError>> engine_prompt(
    Engine engine, std::optional<TurnStartedSender> started, std::string text,
    std::vector<wire::PromptAttachment> attachments);

}  // namespace kavrel::daemon
