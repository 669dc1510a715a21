// A mock session's operations beside its turns: steering, side questions, cancellation and
// settings.

#include <utility>

#include "engine/mock/mock_engine.h"
#include "rpc/rpc.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

Engine::Outcome<void> MockEngine::cancel() {
    // The running turn notices the flag at its next cancellation point.
    if (turn_running.load()) cancel_requested.store(true);
    co_await bus_->resolve_all_approvals("cancelled");
    co_return Result<void, AcpError>();
}

Engine::Outcome<wire::SteerResponse> MockEngine::steer(
    std::string steer_id, std::string text, std::vector<wire::PromptAttachment> /*attachments*/) {
    const std::shared_ptr<MockEngine> engine = shared_from_this();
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

Engine::Outcome<wire::BtwResponse> MockEngine::btw(std::string btw_id, std::string question,
                                                   std::vector<json::Value> /*history*/) {
    const std::shared_ptr<MockEngine> engine = shared_from_this();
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

Engine::Outcome<bool> MockEngine::btw_cancel(std::string btw_id) {
    const std::shared_ptr<MockEngine> engine = shared_from_this();
    wire::event::BtwDone done{std::move(btw_id), "cancelled", std::nullopt};
    co_await engine->bus()->publish(std::move(done));
    co_return true;
}

Engine::Outcome<json::Value> MockEngine::context(std::optional<std::string> count) {
    // The meta's id is the one the session is registered under.
    wire::SessionMeta meta = co_await bus_->meta();
    co_return context_breakdown_json(meta.session_id, count);
}

Engine::Outcome<void> MockEngine::set_thinking_level(std::string /*level*/) {
    co_return Result<void, AcpError>();
}

Engine::Outcome<void> MockEngine::set_model(std::string model) {
    if (!is_mock_model(model)) {
        co_return fail(AcpError::rpc(rpc::code::invalid_params,
                                     std::string(rpc::message::unknown_model) + model));
    }
    co_return Result<void, AcpError>();
}

asio::awaitable<void> MockEngine::delete_session() {
    co_return;
}

}  // namespace kavrel::daemon
