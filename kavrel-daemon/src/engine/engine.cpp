/*
 * Holds the parts common to both engine kinds: the permission mode check, the committed form of a
 * user's prompt, and the forwarding of a turn to whichever engine is present.
 */
#include "engine/engine.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "builders/session_builders.h"
#include "engine/acp/acp_worker.h"
#include "engine/mock/mock_engine.h"

namespace kavrel::daemon {

// No mode at all passes. The match is exact, so "Auto" is refused, with the JSON-RPC code for
// invalid params.
Result<void, AcpError> validate_permission_mode(const std::optional<std::string>& mode) {
    if (!mode || *mode == "always-approve" || *mode == "auto" || *mode == "ask") return {};
    return fail(AcpError::rpc(-32602, "unknown permission mode: " + *mode));
}

wire::CommittedMessage prompt_user_message(std::string id, const std::string& text,
                                           const std::vector<wire::PromptAttachment>& attachments) {
    wire::CommittedMessage m;
    m.id = std::move(id);
    m.role = "user";
    // Empty text with two attachments is recorded as "[2 attachment(s)]"; without attachments it
    // stays empty.
    m.text = text.empty() && !attachments.empty()
                 ? fmt::format("[{} attachment(s)]", attachments.size())
                 : text;
    m.timestamp_ms = now_epoch_ms();
    m.attachments = builders::message_attachments_from_prompt(attachments);
    return m;
}

boost::asio::awaitable<Result<std::string, AcpError>> engine_prompt(
    Engine engine, std::optional<TurnStartedSender> started, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    // `engine` is taken by value, so the coroutine's frame keeps it until the turn ends. An engine
    // that is neither mock nor worker falls through to the closed error.
    if (const std::shared_ptr<MockEngine>& mock = engine.mock()) {
        std::string stop_reason = co_await MockEngine::prompt(
            mock, std::move(started), std::move(text), std::move(attachments));
        co_return stop_reason;
    }
    if (const std::shared_ptr<AcpWorker>& worker = engine.acp()) {
        co_return co_await AcpWorker::prompt(worker, std::move(started), std::move(text),
                                             std::move(attachments));
    }
    co_return fail(AcpError::closed());
}

}  // namespace kavrel::daemon
