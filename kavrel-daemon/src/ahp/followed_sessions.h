#pragma once

// The daemon sessions the endpoint follows: their projections, the channels that lead to them,
// the summaries last published for them, and the root channel with the agents they report.
// Reached only through AhpServer::with_sessions, which holds the guard of this part.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "projection/session_projection.h"
#include "protocol/state.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

inline constexpr std::string_view kRootChannel = "ahp-root://";

struct FollowedSessions {
    ahp::RootState root_channel_state;
    std::vector<wire::ModelChoice> published_models;
    std::vector<std::string> known_thinking_levels;
    std::map<std::string, ahp::SessionProjection> projections;  // session id -> its projection
    std::map<std::string, std::string> channel_index;           // channel -> session id
    std::map<std::string, std::string> requested_channels;      // session id -> channel
    std::map<std::string, ahp::SummaryChanges> published_summaries;

    ahp::SessionProjection* projection(const std::string& session_id);
    const ahp::SessionProjection* projection(const std::string& session_id) const;
    // The session a channel of any kind belongs to, when that session is followed.
    std::optional<std::string> session_of_channel(const std::string& channel) const;
    // The root channel, or the session or chat channel of a followed session.
    bool is_known_channel(const std::string& channel) const;
    // The channel's snapshot, numbered `from_seq`; none for a channel without a state.
    std::optional<json::Value> snapshot_for_channel(const std::string& channel,
                                                    std::uint64_t from_seq) const;
};

bool channel_belongs_to_session(std::string_view channel, std::string_view session_channel,
                                std::string_view session_id);

}  // namespace kavrel::daemon
