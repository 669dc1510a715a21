#pragma once

// What the protocol's reducer vectors fix, for tests that hold states as an IDE client does:
// the form in which the vectors compare states, and the terminal reducer their rules give,
// applied to JSON states so that nothing a record would not keep is lost on the way.

#include "json/value.h"

namespace kavrel::testing {

// The vectors' comparison form: object keys sorted, members whose value is null dropped (absent
// and null are the same), a floating number without a fraction as an integer.
json::Value ahp_canonical(const json::Value& value);

// One action applied to a terminal state by the vectors' rules: "terminal/data" goes to the
// last part while it is a running command or unclassified text, else to a new unclassified
// part; "terminal/commandExecuted" appends a running command part and marks command detection;
// "terminal/commandFinished" completes the running part of its command with the exit code and
// duration given; "terminal/exited" sets the lifecycle (in the reference's form) and leaves the
// content as it is. False, and the state unchanged, for any other action or a finish whose
// command does not run.
bool apply_terminal_vector_rules(json::Value& terminal, const json::Value& action);

}  // namespace kavrel::testing
