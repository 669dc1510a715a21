#pragma once

// The state one worker shares between its output reader (the update translation), its session
// opener and the session service's steer and side-question requests. The worker owns one of
// each, held by shared_ptr so that every party works on the same object.
//
//   auto tables = std::make_shared<WorkerTables>();
//   { auto btw = co_await tables->btw_texts.lock(); (*btw)[id] = ""; }

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async_mutex.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

// Side-question id → the answer text gathered so far.
using BtwTexts = runtime::Guarded<std::map<std::string, std::string>>;

// Steer id → whether the worker has announced or cleared that steer meanwhile.
using SteerOutcomes = runtime::Guarded<std::map<std::string, bool>>;

// The history message being rebuilt from a replayed "session/load" stream.
struct ReplayAccumulator {
    std::string text;                              // agent text of the assistant message
    std::string thinking;                          // agent thinking of that message
    std::vector<wire::ToolCallRecord> tool_calls;  // in the order they began
    std::optional<wire::CommittedMessage> pending_user_message;
    bool pending_user_has_text = false;  // false: an image opened the pending user message
};
using GuardedReplay = runtime::Guarded<ReplayAccumulator>;

// The four pieces together, as a worker keeps them.
struct WorkerTables {
    std::atomic<bool> turn_running{false};  // true while a prompt turn of the session runs
    BtwTexts btw_texts;
    SteerOutcomes steer_outcomes;
    GuardedReplay replay;
};

}  // namespace kavrel::daemon
