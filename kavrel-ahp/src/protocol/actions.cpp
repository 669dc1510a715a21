/*
 * Answers for StateAction through its JSON description alone: the variant's index picks the tag
 * text, and a failed read passes on only the reader's message.
 */
#include "protocol/actions.h"

namespace kavrel::ahp {

std::string_view action_type(const StateAction& action) {
    return json::descriptor<StateAction>.tags[action.index()];
}

Result<StateAction, std::string> action_from_value(const json::Value& value) {
    auto read = json::from_value<StateAction>(value);
    if (!read) return fail(read.error().text());
    return std::move(read).value();
}

json::Value action_to_value(const StateAction& action) {
    return json::to_value(action);
}

}  // namespace kavrel::ahp
