#pragma once

// The built-in engine of "mock" sessions: scripted turns published through the session's bus,
// without a worker process. The beginning of the prompt text chooses the script.
//
//   std::shared_ptr<MockEngine> engine = MockEngine::create(bus);
//   std::vector<wire::PromptAttachment> none;   // named: no braced list inside a co_await
//   auto stop = co_await engine->prompt("hello", std::move(none), std::nullopt);  // never fails
//
// Steering and side questions ignore attachments and history, which only a worker is given.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/acp_error.h"
#include "engine/engine.h"
#include "json/value.h"
#include "wire/session_records.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

class SessionBus;

class MockEngine final : public Engine, public std::enable_shared_from_this<MockEngine> {
  public:
    static std::shared_ptr<MockEngine> create(std::shared_ptr<SessionBus> bus);

    explicit MockEngine(std::shared_ptr<SessionBus> bus);

    const std::shared_ptr<SessionBus>& bus() const { return bus_; }

    // Ends a turn as cancelled (the steers still pending are dropped, reason "aborted"); gives
    // "cancelled".
    boost::asio::awaitable<std::string> finish_cancelled();

    // One turn; "end_turn" or "cancelled". Never fails.
    Outcome<std::string> prompt(std::string text, std::vector<wire::PromptAttachment> attachments,
                                std::optional<TurnStartedSender> started) override;
    Outcome<void> cancel() override;
    Outcome<wire::SteerResponse> steer(std::string steer_id, std::string text,
                                       std::vector<wire::PromptAttachment> attachments) override;
    Outcome<wire::BtwResponse> btw(std::string btw_id, std::string question,
                                   std::vector<json::Value> history) override;
    Outcome<bool> btw_cancel(std::string btw_id) override;
    // The fixed report, naming the session of the bus.
    Outcome<json::Value> context(std::optional<std::string> count) override;
    // The accepted mode, or Rpc -32602 "unknown permission mode: {}".
    Outcome<std::string> set_permission_mode(std::string mode) override;
    // Any of the levels the service accepts; the mock has nothing to tell.
    Outcome<void> set_thinking_level(std::string level) override;
    // One of the catalog's models, else Rpc -32602 "unknown model: {}".
    Outcome<void> set_model(std::string model) override;
    // A mock session keeps nothing to delete.
    boost::asio::awaitable<void> delete_session() override;

    // Set by cancel while a turn runs; the turn reads it at its cancellation points.
    std::atomic<bool> turn_running{false};
    std::atomic<bool> cancel_requested{false};

  private:
    std::shared_ptr<SessionBus> bus_;
};

// The catalog of a mock session: models, thinking levels and slash commands.
void fill_mock_session_catalog(wire::SessionMeta& meta);

// Whether a mock session's catalog lists the model.
bool is_mock_model(std::string_view model);

// The answer to "kavrel/session/context" for a mock session.
json::Value context_breakdown_json(const std::string& session_id,
                                   const std::optional<std::string>& count);

}  // namespace kavrel::daemon
