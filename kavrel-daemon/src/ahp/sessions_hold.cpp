/*
 * Turns what happens in the followed sessions into notification texts queued in the outbox. A
 * numbered action is written into the outbox's shared buffer, logged under its serverSeq, then
 * queued with the text the log keeps; a root notification has neither number nor log entry.
 * Nothing is handed to the connections until flush, so call order within a hold is queue order.
 * Session summaries and model lists are compared with what was last published, and an unchanged
 * one is dropped.
 */
#include "ahp/sessions_hold.h"

#include <memory>

#include "json/record.h"
#include "projection/root.h"
#include "projection/uris.h"
#include "protocol/reducers.h"
#include "rpc/frame.h"

namespace kavrel::daemon {

namespace {

// The reused buffer keeps its room between actions, but not the room of a rare huge one.
void release_huge_buffer(std::string& buffer) {
    constexpr std::size_t kKeptRoom = 1 << 20;
    // clear() would keep the capacity; swapping with an empty temporary gives the memory back.
    if (buffer.capacity() > kKeptRoom) std::string().swap(buffer);
}

}  // namespace

json::Value summary_changes_value(const ahp::SummaryChanges& changes) {
    json::Object o;
    o.insert("title", changes.title);
    o.insert("status", changes.status);
    o.insert("modifiedAt", ahp::iso_time_from_ms(changes.modified_at_ms));
    if (changes.changes) o.insert("changes", json::to_value(*changes.changes));
    return o;
}

void SessionsHold::send_logged(const std::string& channel, std::uint64_t seq) {
    ActionLog::Logged logged = log.add(seq, out_.action_text, channel);
    // The view points into the logged event, not into the reused buffer. It outlives the move
    // below because only the pointer moves, and the queued text keeps the event alive through it.
    const std::string_view text = logged.event->notification;
    out_.pending.push_back(
        ChannelText{logged.channel, runtime::SharedText(std::move(logged.event), text)});
    // Must come after log.add, which reads this buffer.
    release_huge_buffer(out_.action_text);
}

void SessionsHold::broadcast_action(const ahp::ActionEnvelope& envelope) {
    // Written straight from the record: the one serialisation of the action.
    write_action_text(out_.action_text, envelope);
    send_logged(envelope.channel, envelope.serverSeq);
}

void SessionsHold::broadcast_action_value(const std::string& channel, const json::Value& value,
                                          std::uint64_t seq) {
    write_action_text(out_.action_text, value);
    send_logged(channel, seq);
}

void SessionsHold::broadcast_actions(ahp::Envelopes envelopes) {
    for (ahp::ActionEnvelope& envelope : envelopes) {
        // The number is taken just before its envelope is logged, so the log receives a batch in
        // rising serverSeq order.
        envelope.serverSeq = next_seq();
        broadcast_action(envelope);
    }
}

void SessionsHold::broadcast_session_actions(const std::string& session_id,
                                             ahp::Envelopes envelopes,
                                             ahp::SessionProjection* projection) {
    // Returning here also skips the summary check, not just the broadcast.
    if (envelopes.empty()) return;
    broadcast_actions(std::move(envelopes));
    publish_summary_change(session_id, projection);
}

void SessionsHold::apply_root_action(const json::Value& value) {
    auto action = ahp::action_from_value(value);
    if (!action) return;
    // The reducer runs before next_seq, so a refused action uses up no number.
    if (!ahp::reduce_root(sessions.root_channel_state, *action)) return;
    broadcast_action(
        ahp::ActionEnvelope{std::string(kRootChannel), std::move(*action), next_seq(), {}, {}});
}

void SessionsHold::broadcast_root_notification(std::string_view method, json::Value params) {
    // No log entry owns this text, so it gets a shared owner of its own for the queue.
    const auto text = std::make_shared<const std::string>(rpc::notification_text(method, params));
    out_.pending.push_back(ChannelText{kRootChannel, runtime::SharedText(text, *text)});
}

void SessionsHold::publish_summary_change(const std::string& session_id,
                                          ahp::SessionProjection* found) {
    if (found == nullptr) found = projection(session_id);
    if (found == nullptr) return;
    ahp::SummaryChanges changes = found->summary_changes();
    auto published = sessions.published_summaries.find(session_id);
    if (published != sessions.published_summaries.end() && published->second == changes) return;
    // Most events change modifiedAt: build the notification only when someone reads it.
    if (!root_read_) root_read_ = connections.has_reader(kRootChannel);
    // The answer is asked for once per hold and reused. The summary is stored below even when
    // nobody reads, so a change made unread is not sent later as if it were new.
    if (*root_read_) {
        json::Object params;
        params.insert("channel", std::string(kRootChannel));
        params.insert("session", found->session_uri);
        params.insert("changes", summary_changes_value(changes));
        broadcast_root_notification("root/sessionSummaryChanged", std::move(params));
    }
    if (published == sessions.published_summaries.end()) {
        sessions.published_summaries.emplace(session_id, std::move(changes));
    } else {
        published->second = std::move(changes);
    }
}

void SessionsHold::publish_agents(const wire::SessionMeta& meta) {
    // An empty list here, as with the models below, counts as no news: the last known values stay.
    if (!meta.thinking_levels.empty()) sessions.known_thinking_levels = meta.thinking_levels;
    if (meta.models.empty() || meta.models == sessions.published_models) return;
    sessions.published_models = meta.models;
    json::Object action;
    action.insert("type", std::string("root/agentsChanged"));
    action.insert("agents", ahp::agent_info(sessions.published_models));
    apply_root_action(std::move(action));
}

void SessionsHold::flush() {
    connections.deliver(out_.pending);
    // Clearing keeps the vector's room for the next hold.
    out_.pending.clear();
}

}  // namespace kavrel::daemon
