#pragma once

// The reducers of the IDE protocol: each applies one action to one kind of state, or refuses
// it and leaves the state as it was.

#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/actions.h"
#include "protocol/state.h"

namespace kavrel::ahp {

struct Refusal {
    enum class Kind {
        not_this_kind,   // the action belongs to another kind of state
        not_applicable,  // it does not fit the state as it stands
        invalid,         // it is malformed in a way its conversion could not see
    };
    Kind kind = Kind::not_this_kind;
    std::string message;
};

using Reduced = Result<void, Refusal>;

Reduced reduce_root(RootState& state, const StateAction& action);
Reduced reduce_session(SessionState& state, const StateAction& action);
// A turn's start and end stamp the chat's modifiedAt with now (an ISO time text).
Reduced reduce_chat(ChatState& state, const StateAction& action, std::string_view now);
Reduced reduce_terminal(TerminalState& state, const StateAction& action);
Reduced reduce_changeset(ChangesetState& state, const StateAction& action);

}  // namespace kavrel::ahp
