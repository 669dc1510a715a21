// A mock session's operations beside its turns: steering, side questions, cancellation and
// settings, and the `Engine` members that run each operation on the engine called.

#include <utility>

#include "engine/mock/mock_engine.h"
#include "rpc/rpc.h"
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

Engine::Outcome<std::string> MockEngine::prompt(std::string text,
                                                std::vector<wire::PromptAttachment> attachments) {
    std::string stop_reason =
        co_await prompt(shared_from_this(), std::nullopt, std::move(text), std::move(attachments));
    co_return stop_reason;
}

Engine::Outcome<void> MockEngine::cancel() {
    // The running turn notices the flag at its next cancellation point.
    if (turn_running.load()) cancel_requested.store(true);
    co_await bus_->resolve_all_approvals("cancelled");
    co_return Result<void, AcpError>();
}

Engine::Outcome<wire::SteerResponse> MockEngine::steer(
    std::string steer_id, std::string text, std::vector<wire::PromptAttachment> /*attachments*/) {
    wire::SteerResponse response =
        co_await steer(shared_from_this(), std::move(steer_id), std::move(text));
    co_return response;
}

Engine::Outcome<wire::BtwResponse> MockEngine::btw(std::string btw_id, std::string question,
                                                   std::vector<json::Value> /*history*/) {
    wire::BtwResponse response =
        co_await btw(shared_from_this(), std::move(btw_id), std::move(question));
    co_return response;
}

Engine::Outcome<bool> MockEngine::btw_cancel(std::string btw_id) {
    bool cancelled = co_await btw_cancel(shared_from_this(), std::move(btw_id));
    co_return cancelled;
}

Engine::Outcome<json::Value> MockEngine::context(std::optional<std::string> count) {
    // The meta's id is the one the session is registered under.
    wire::SessionMeta meta = co_await bus_->meta();
    co_return context_breakdown_json(meta.session_id, count);
}

Engine::Outcome<std::string> MockEngine::set_permission_mode(std::string mode) {
    co_return co_await set_permission_mode(shared_from_this(), std::move(mode));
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
