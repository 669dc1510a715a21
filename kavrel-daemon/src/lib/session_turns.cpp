// Prompt, cancel and compaction; the context report; steering and side questions.

#include "engine/acp_prompt.h"
#include "engine/acp_session_ops.h"
#include "engine/mock_engine.h"
#include "home/home.h"
#include "lib/lifetime.h"
#include "lib/session_common.h"
#include "lib/session_service.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

// The returned string is the stop reason of the turn, so the call completes only when
// engine_prompt does. The parameters are taken by value because the coroutine may be suspended
// long after the caller's own strings are gone.
SessionResult<std::string> DaemonSessionService::session_prompt(
    State state, std::string session_id, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    // An unknown or unusable session ends the call here with the error of require_engine
    // unchanged; only errors of the engine itself go through agent_failure.
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    auto stop_reason = co_await engine_prompt(std::move(engine).value(), std::nullopt,
                                              std::move(text), std::move(attachments));
    if (!stop_reason) co_return fail(agent_failure(stop_reason.error()));
    co_return std::move(stop_reason).value();
}

// A worker is sent the cancel and its error is passed back; the mock engine is cancelled through
// its flag and its bus, and that path has no failure of its own.
SessionResult<void> DaemonSessionService::session_cancel(State state, std::string session_id) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) {
        const std::shared_ptr<AcpWorker> worker = engine->acp();
        // Neither a mock nor a worker behind the engine is answered as a closed agent. The other
        // methods that split on mock and worker do the same.
        if (!worker) co_return fail(agent_failure(AcpError::closed()));
        auto cancelled = co_await AcpWorker::cancel(worker);
        if (!cancelled) co_return fail(agent_failure(cancelled.error()));
        co_return Result<void, rpc::RpcError>();
    }
    // The running turn notices the flag at its next cancellation point.
    if (mock->turn_running->load()) mock->cancel_requested.store(true);
    // Done even when no turn is running. A turn that is waiting for an approval would not reach
    // its next cancellation point until that approval is answered.
    co_await mock->bus()->resolve_all_approvals("cancelled");
    co_return Result<void, rpc::RpcError>();
}

// Compaction is an ordinary prompt whose text is a slash command, so it takes the same path as
// session_prompt and also returns a stop reason.
SessionResult<std::string> DaemonSessionService::session_compact(
    State state, std::string session_id, std::optional<std::string> instructions) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    std::string text = "/compact";
    if (instructions) {
        // The view points into `instructions`, so it is copied into `text` before anything can
        // change that string. Instructions of "  keep the test names " give "/compact keep the
        // test names"; blank ones give plain "/compact".
        std::string_view trimmed = home::trim_white_space(*instructions);
        if (!trimmed.empty()) text += " " + std::string(trimmed);
    }
    auto stop_reason =
        co_await engine_prompt(std::move(engine).value(), std::nullopt, std::move(text), {});
    if (!stop_reason) co_return fail(agent_failure(stop_reason.error()));
    co_return std::move(stop_reason).value();
}

// The mock engine's report is built here from its bus snapshot, while a worker makes its own.
// Worker errors are sorted by code, so that a client can tell a bad request and an unsupported one
// from a failed agent.
SessionResult<json::Value> DaemonSessionService::session_context(State state,
                                                                 std::string session_id,
                                                                 std::optional<std::string> count) {
    // Checked before the session is looked up, so a bad `count` is reported as such even for an
    // unknown session. An absent one is valid and is handed on as absent.
    if (count && *count != "local" && *count != "provider") {
        co_return fail(rpc::rpc_error(
            rpc::code::invalid_params,
            std::string(rpc::message::count_not_local_or_provider) + quoted_text(*count)));
    }
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) {
        const std::shared_ptr<AcpWorker> worker = engine->acp();
        if (!worker) co_return fail(agent_failure(AcpError::closed()));
        auto report = co_await AcpWorker::context(worker, std::move(count));
        if (report) co_return std::move(report).value();
        const AcpError& error = report.error();
        // The worker's own refusal of the parameters keeps its code and text instead of becoming a
        // general agent failure. The kind is tested first because the code is compared only for
        // errors that came as an RPC answer.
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
    wire::SessionStateSnapshot snapshot = co_await mock->bus()->snapshot();
    // The id is read from the snapshot because `session_id` was moved into require_engine. `count`
    // is still intact here: only the worker branch moves it.
    co_return context_breakdown_json(snapshot.session_meta.session_id, count);
}

// The caller chooses `steer_id`, and it goes to the engine unchanged with the text.
SessionResult<wire::SteerResponse> DaemonSessionService::session_steer(
    State state, std::string session_id, std::string steer_id, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    // Only a worker is given the attachments.
    if (!mock) {
        // The local pointer keeps the worker alive while this coroutine waits for its answer.
        const std::shared_ptr<AcpWorker> worker = engine->acp();
        if (!worker) co_return fail(agent_failure(AcpError::closed()));
        auto steered = co_await AcpWorker::steer(worker, std::move(steer_id), std::move(text),
                                                 std::move(attachments));
        if (!steered) co_return fail(agent_failure(steered.error()));
        co_return std::move(steered).value();
    }
    // The mock's result is returned as it is, without agent_failure, since its errors do not
    // arrive as an AcpError.
    co_return co_await MockEngine::steer(mock, std::move(steer_id), std::move(text));
}

// Follows the same split as session_steer, but the answer is a BtwResponse, and `btw_id` is the
// handle that session_btw_cancel takes to end the question.
SessionResult<wire::BtwResponse> DaemonSessionService::session_btw(
    State state, std::string session_id, std::string btw_id, std::string text,
    std::vector<json::Value> history) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    // Only a worker is given the history.
    if (!mock) {
        const std::shared_ptr<AcpWorker> worker = engine->acp();
        if (!worker) co_return fail(agent_failure(AcpError::closed()));
        auto answered =
            co_await AcpWorker::btw(worker, std::move(btw_id), std::move(text), std::move(history));
        if (!answered) co_return fail(agent_failure(answered.error()));
        co_return std::move(answered).value();
    }
    co_return co_await MockEngine::btw(mock, std::move(btw_id), std::move(text));
}

// The bool is the engine's own answer and is passed on untouched; false is a successful call,
// separate from the error result.
SessionResult<bool> DaemonSessionService::session_btw_cancel(State state, std::string session_id,
                                                             std::string btw_id) {
    auto engine = co_await state->require_engine(std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    const std::shared_ptr<MockEngine> mock = engine->mock();
    if (!mock) {
        const std::shared_ptr<AcpWorker> worker = engine->acp();
        if (!worker) co_return fail(agent_failure(AcpError::closed()));
        auto cancelled = co_await AcpWorker::btw_cancel(worker, std::move(btw_id));
        if (!cancelled) co_return fail(agent_failure(cancelled.error()));
        co_return *cancelled;
    }
    co_return co_await MockEngine::btw_cancel(mock, std::move(btw_id));
}

}  // namespace kavrel::daemon
