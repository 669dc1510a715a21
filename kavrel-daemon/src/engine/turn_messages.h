#pragma once

// Pieces of the messages both engines commit to a session's bus.

#include <string>
#include <vector>

#include "wire/session_records.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

// The user's message of a turn: the text, or "[{n} attachment(s)]" when only attachments were
// sent, stamped now. One summary per attachment, in order; its size_bytes is the decoded size
// the Base64 data stands for, from its length alone.
wire::CommittedMessage prompt_user_message(std::string id, const std::string& text,
                                           const std::vector<wire::PromptAttachment>& attachments);

// A new version 7 UUID; "" when the system random source fails, which it does not in practice.
std::string new_uuid_text();

}  // namespace kavrel::daemon
