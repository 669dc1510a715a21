#pragma once

// The root channel's state: the one agent the daemon offers, with its models.

#include <cstdint>
#include <vector>

#include "json/value.h"
#include "protocol/state.h"
#include "wire/session_records.h"

namespace kavrel::ahp {

// A list with the single agent; its models start with "default", then every choice whose id is
// not exactly "default", in order.
json::Value agent_info(const std::vector<wire::ModelChoice>& models);

RootState root_state(std::uint64_t active_sessions, const std::vector<wire::ModelChoice>& models);

}  // namespace kavrel::ahp
