#pragma once

// Inside the mock engine: the scripted flows a turn dispatches to, and the small pieces the
// frame and the scripts share. Not for use outside engine/mock/.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mock/mock_engine.h"
#include "wire/session_events.h"

namespace kavrel::daemon::mock {

// The answer a script hands back to the frame, or nothing when the script ended the turn as
// cancelled itself.
using ScriptOutcome = std::optional<std::string>;

boost::asio::awaitable<ScriptOutcome> run_approve(std::shared_ptr<MockEngine> engine,
                                                  std::string command);
boost::asio::awaitable<ScriptOutcome> run_edit(std::shared_ptr<MockEngine> engine,
                                               std::string path);
boost::asio::awaitable<ScriptOutcome> run_trust_approve(std::shared_ptr<MockEngine> engine,
                                                        std::string path);
boost::asio::awaitable<ScriptOutcome> run_tools_mid(std::shared_ptr<MockEngine> engine,
                                                    std::string label);
// "/slow " and, with wait_for_steer, "/await-steer ".
boost::asio::awaitable<ScriptOutcome> run_stepped(std::shared_ptr<MockEngine> engine,
                                                  std::string step_text, bool wait_for_steer);

// Events of a turn held back until the turn next waits or ends, then published as one step: a
// turn that runs straight through reaches the session's clients with one wake.
class HeldEvents {
  public:
    HeldEvents() { events_.reserve(kRoom); }
    void add(wire::SessionEventKind event) { events_.push_back(std::move(event)); }
    // Publishes what is held, in order, and holds nothing after.
    boost::asio::awaitable<void> publish(SessionBus& bus);

  private:
    // Room for the events of a whole echo turn, so that they are not moved as it grows.
    static constexpr std::size_t kRoom = 8;

    std::vector<wire::SessionEventKind> events_;
};

// prefix + a new version 7 UUID.
std::string new_id(std::string_view prefix);

// A timer wait on the executor of the calling coroutine.
boost::asio::awaitable<void> pause(std::chrono::milliseconds delay);

// Event builders, so that no braced initializer stands inside a co_await expression.
wire::SessionEventKind text_delta(std::string delta);
wire::SessionEventKind turn_finished(std::string stop_reason);
wire::SessionEventKind message_committed(wire::CommittedMessage message);

}  // namespace kavrel::daemon::mock
