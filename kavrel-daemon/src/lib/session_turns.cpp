// Prompt, cancel and compaction; the context report; steering and side questions.

#include "engine/mock_engine.h"
#include "home/home.h"
#include "lib/lifetime.h"
#include "lib/session_common.h"
#include "lib/session_service.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

SessionResult<std::string> DaemonSessionService::session_prompt(
    State state, std::string session_id, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    auto stop_reason = co_await engine_prompt(std::move(engine).value(), std::nullopt,
                                              std::move(text), std::move(attachments));
    if (!stop_reason) co_return fail(agent_failure(stop_reason.error()));
    co_return std::move(stop_reason).value();
}

SessionResult<void> DaemonSessionService::session_cancel(State state, std::string session_id) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) co_return fail(agent_failure(AcpError::closed()));  // the ACP worker's cancel
    // The running turn notices the flag at its next cancellation point.
    if (mock->turn_running->load()) mock->cancel_requested.store(true);
    co_await mock->bus()->resolve_all_approvals("cancelled");
    co_return Result<void, rpc::RpcError>();
}

SessionResult<std::string> DaemonSessionService::session_compact(
    State state, std::string session_id, std::optional<std::string> instructions) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    std::string text = "/compact";
    if (instructions) {
        std::string_view trimmed = home::trim_white_space(*instructions);
        if (!trimmed.empty()) text += " " + std::string(trimmed);
    }
    auto stop_reason =
        co_await engine_prompt(std::move(engine).value(), std::nullopt, std::move(text), {});
    if (!stop_reason) co_return fail(agent_failure(stop_reason.error()));
    co_return std::move(stop_reason).value();
}

SessionResult<json::Value> DaemonSessionService::session_context(State state,
                                                                 std::string session_id,
                                                                 std::optional<std::string> count) {
    if (count && *count != "local" && *count != "provider") {
        co_return fail(rpc::rpc_error(
            rpc::code::invalid_params,
            std::string(rpc::message::count_not_local_or_provider) + quoted_text(*count)));
    }
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) co_return fail(agent_failure(AcpError::closed()));  // "_tolv/session/context"
    wire::SessionStateSnapshot snapshot = co_await mock->bus()->snapshot();
    co_return context_breakdown_json(snapshot.session_meta.session_id, count);
}

SessionResult<wire::SteerResponse> DaemonSessionService::session_steer(
    State state, std::string session_id, std::string steer_id, std::string text,
    std::vector<wire::PromptAttachment> /*attachments*/) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    // The ACP worker's steer takes the attachments; the mock engine ignores them.
    if (!mock) co_return fail(agent_failure(AcpError::closed()));
    co_return co_await MockEngine::steer(mock, std::move(steer_id), std::move(text));
}

SessionResult<wire::BtwResponse> DaemonSessionService::session_btw(
    State state, std::string session_id, std::string btw_id, std::string text,
    std::vector<json::Value> /*history*/) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    // Only an ACP worker is given the history.
    if (!mock) co_return fail(agent_failure(AcpError::closed()));
    co_return co_await MockEngine::btw(mock, std::move(btw_id), std::move(text));
}

SessionResult<bool> DaemonSessionService::session_btw_cancel(State state, std::string session_id,
                                                             std::string btw_id) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) co_return fail(agent_failure(AcpError::closed()));  // "_tolv/session/btw_cancel"
    co_return co_await MockEngine::btw_cancel(mock, std::move(btw_id));
}

}  // namespace kavrel::daemon
