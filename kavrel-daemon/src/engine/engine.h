#pragma once

// A session's engine, as the registry holds it. Today every session runs on the built-in mock
// engine; the ACP worker kind joins it here, and every handler that chooses by kind asks
// `mock()` first.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/acp_error.h"
#include "runtime/oneshot.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

class MockEngine;

// Fired once, without a value, as soon as a turn counts as running.
using TurnStartedSender = runtime::OneShot<bool>::Sender;

class Engine {
  public:
    static Engine of_mock(std::shared_ptr<MockEngine> engine) {
        Engine e;
        e.mock_ = std::move(engine);
        return e;
    }

    const std::shared_ptr<MockEngine>& mock() const { return mock_; }

  private:
    std::shared_ptr<MockEngine> mock_;
};

// Absent, "always-approve", "auto" or "ask"; otherwise Rpc -32602 "unknown permission mode: {}".
Result<void, AcpError> validate_permission_mode(const std::optional<std::string>& mode);

// Runs one prompt turn on whichever engine the session has; the stop reason ("end_turn",
// "cancelled", ...) or why the turn failed.
boost::asio::awaitable<Result<std::string, AcpError>> engine_prompt(
    Engine engine, std::optional<TurnStartedSender> started, std::string text,
    std::vector<wire::PromptAttachment> attachments);

}  // namespace kavrel::daemon
