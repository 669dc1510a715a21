#pragma once

// What the holder of the followed sessions' guard works with: the sessions, and the sending of
// what they do. Every action is numbered and logged as it is sent; the texts reach the
// connections when the hold flushes, which AhpServer::with_sessions does before it lets go, so
// a batch of session events costs one push per connection and no other action is numbered in
// between.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ahp/action_log.h"
#include "ahp/connections.h"
#include "ahp/followed_sessions.h"
#include "json/value.h"
#include "projection/session_projection.h"
#include "protocol/actions.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

// Kept between holds so that their room is reused.
struct SessionsOutbox {
    std::string action_text;  // each action is written here, then copied into the log
    std::vector<ChannelText> pending;
};

class SessionsHold {
  public:
    SessionsHold(FollowedSessions& sessions, ActionLog& log, AhpConnections& connections,
                 SessionsOutbox& outbox)
        : sessions(sessions), log(log), connections(connections), out_(outbox) {}
    SessionsHold(const SessionsHold&) = delete;
    SessionsHold& operator=(const SessionsHold&) = delete;

    FollowedSessions& sessions;
    ActionLog& log;
    AhpConnections& connections;

    ahp::SessionProjection* projection(const std::string& session_id) {
        return sessions.projection(session_id);
    }

    // The next serverSeq: numbers are taken here alone.
    std::uint64_t next_seq() { return log.next_seq(); }
    // After a resynchronisation nothing sent so far may be replayed.
    void raise_floor() { log.raise_floor(); }

    // Logging and sending of an envelope whose serverSeq is set.
    void broadcast_action(const ahp::ActionEnvelope& envelope);
    // The same for an envelope already written as a value.
    void broadcast_action_value(const std::string& channel, const json::Value& envelope,
                                std::uint64_t server_seq);
    // Stamps each envelope with the next number, then broadcasts it.
    void broadcast_actions(ahp::Envelopes envelopes);
    // As broadcast_actions, then the session's summary check; nothing for an empty list. A
    // caller holding the session's projection passes it.
    void broadcast_session_actions(const std::string& session_id, ahp::Envelopes envelopes,
                                   ahp::SessionProjection* projection = nullptr);
    // A root action the root reducer accepts is numbered and broadcast; others are dropped.
    void apply_root_action(const json::Value& action);
    // Unnumbered, never logged, to the root channel's readers.
    void broadcast_root_notification(std::string_view method, json::Value params);
    void publish_summary_change(const std::string& session_id,
                                ahp::SessionProjection* projection = nullptr);
    void publish_agents(const wire::SessionMeta& meta);

    // What was sent so far reaches the connections' queues.
    void flush();

  private:
    void send_logged(const std::string& channel, std::uint64_t seq);

    SessionsOutbox& out_;
    // Whether anyone reads the root channel: none can start to while the hold lasts, since
    // subscribing takes this guard.
    std::optional<bool> root_read_;
};

json::Value summary_changes_value(const ahp::SummaryChanges& changes);

}  // namespace kavrel::daemon
