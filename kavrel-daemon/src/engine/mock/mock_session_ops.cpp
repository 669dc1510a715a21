// Steering and side questions on a mock session.

#include <utility>

#include "engine/mock/mock_engine.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

asio::awaitable<wire::SteerResponse> MockEngine::steer(std::shared_ptr<MockEngine> engine,
                                                       std::string steer_id, std::string text) {
    wire::SteerResponse response;
    response.steer_id = steer_id;
    // The scripts that wait for a steer read it from the bus's pending steers.
    if (!co_await engine->bus()->is_busy()) {
        response.reason = "idle";
        co_return response;
    }
    wire::event::SteerQueued queued{std::move(steer_id), std::move(text)};
    co_await engine->bus()->publish(std::move(queued));
    response.queued = true;
    co_return response;
}

asio::awaitable<wire::BtwResponse> MockEngine::btw(std::shared_ptr<MockEngine> engine,
                                                   std::string btw_id, std::string question) {
    std::string answer = "mock-btw: " + question;
    wire::event::BtwDelta delta{btw_id, answer};
    co_await engine->bus()->publish(std::move(delta));
    wire::event::BtwDone done{btw_id, "end_turn", std::nullopt};
    co_await engine->bus()->publish(std::move(done));
    wire::BtwResponse response;
    response.btw_id = std::move(btw_id);
    response.text = std::move(answer);
    response.stop_reason = "end_turn";
    co_return response;
}

asio::awaitable<bool> MockEngine::btw_cancel(std::shared_ptr<MockEngine> engine,
                                             std::string btw_id) {
    wire::event::BtwDone done{std::move(btw_id), "cancelled", std::nullopt};
    co_await engine->bus()->publish(std::move(done));
    co_return true;
}

}  // namespace kavrel::daemon
