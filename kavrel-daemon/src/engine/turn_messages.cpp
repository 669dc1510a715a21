#include "engine/turn_messages.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "builders/session_builders.h"
#include "platform/uuid.h"

namespace kavrel::daemon {

wire::CommittedMessage prompt_user_message(std::string id, const std::string& text,
                                           const std::vector<wire::PromptAttachment>& attachments) {
    wire::CommittedMessage m;
    m.id = std::move(id);
    m.role = "user";
    m.text = text.empty() && !attachments.empty()
                 ? fmt::format("[{} attachment(s)]", attachments.size())
                 : text;
    m.timestamp_ms = now_epoch_ms();
    m.attachments = builders::message_attachments_from_prompt(attachments);
    return m;
}

std::string new_uuid_text() {
    auto id = platform::new_uuid_v7_text();
    return id ? std::move(id).value() : std::string();
}

}  // namespace kavrel::daemon
