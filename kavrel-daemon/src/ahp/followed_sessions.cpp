/*
 * Finds the followed session behind a channel string and builds the state snapshot a subscriber
 * starts from. Session and chat channels are looked up in `channel_index`, while changeset and
 * terminal channels carry the session id in their own text and are parsed. Either way the id must
 * still have a projection, so an index entry or a well-formed URI is not enough by itself.
 */
#include "ahp/followed_sessions.h"

#include "json/record.h"
#include "projection/uris.h"

namespace kavrel::daemon {

// The session channel is passed in because it may be one a client requested, while the chat
// channel is derived from the id. A changeset or terminal channel of another session gives false.
bool channel_belongs_to_session(std::string_view channel, std::string_view session_channel,
                                std::string_view session_id) {
    if (channel == session_channel || channel == ahp::chat_channel_uri(session_id)) return true;
    if (auto id = ahp::parse_changeset_channel(channel)) return *id == session_id;
    if (auto id = ahp::parse_terminal_channel(channel)) return *id == session_id;
    return false;
}

// The pointer leads into the map. Inserting other sessions leaves it valid; erasing this one does
// not.
ahp::SessionProjection* FollowedSessions::projection(const std::string& session_id) {
    auto found = projections.find(session_id);
    return found == projections.end() ? nullptr : &found->second;
}

const ahp::SessionProjection* FollowedSessions::projection(const std::string& session_id) const {
    auto found = projections.find(session_id);
    return found == projections.end() ? nullptr : &found->second;
}

std::optional<std::string> FollowedSessions::session_of_channel(const std::string& channel) const {
    std::optional<std::string> id;
    if (auto indexed = channel_index.find(channel); indexed != channel_index.end()) {
        id = indexed->second;
    } else if (auto changeset = ahp::parse_changeset_channel(channel)) {
        id = std::string(*changeset);
    } else if (auto terminal = ahp::parse_terminal_channel(channel)) {
        id = std::string(*terminal);
    }
    // A parsed id is just text from the channel and may name a session that is not followed.
    if (!id || !projections.contains(*id)) return std::nullopt;
    return id;
}

bool FollowedSessions::is_known_channel(const std::string& channel) const {
    if (channel == kRootChannel) return true;
    auto indexed = channel_index.find(channel);
    if (indexed == channel_index.end()) return false;
    const ahp::SessionProjection* p = projection(indexed->second);
    // The index entry alone does not decide; the channel must also be one of the projection's
    // present URIs.
    return p != nullptr && (channel == p->session_uri || channel == p->chat_uri);
}

std::optional<json::Value> FollowedSessions::snapshot_for_channel(const std::string& channel,
                                                                  std::uint64_t from_seq) const {
    std::optional<json::Value> state;
    if (channel == kRootChannel) {
        state = json::to_value(root_channel_state);
    } else if (auto changeset = ahp::parse_changeset_channel(channel)) {
        const ahp::SessionProjection* p = projection(std::string(*changeset));
        if (p == nullptr) return std::nullopt;
        auto snapshot = p->changeset_snapshot(channel);
        // The session is followed but has no state for this changeset channel.
        if (!snapshot) return std::nullopt;
        state = json::to_value(*snapshot);
    } else if (auto terminal = ahp::parse_terminal_channel(channel)) {
        const ahp::SessionProjection* p = projection(std::string(*terminal));
        if (p == nullptr) return std::nullopt;
        auto snapshot = p->terminal_snapshot(channel);
        if (!snapshot) return std::nullopt;
        state = json::to_value(*snapshot);
    } else {
        auto indexed = channel_index.find(channel);
        if (indexed == channel_index.end()) return std::nullopt;
        const ahp::SessionProjection* p = projection(indexed->second);
        if (p == nullptr) return std::nullopt;
        if (channel == p->session_uri) {
            state = json::to_value(p->session);
        } else if (channel == p->chat_uri) {
            state = json::to_value(p->chat);
        } else {
            return std::nullopt;
        }
    }
    json::Object snapshot;
    snapshot.insert("resource", channel);
    // Each branch above has either set the state or returned, so there is a value to move.
    // `from_seq` is copied in as the caller gave it.
    snapshot.insert("state", std::move(*state));
    snapshot.insert("fromSeq", from_seq);
    return json::Value(std::move(snapshot));
}

}  // namespace kavrel::daemon
