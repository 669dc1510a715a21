// A projection built from a daemon session's snapshot, rebuilt after lost events, and the
// read-only views the endpoint serves from it.

#include <algorithm>
#include <stdexcept>

#include "json/record.h"
#include "projection/json_build.h"
#include "projection/session_projection.h"
#include "projection/uris.h"

namespace kavrel::ahp {

namespace {

// Turns JSON built in this file into a typed state. A failed conversion means the builder and the
// type disagree, which is a programming error, hence a logic_error and not a result the caller
// handles.
template <class T>
T convert_or_throw(json::Value value, const char* what) {
    auto converted = json::from_value<T>(std::move(value));
    // The JSON is built here, never taken from a client.
    if (!converted) throw std::logic_error(what);
    return std::move(converted).value();
}

// A status word has two halves: the run state under run_mask and the flags in the remaining bits.
// The code below takes the halves from different sources and joins them with this mask and its
// complement.
constexpr std::uint32_t kFlagBits = ~status::run_mask;

}  // namespace

// Makes one complete turn from a user message and the messages that followed it. The duration runs
// from the user message to the last response: 1000 and 4500 give 3500. It stays 0 without
// responses or when the last timestamp is not later, which also keeps the unsigned subtraction
// from wrapping.
json::Value turn_from_history(const wire::CommittedMessage& user,
                              const std::vector<const wire::CommittedMessage*>& responses) {
    std::uint64_t duration = 0;
    if (!responses.empty() && responses.back()->timestamp_ms > user.timestamp_ms) {
        duration = responses.back()->timestamp_ms - user.timestamp_ms;
    }
    json::Array parts;
    // Part ids carry the index of the response, not of the part, so they are the same on each
    // rebuild from the same messages. For user id "u1", a first response with only thinking and a
    // second with only text give "u1-rs-0" and "u1-md-1". Within one response the reasoning goes
    // before the text.
    for (std::size_t i = 0; i < responses.size(); ++i) {
        const auto& r = *responses[i];
        if (r.thinking && !r.thinking->empty()) {
            parts.push_back(object_of({{"kind", "reasoning"},
                                       {"id", user.id + "-rs-" + std::to_string(i)},
                                       {"content", *r.thinking}}));
        }
        if (!r.text.empty()) {
            parts.push_back(object_of({{"kind", "markdown"},
                                       {"id", user.id + "-md-" + std::to_string(i)},
                                       {"content", r.text}}));
        }
    }
    return object_of(
        {{"id", user.id},
         {"startedAt", iso_time_from_ms(user.timestamp_ms)},
         {"duration", duration},
         {"message", object_of({{"text", user.text}, {"origin", object_of({{"kind", "user"}})}})},
         {"responseParts", std::move(parts)},
         {"state", "complete"}});
}

// The session id is filled in here, while {turnId} stays in the second template as a placeholder
// to be replaced by a turn's id. changeset_snapshot serves both kinds of channel.
json::Value session_changesets(std::string_view session_id) {
    std::string id(session_id);
    return json::Array{
        object_of({{"label", "Session"},
                   {"description", "All files the agent changed in this session"},
                   {"uriTemplate", "ahp-changeset:/" + id + "/session"},
                   {"changeKind", "session"}}),
        object_of({{"label", "This Turn"},
                   {"description", "The files the agent changed in this turn"},
                   {"uriTemplate", "ahp-changeset:/" + id + "/turn/{turnId}"},
                   {"changeKind", "turn"}}),
    };
}

// Builds the projection in two stages: committed messages become finished turns inside the chat
// and session states, then a turn still running is replayed through the same methods that handle
// live events. The replay needs the ids, URIs, metadata and permission mode, so these are set
// first.
SessionProjection SessionProjection::from_snapshot(const wire::SessionStateSnapshot& snapshot,
                                                   const std::optional<std::string>& channel,
                                                   std::uint64_t now_ms) {
    const wire::SessionMeta& meta = snapshot.session_meta;
    const std::string& id = meta.session_id;
    const auto& messages = snapshot.committed_messages;
    SessionProjection p;
    p.session_id = id;
    // rebuild passes the URI already in use, so a session keeps its channel; otherwise the URI is
    // derived from the session id.
    p.session_uri = channel ? *channel : session_channel_uri(id);
    p.chat_uri = chat_channel_uri(id);
    p.created_at_ms = messages.empty() ? now_ms : messages.front().timestamp_ms;
    p.modified_at_ms = messages.empty() ? now_ms : messages.back().timestamp_ms;
    json::Value folders = json::Array{json::Value(path_to_file_uri(meta.cwd))};

    json::Array turns;
    const wire::CommittedMessage* current = nullptr;
    std::vector<const wire::CommittedMessage*> responses;
    // A user message closes the turn before it and opens the next; other roles count as responses.
    // Messages ahead of the first user message belong to no turn and are skipped. The pointers
    // refer into the snapshot, which outlives this loop.
    for (const auto& m : messages) {
        if (m.role == "user") {
            if (current) turns.push_back(turn_from_history(*current, responses));
            current = &m;
            responses.clear();
        } else if (current) {
            responses.push_back(&m);
        }
    }
    const wire::CommittedMessage* running = nullptr;
    if (current) {
        // The last user message has no successor to close it. It counts as running when the
        // session is not idle and nothing has answered it yet. It is then kept out of the history,
        // because start_user_turn opens it below and it would otherwise appear twice.
        if (meta.status == wire::SessionStatus::idle || !responses.empty()) {
            turns.push_back(turn_from_history(*current, responses));
        } else {
            running = current;
        }
    }
    // The first user message names the session; the placeholder title stays when there is none.
    std::string title = std::string(kNewSessionTitle);
    for (const auto& m : messages) {
        if (m.role == "user") {
            title = derive_session_title(m.text);
            break;
        }
    }

    // The chat is converted before the session because the session's chat summary is read back
    // from it. Both begin as idle; a replayed turn may change that afterwards.
    p.chat =
        convert_or_throw<ChatState>(object_of({{"resource", p.chat_uri},
                                               {"title", "Chat"},
                                               {"status", status::idle},
                                               {"modifiedAt", iso_time_from_ms(p.modified_at_ms)},
                                               {"origin", object_of({{"kind", "user"}})},
                                               {"provider", "kavrel"},
                                               {"workingDirectories", folders},
                                               {"turns", std::move(turns)},
                                               {"changesets", session_changesets(id)}}),
                                    "chat state JSON matches ahp-types");
    json::Value chat_folders = json::to_value(p.chat.workingDirectories);
    json::Value chat_summary = object_of({{"resource", p.chat.resource},
                                          {"title", p.chat.title},
                                          {"status", p.chat.status},
                                          {"modifiedAt", p.chat.modifiedAt},
                                          {"origin", object_of({{"kind", "user"}})},
                                          {"provider", "kavrel"},
                                          {"workingDirectories", chat_folders}});
    p.session =
        convert_or_throw<SessionState>(object_of({{"provider", "kavrel"},
                                                  {"title", title},
                                                  {"status", status::idle},
                                                  {"workingDirectories", folders},
                                                  {"lifecycle", "ready"},
                                                  {"activeClients", json::Array{}},
                                                  {"chats", json::Array{std::move(chat_summary)}},
                                                  {"defaultChat", p.chat_uri},
                                                  {"config", session_config_state(meta)},
                                                  {"changesets", session_changesets(id)}}),
                                       "session state JSON matches ahp-types");
    // Tool calls replayed below read the working directory from meta and compare permission_mode,
    // so both must be in place before the replay starts.
    p.meta = meta;
    p.permission_mode = meta.permission_mode;
    p.last_event_seq = snapshot.snapshot_seq;

    // Replayed quietly: clients see the result in snapshots, not as actions.
    if (running) {
        (void)p.start_user_turn(running->id, running->text, running->timestamp_ms);
        // The turn has to be open by now, since start_tool_call does nothing without an active
        // turn. Thinking is appended before text, the same order turn_from_history uses.
        if (const auto& in_flight = snapshot.in_flight_assistant) {
            if (!in_flight->thinking.empty()) (void)p.append_reasoning(in_flight->thinking, now_ms);
            if (!in_flight->text.empty()) (void)p.append_response_text(in_flight->text);
        }
        // The snapshot gives a name and an output tail but no input, so the name also serves as
        // the tool name and no command is known. A replayed "bash" call therefore gets a terminal
        // without a command part.
        for (const auto& tool : snapshot.running_tools) {
            (void)p.start_tool_call(tool.tool_call_id, tool.name, std::nullopt, std::nullopt);
            (void)p.update_tool_call(tool.tool_call_id, tool.output_tail, now_ms);
        }
        for (const auto& approval : snapshot.pending_approvals) {
            (void)p.request_tool_confirmation(approval);
        }
    }
    // The replay may have moved the chat's run state, so the session takes those bits from the
    // chat and keeps its own flags.
    p.session.status = (p.session.status & kFlagBits) | (p.chat.status & status::run_mask);
    return p;
}

// Builds a fresh projection from the snapshot, then carries over what the snapshot does not hold.
// from_snapshot runs before anything is moved out of this object, so if it throws the old
// projection is intact. Members are moved away after that, and the final assignment makes the
// object whole again.
void SessionProjection::rebuild(const wire::SessionStateSnapshot& snapshot, std::uint64_t now_ms) {
    SessionProjection next = from_snapshot(snapshot, session_uri, now_ms);
    // The snapshot decides the run state; the flags come from the old projection, because
    // from_snapshot starts from plain idle.
    next.chat.status = (next.chat.status & status::run_mask) | (chat.status & kFlagBits);
    next.session.status = (next.session.status & status::run_mask) | (session.status & kFlagBits);
    next.session.activeClients = session.activeClients;
    next.chat.draft = chat.draft;

    // Steers the daemon queued and no longer lists were dropped while events were lost.
    std::vector<std::string> stale;
    for (const auto& [id, queued] : pending_steering) {
        // An entry not marked as queued is kept whether or not the snapshot lists it.
        if (!queued) continue;
        bool listed = std::any_of(snapshot.pending_steers.begin(), snapshot.pending_steers.end(),
                                  [&](const wire::PendingSteer& s) { return s.steer_id == id; });
        if (!listed) stale.push_back(id);
    }
    // Erased in a second pass, since erasing inside the loop above would invalidate the iterator
    // it stands on.
    for (const auto& id : stale) pending_steering.erase(id);
    if (chat.queuedMessages) {
        std::vector<PendingMessage> kept;
        for (const auto& m : *chat.queuedMessages) {
            if (std::find(stale.begin(), stale.end(), m.id) == stale.end()) kept.push_back(m);
        }
        // When nothing is left the member stays absent instead of becoming an empty list.
        if (!kept.empty()) next.chat.queuedMessages = std::move(kept);
    }
    next.pending_steering = std::move(pending_steering);

    // The counters continue from their present values instead of restarting with the new
    // projection.
    next.queued_turn_counter = queued_turn_counter;
    next.kept_contents = std::move(kept_contents);
    next.kept_content_order = std::move(kept_content_order);
    next.kept_content_bytes = kept_content_bytes;
    next.content_counter = content_counter;
    next.session_changes = std::move(session_changes);
    next.turn_changes = std::move(turn_changes);
    next.terminals = std::move(terminals);
    next.terminal_order = std::move(terminal_order);
    // The old creation time wins, as from_snapshot falls back to now_ms for a session without
    // messages. The modified time does not go backwards: 5000 held against 4000 in the snapshot
    // stays 5000.
    next.created_at_ms = created_at_ms;
    next.modified_at_ms = std::max(modified_at_ms, next.modified_at_ms);
    (void)next.sync_chat_summary();
    *this = std::move(next);
}

// Change counts are absent when no file changed. Otherwise the file count is set first and the
// line counts follow only if each record has a diff: three files of which one lacks a diff give
// files 3 and no additions or deletions, not a partial sum.
SummaryChanges SessionProjection::summary_changes() const {
    SummaryChanges out;
    out.title = session.title;
    // Same split as elsewhere: run state from the chat, flags from the session.
    out.status = (chat.status & status::run_mask) | (session.status & kFlagBits);
    out.modified_at_ms = modified_at_ms;
    if (session_changes.empty()) return out;
    ChangeCounts& counts = out.changes.emplace();
    counts.files = session_changes.size();
    std::uint64_t added = 0, removed = 0;
    for (const auto& record : session_changes) {
        auto diff = build_file_edit(record).diff;
        // Line counts only when every file has them.
        if (!diff) return out;
        added += diff->added.value_or(0);
        removed += diff->removed.value_or(0);
    }
    counts.additions = added;
    counts.deletions = removed;
    return out;
}

// Takes title, status, time and change counts from summary_changes, so the full summary agrees
// with what that method reports.
SessionSummary SessionProjection::session_summary() const {
    SummaryChanges changes = summary_changes();
    SessionSummary summary;
    summary.provider = "kavrel";
    summary.title = std::move(changes.title);
    summary.status = changes.status;
    summary.workingDirectories = session.workingDirectories;
    summary.resource = session_uri;
    summary.createdAt = iso_time_from_ms(created_at_ms);
    summary.modifiedAt = iso_time_from_ms(changes.modified_at_ms);
    summary.chats.push_back(SummaryChat{chat_uri, chat.title, chat.status});
    summary.defaultChat = chat_uri;
    summary.changes = std::move(changes.changes);
    return summary;
}

std::optional<std::string> SessionProjection::kept_content(std::string_view uri) const {
    auto it = kept_contents.find(std::string(uri));
    if (it == kept_contents.end()) return std::nullopt;
    return it->second;
}

// Returns a copy, so later output does not alter a snapshot already handed out.
std::optional<TerminalState> SessionProjection::terminal_snapshot(std::string_view channel) const {
    auto it = terminals.find(std::string(channel));
    if (it == terminals.end()) return std::nullopt;
    return it->second;
}

// Absent for a URI that does not parse or names another session. A turn without recorded changes
// still gives a ready changeset with an empty file list.
std::optional<ChangesetState> SessionProjection::changeset_snapshot(
    std::string_view channel) const {
    auto parsed = parse_changeset_uri(channel);
    if (!parsed || parsed->session_id != session_id) return std::nullopt;
    const std::vector<FileChangeRecord>* list = &session_changes;
    // Gives the pointer an empty list to refer to when the turn has no entry; the map cannot be
    // extended from a const method.
    static const std::vector<FileChangeRecord> none;
    if (parsed->turn_id) {
        auto it = turn_changes.find(std::string(*parsed->turn_id));
        list = it == turn_changes.end() ? &none : &it->second;
    }
    ChangesetState state;
    state.status = "ready";
    for (const auto& record : *list) state.files.push_back(changeset_file(record));
    return state;
}

}  // namespace kavrel::ahp
