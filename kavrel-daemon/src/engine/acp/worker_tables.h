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
#include <string_view>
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

// What the agent offers its session, as it last reported it. A standard agent names its options
// and modes itself ("reasoning" for a thinking-level option, "default" or "plan" for modes), so
// the daemon asks for a setting under the agent's own id, and keeps on its own side a mode the
// agent does not have.
struct AgentOffer {
    // The ids of the options recognised as the model and the thinking level; ours until the
    // agent reports its own.
    std::string model_option_id = "model";
    std::string thinking_option_id = "thinking_level";
    std::vector<std::string> modes;         // ids of the reply's "modes" "availableModes"
    std::vector<std::string> mode_choices;  // values of a mode option among "configOptions"

    bool lists_mode(std::string_view id) const;
};
using GuardedOffer = runtime::Guarded<AgentOffer>;

// The pieces together, as a worker keeps them.
struct WorkerTables {
    std::atomic<bool> turn_running{false};  // true while a prompt turn of the session runs
    BtwTexts btw_texts;
    SteerOutcomes steer_outcomes;
    GuardedReplay replay;
    GuardedOffer offer;
};

}  // namespace kavrel::daemon
