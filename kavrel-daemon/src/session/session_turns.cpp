// Prompt, cancel and compaction; the context report; steering and side questions.

#include "engine/acp/acp_prompt.h"
#include "engine/acp/acp_session_ops.h"
#include "engine/mock/mock_engine.h"
#include "session/session_common.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"
#include "text/quote.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// A worker call's outcome as the reply: a failure becomes -32050 with its display text.
template <class T>
Result<T, rpc::RpcError> worker_reply(Result<T, AcpError> outcome) {
    if (!outcome) return fail(agent_failure(outcome.error()));
    return std::move(outcome).value();
}

Result<void, rpc::RpcError> worker_reply(Result<void, AcpError> outcome) {
    if (!outcome) return fail(agent_failure(outcome.error()));
    return {};
}

}  // namespace

SessionResult<std::string> DaemonSessionService::session_prompt(
    State state, std::string session_id, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    auto stop_reason = co_await engine_prompt(std::move(engine).value(), std::nullopt,
                                              std::move(text), std::move(attachments));
    co_return worker_reply(std::move(stop_reason));
}

SessionResult<void> DaemonSessionService::session_cancel(State state, std::string session_id) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) co_return worker_reply(co_await AcpWorker::cancel(engine->acp()));
    // The running turn notices the flag at its next cancellation point.
    if (mock->turn_running.load()) mock->cancel_requested.store(true);
    co_await mock->bus()->resolve_all_approvals("cancelled");
    co_return Result<void, rpc::RpcError>();
}

SessionResult<std::string> DaemonSessionService::session_compact(
    State state, std::string session_id, std::optional<std::string> instructions) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    std::string text = "/compact";
    if (instructions) {
        std::string_view trimmed = text::trim_white_space(*instructions);
        if (!trimmed.empty()) text += " " + std::string(trimmed);
    }
    std::vector<wire::PromptAttachment> no_attachments;
    auto stop_reason = co_await engine_prompt(std::move(engine).value(), std::nullopt,
                                              std::move(text), std::move(no_attachments));
    co_return worker_reply(std::move(stop_reason));
}

SessionResult<json::Value> DaemonSessionService::session_context(State state,
                                                                 std::string session_id,
                                                                 std::optional<std::string> count) {
    if (count && *count != "local" && *count != "provider") {
        co_return fail(rpc::rpc_error(
            rpc::code::invalid_params,
            std::string(rpc::message::count_not_local_or_provider) + text::quoted_text(*count)));
    }
    // The registry key is the id the bus was made with, so the report names it directly.
    auto engine = co_await state->require_engine(session_id);
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) {
        auto report = co_await AcpWorker::context(engine->acp(), std::move(count));
        if (report) co_return std::move(report).value();
        const AcpError& error = report.error();
        if (error.kind == AcpError::Kind::rpc && error.code == rpc::code::invalid_params) {
            co_return fail(rpc::rpc_error(rpc::code::invalid_params, error.text));
        }
        // The worker does not know the method: it has no part-by-part report.
        if (error.kind == AcpError::Kind::rpc && error.code == rpc::code::method_not_found) {
            co_return fail(rpc::rpc_error(
                rpc::code::method_not_found,
                "this agent does not report its context part by part: " + error.text));
        }
        co_return fail(agent_failure(error));
    }
    co_return context_breakdown_json(session_id, count);
}

SessionResult<wire::SteerResponse> DaemonSessionService::session_steer(
    State state, std::string session_id, std::string steer_id, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    // Only a worker is given the attachments.
    if (const std::shared_ptr<MockEngine>& mock = engine->mock()) {
        co_return co_await MockEngine::steer(mock, std::move(steer_id), std::move(text));
    }
    co_return worker_reply(co_await AcpWorker::steer(engine->acp(), std::move(steer_id),
                                                     std::move(text), std::move(attachments)));
}

SessionResult<wire::BtwResponse> DaemonSessionService::session_btw(
    State state, std::string session_id, std::string btw_id, std::string text,
    std::vector<json::Value> history) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    // Only a worker is given the history.
    if (const std::shared_ptr<MockEngine>& mock = engine->mock()) {
        co_return co_await MockEngine::btw(mock, std::move(btw_id), std::move(text));
    }
    co_return worker_reply(co_await AcpWorker::btw(engine->acp(), std::move(btw_id),
                                                   std::move(text), std::move(history)));
}

SessionResult<bool> DaemonSessionService::session_btw_cancel(State state, std::string session_id,
                                                             std::string btw_id) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    if (const std::shared_ptr<MockEngine>& mock = engine->mock()) {
        co_return co_await MockEngine::btw_cancel(mock, std::move(btw_id));
    }
    co_return worker_reply(co_await AcpWorker::btw_cancel(engine->acp(), std::move(btw_id)));
}

}  // namespace kavrel::daemon
