// Permission mode, thinking level and model of an open session.

#include <array>
#include <string_view>

#include "engine/acp/acp_session.h"
#include "engine/acp/acp_session_ops.h"
#include "engine/mock/mock_engine.h"
#include "session/session_common.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 6> kThinkingLevels = {"off",    "minimal", "low",
                                                             "medium", "high",    "xhigh"};
constexpr std::array<std::string_view, 2> kMockModels = {"mock-small", "mock-large"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::string_view t : texts) {
        if (t == text) return true;
    }
    return false;
}

}  // namespace

SessionResult<std::string> DaemonSessionService::session_set_permission_mode(State state,
                                                                             std::string session_id,
                                                                             std::string mode) {
    auto handle = co_await state->require_session(std::move(session_id));
    if (!handle) co_return fail(std::move(handle).error());
    wire::SessionMeta meta = co_await handle->bus->meta();
    auto allowed = co_await check_always_approve_allowed(*state, std::move(meta.cwd), mode);
    if (!allowed) co_return fail(std::move(allowed).error());
    Result<std::string, AcpError> now = fail(AcpError::closed());
    if (const std::shared_ptr<MockEngine>& mock = handle->engine.mock()) {
        now = co_await MockEngine::set_permission_mode(mock, std::move(mode));
    } else if (const std::shared_ptr<AcpWorker>& worker = handle->engine.acp()) {
        now = co_await AcpWorker::set_permission_mode(worker, std::move(mode));
    }
    if (!now) co_return fail(worker_error_passed_on(now.error()));
    co_return std::move(now).value();
}

SessionResult<std::string> DaemonSessionService::session_set_thinking_level(State state,
                                                                            std::string session_id,
                                                                            std::string level) {
    auto handle = co_await state->require_session(std::move(session_id));
    if (!handle) co_return fail(std::move(handle).error());
    if (!one_of(kThinkingLevels, level)) {
        co_return fail(rpc::rpc_error(rpc::code::invalid_params,
                                      std::string(rpc::message::unknown_thinking_level) + level));
    }
    // Either engine was opened on the handle's bus.
    if (const std::shared_ptr<AcpWorker>& worker = handle->engine.acp()) {
        auto set = co_await AcpWorker::set_config_option(worker, "thinking_level", level);
        if (!set) co_return fail(worker_error_passed_on(set.error()));
    } else if (!handle->engine.mock()) {
        co_return fail(agent_failure(AcpError::closed()));
    }
    co_await handle->bus->set_thinking_level(level);
    co_return level;
}

SessionResult<std::string> DaemonSessionService::session_set_model(State state,
                                                                   std::string session_id,
                                                                   std::string model) {
    auto handle = co_await state->require_session(std::move(session_id));
    if (!handle) co_return fail(std::move(handle).error());
    // Either engine was opened on the handle's bus.
    if (const std::shared_ptr<AcpWorker>& worker = handle->engine.acp()) {
        // The worker knows its models; the daemon does not check the text.
        auto set = co_await AcpWorker::set_config_option(worker, "model", model);
        if (!set) co_return fail(worker_error_passed_on(set.error()));
    } else if (!handle->engine.mock()) {
        co_return fail(agent_failure(AcpError::closed()));
    } else if (!one_of(kMockModels, model)) {
        co_return fail(rpc::rpc_error(rpc::code::invalid_params,
                                      std::string(rpc::message::unknown_model) + model));
    }
    co_await handle->bus->set_model(model);
    co_return model;
}

}  // namespace kavrel::daemon
