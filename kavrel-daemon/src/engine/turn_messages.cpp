#include "engine/turn_messages.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "platform/uuid.h"

namespace kavrel::daemon {

namespace {

// floor(n * 3 / 4) for the Base64 length n with its trailing padding removed, without the
// product overflowing: the data is neither decoded nor checked.
std::uint64_t decoded_size(std::string_view base64) {
    std::size_t end = base64.find_last_not_of('=');
    std::uint64_t n = end == std::string_view::npos ? 0 : end + 1;
    return n / 4 * 3 + n % 4 * 3 / 4;
}

}  // namespace

wire::CommittedMessage prompt_user_message(std::string id, const std::string& text,
                                           const std::vector<wire::PromptAttachment>& attachments) {
    wire::CommittedMessage m;
    m.id = std::move(id);
    m.role = "user";
    m.text = text.empty() && !attachments.empty()
                 ? fmt::format("[{} attachment(s)]", attachments.size())
                 : text;
    m.timestamp_ms = now_epoch_ms();
    m.attachments.reserve(attachments.size());
    for (const wire::PromptAttachment& a : attachments) {
        m.attachments.push_back({a.kind, a.mime_type, a.name, decoded_size(a.data)});
    }
    return m;
}

std::string new_uuid_text() {
    auto id = platform::new_uuid_v7_text();
    return id ? std::move(id).value() : std::string();
}

}  // namespace kavrel::daemon
