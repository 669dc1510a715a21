#include "engine/engine.h"

#include "engine/mock_engine.h"

namespace kavrel::daemon {

Result<void, AcpError> validate_permission_mode(const std::optional<std::string>& mode) {
    if (!mode || *mode == "always-approve" || *mode == "auto" || *mode == "ask") return {};
    return fail(AcpError::rpc(-32602, "unknown permission mode: " + *mode));
}

boost::asio::awaitable<Result<std::string, AcpError>> engine_prompt(
    Engine engine, std::optional<TurnStartedSender> started, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    if (const std::shared_ptr<MockEngine>& mock = engine.mock()) {
        std::string stop_reason = co_await MockEngine::prompt(
            mock, std::move(started), std::move(text), std::move(attachments));
        co_return stop_reason;
    }
    // The ACP worker's turn comes with the worker engine; no session can hold one yet.
    co_return fail(AcpError::closed());
}

}  // namespace kavrel::daemon
