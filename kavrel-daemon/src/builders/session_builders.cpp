/*
 * Copies session data into vectors of wire records and leaves its inputs unchanged. Attachments
 * lose their content and keep its decoded size, and maps lose their keys but keep key order.
 */
#include "builders/session_builders.h"

namespace kavrel::builders {

namespace {

// floor(n * 3 / 4) for the Base64 length n with its trailing padding removed, without the
// product overflowing.
std::uint64_t decoded_size(std::string_view base64) {
    // Text that is empty or all padding finds no position and counts as length 0.
    std::size_t end = base64.find_last_not_of('=');
    std::uint64_t n = end == std::string_view::npos ? 0 : end + 1;
    // Whole groups of four and the remainder are scaled apart: for n = 7, 1 * 3 + 9 / 4 gives 5,
    // the same as 21 / 4.
    return n / 4 * 3 + n % 4 * 3 / 4;
}

template <class Map>
auto values_in_key_order(const Map& map) {
    std::vector<typename Map::mapped_type> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.push_back(value);
    return out;
}

}  // namespace

std::vector<wire::MessageAttachment> message_attachments_from_prompt(
    const std::vector<wire::PromptAttachment>& attachments) {
    std::vector<wire::MessageAttachment> out;
    out.reserve(attachments.size());
    for (const wire::PromptAttachment& a : attachments) {
        out.push_back({a.kind, a.mime_type, a.name, decoded_size(a.data)});
    }
    return out;
}

std::vector<wire::SlashCommand> slash_commands_from_table(
    std::span<const std::pair<std::string_view, std::string_view>> table) {
    std::vector<wire::SlashCommand> out;
    out.reserve(table.size());
    for (const auto& [name, description] : table) {
        out.push_back({std::string(name), std::string(description)});
    }
    return out;
}

std::vector<wire::CommittedMessage> recent_committed_messages(
    const std::deque<wire::CommittedMessage>& messages, std::size_t k) {
    // k is how many messages to skip from the front, not how many to return: k = 3 of 5 gives the
    // last two. The test also keeps the iterator below from passing the end.
    if (k >= messages.size()) return {};
    return {messages.begin() + static_cast<std::ptrdiff_t>(k), messages.end()};
}

std::vector<wire::RunningTool> collect_running_tools(
    const std::map<std::string, wire::RunningTool>& tools) {
    return values_in_key_order(tools);
}

std::vector<wire::PendingApproval> collect_pending_approvals(
    const std::map<std::string, wire::PendingApproval>& approvals) {
    return values_in_key_order(approvals);
}

}  // namespace kavrel::builders
