#pragma once

// Builders that turn what the daemon holds into lists of session records: the attachment
// summary of a prompt, the mock engine's slash commands, and the lists of a session snapshot.
// Each one only copies; none changes its input.

#include <cstddef>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/session_records.h"
#include "wire/session_requests.h"

namespace kavrel::builders {

// One summary per attachment, in order. size_bytes is the decoded size the Base64 data
// stands for, from its length alone: the data is neither decoded nor checked.
std::vector<wire::MessageAttachment> message_attachments_from_prompt(
    const std::vector<wire::PromptAttachment>& attachments);

// (name, description) pairs, in order.
std::vector<wire::SlashCommand> slash_commands_from_table(
    std::span<const std::pair<std::string_view, std::string_view>> table);

// Copies of the messages after the first k, oldest first; empty when k reaches the end.
std::vector<wire::CommittedMessage> recent_committed_messages(
    const std::deque<wire::CommittedMessage>& messages, std::size_t k);

// The map's values in ascending byte order of their keys.
std::vector<wire::RunningTool> collect_running_tools(
    const std::map<std::string, wire::RunningTool>& tools);
std::vector<wire::PendingApproval> collect_pending_approvals(
    const std::map<std::string, wire::PendingApproval>& approvals);

}  // namespace kavrel::builders
