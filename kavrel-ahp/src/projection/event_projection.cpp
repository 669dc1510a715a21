// Daemon session events as AHP actions, and the small operations that keep the chat entry,
// the title, the steering messages and the settings in step.

#include <algorithm>
#include <type_traits>

#include "json/record.h"
#include "projection/json_build.h"
#include "projection/session_projection.h"
#include "projection/uris.h"
#include "protocol/reducers.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::ahp {

namespace {

// Counted in characters, not bytes; the ellipsis of a cut title comes on top.
constexpr std::size_t kTitleChars = 80;

json::Value user_message(const std::string& text) {
    return object_of({{"text", text}, {"origin", object_of({{"kind", "user"}})}});
}

// The action applied to state, in its envelope; nothing when the reducer refuses.
template <class State, class Reduce>
Envelopes emit_reduced(State& state, Reduce reduce, const std::string& channel,
                       StateAction action) {
    // The local state changes first, and an envelope is made only if the reducer accepted. Clients
    // are therefore not sent an action that this side refused.
    if (!reduce(state, action).ok()) return {};
    Envelopes out;
    out.emplace_back(channel, std::move(action));
    return out;
}

// As above for an action built as JSON; nothing when its conversion refuses it.
template <class State, class Reduce>
Envelopes emit_reduced(State& state, Reduce reduce, const std::string& channel,
                       const json::Value& action) {
    auto converted = action_from_value(action);
    if (!converted) return {};
    return emit_reduced(state, reduce, channel, std::move(*converted));
}

// Only a turn's start and end read the time; the busy deltas skip formatting it.
bool reads_time(const StateAction& action) {
    // For any other action the reducer gets an empty time string, so an action whose reducer case
    // starts to use the time must be added here.
    return std::holds_alternative<action::TurnStarted>(action) ||
           std::holds_alternative<action::TurnComplete>(action) ||
           std::holds_alternative<action::TurnCancelled>(action) ||
           std::holds_alternative<action::TurnError>(action);
}

}  // namespace

// A prefix test, so "allow" and "allow_once" both count. An empty or unknown kind does not, and is
// treated as a denial by the callers.
bool is_allow_kind(std::string_view kind) {
    return kind.size() >= 5 && kind.starts_with("allow");
}

// Uses the first line that is not blank: "\n  Fix the build\nmore" gives "Fix the build". Text
// with only blank lines gives the placeholder title, which update_title_from_message takes as no
// title.
std::string derive_session_title(std::string_view text) {
    while (true) {
        auto line_end = text.find('\n');
        // When there is no newline the length is npos, and substr then takes the rest, so a last
        // line without a line end works too.
        std::string_view piece = text::trim_white_space(text.substr(0, line_end));
        if (!piece.empty()) {
            std::string_view head = text::utf8::take_chars(piece, kTitleChars);
            std::string title(head);
            // The head is a prefix of the piece, so comparing byte lengths tells whether anything
            // was cut. A line of exactly 80 characters gets no ellipsis.
            if (head.size() < piece.size()) title += "\u2026";
            return title;
        }
        if (line_end == std::string_view::npos) return std::string(kNewSessionTitle);
        text.remove_prefix(line_end + 1);
    }
}

Envelopes SessionProjection::emit_chat_action(const json::Value& action) {
    // Without a time of its own the action takes that of the last change; it matters only for the
    // actions listed in reads_time.
    return emit_chat_action_at(action, modified_at_ms);
}

Envelopes SessionProjection::emit_session_action(const json::Value& action) {
    return emit_reduced(session, reduce_session, session_uri, action);
}

Envelopes SessionProjection::emit_chat_action(StateAction action) {
    return emit_chat_action_at(std::move(action), modified_at_ms);
}

Envelopes SessionProjection::emit_chat_action_at(StateAction action, std::uint64_t time_ms) {
    std::string now = reads_time(action) ? iso_time_from_ms(time_ms) : std::string();
    return emit_reduced(
        chat, [&](ChatState& c, const StateAction& a) { return reduce_chat(c, a, now); }, chat_uri,
        std::move(action));
}

Envelopes SessionProjection::emit_chat_action_at(const json::Value& action, std::uint64_t time_ms) {
    // Converted before the time is chosen, because reads_time needs the typed action.
    auto converted = action_from_value(action);
    if (!converted) return {};
    return emit_chat_action_at(std::move(*converted), time_ms);
}

std::string SessionProjection::next_part_id(std::string_view prefix) {
    // One counter serves all prefixes, so successive parts are numbered like md-1, rs-2, md-3.
    ++part_counter;
    return std::string(prefix) + std::to_string(part_counter);
}

// The pointer leads into the active turn's map and must not be kept once the turn has ended. Null
// means no turn or an unknown id.
ProjectedToolCall* SessionProjection::tool_call(const std::string& id) {
    if (!active_turn) return nullptr;
    auto it = active_turn->tool_calls.find(id);
    return it == active_turn->tool_calls.end() ? nullptr : &it->second;
}

Envelopes SessionProjection::apply_session_event(const wire::EventEnvelope& envelope) {
    // Drops events that were already applied, as in a replay; an equal number counts as applied. A
    // lower number arriving late is dropped too, so events have to come in order.
    if (envelope.seq <= last_event_seq) return {};
    // Advanced before the suppression check, so a suppressed event is not applied when it is
    // delivered again later.
    last_event_seq = envelope.seq;
    const bool finished = std::holds_alternative<wire::event::TurnFinished>(envelope.event);
    if (suppress_events) {
        // Suppression covers the rest of a turn, including its final event, and lifts itself
        // there. The event after that is handled as usual.
        if (finished) suppress_events = false;
        return {};
    }
    const std::uint64_t time = envelope.timestamp_ms;
    // Tells whether output from this event counts as a change to the chat, which moves its
    // modified time and refreshes its entry in the session.
    bool trailer = true;
    Envelopes out = std::visit(
        [&](const auto& e) -> Envelopes {
            namespace ev = wire::event;
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::SessionMetaUpdated>) {
                trailer = false;
                permission_mode = e.meta.permission_mode;
                // Must be stored before sync_config, which derives the schema and the values from
                // it.
                meta = e.meta;
                return sync_config();
            } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
                return append_response_text(e.delta);
            } else if constexpr (std::is_same_v<E, ev::ThinkingDelta>) {
                return append_reasoning(e.delta, time);
            } else if constexpr (std::is_same_v<E, ev::ToolStart>) {
                return start_tool_call(e.tool_call_id, e.name, e.tool_name, e.raw_input);
            } else if constexpr (std::is_same_v<E, ev::ToolUpdate>) {
                return update_tool_call(e.tool_call_id, e.chunk, time);
            } else if constexpr (std::is_same_v<E, ev::ToolEnd>) {
                return finish_tool_call(e.tool_call_id, e.status, e.diffs, e.exit_code, e.output,
                                        time);
            } else if constexpr (std::is_same_v<E, ev::MessageCommitted>) {
                const auto& m = e.message;
                if (m.role == "user") {
                    // Outside a turn a user message opens one, with the message id as turn id and
                    // the message's own timestamp as start. Inside a turn it can only supply a
                    // title that is still lacking.
                    if (!active_turn) return start_user_turn(m.id, m.text, m.timestamp_ms);
                    return update_title_from_message(m.text);
                }
                // A committed reply repeats what the deltas already brought, so it is used only if
                // this turn has had no text. Otherwise the reply would appear twice.
                if (m.role == "assistant" && active_turn && !active_turn->text_seen &&
                    !m.text.empty()) {
                    return append_response_text(m.text);
                }
                return {};
            } else if constexpr (std::is_same_v<E, ev::ApprovalRequested>) {
                return request_tool_confirmation(e.approval);
            } else if constexpr (std::is_same_v<E, ev::ApprovalResolved>) {
                return confirm_tool_call(e.request_id, e.decision);
            } else if constexpr (std::is_same_v<E, ev::SteerQueued>) {
                // Only an id already in the map is marked; any other is ignored.
                auto it = pending_steering.find(e.steer_id);
                if (it != pending_steering.end()) it->second = true;
                return {};
            } else if constexpr (std::is_same_v<E, ev::SteerAnnounced>) {
                trailer = false;
                // erase returns 0 for an id that is unknown or already gone, so a repeated
                // announcement sends no second removal.
                if (pending_steering.erase(e.steer_id) == 0) return {};
                return remove_steering_message(e.steer_id);
            } else if constexpr (std::is_same_v<E, ev::SteerCleared>) {
                // Only the bookkeeping goes; the chat's queued message stays.
                // clear_pending_steering can still find it, because it walks the chat's own list.
                pending_steering.erase(e.steer_id);
                return {};
            } else if constexpr (std::is_same_v<E, ev::TurnUsage>) {
                return report_usage(e.usage);
            } else if constexpr (std::is_same_v<E, ev::TurnFinished>) {
                return finish_turn(e.stop_reason, time);
            } else if constexpr (std::is_same_v<E, ev::Error>) {
                // Kept until finish_turn, which reports it if the stop reason is "error". A later
                // error replaces an earlier one, and one outside a turn is dropped.
                if (active_turn) active_turn->error = e.message;
                return {};
            } else {
                // Status changes, side questions and context usage have no AHP form.
                return {};
            }
        },
        envelope.event);
    // This runs after the event has been applied, because the summary compares the chat's new
    // status with the session's entry. Events that produced nothing leave the time alone.
    if (trailer && !out.empty()) {
        // An event with an older timestamp must not move the time backwards.
        modified_at_ms = std::max(modified_at_ms, time);
        append(out, sync_chat_summary());
    }
    return out;
}

Envelopes SessionProjection::sync_chat_summary() {
    Envelopes out;
    // The session keeps its own copy of the chat's status. An action goes out only when that copy
    // differs or there is no entry yet, so a stream of deltas does not repeat it.
    if (session.chats.empty() || session.chats.front().status != chat.status) {
        out = emit_session_action(object_of(
            {{"type", "session/chatUpdated"},
             {"chat", chat_uri},
             {"changes", object_of({{"status", chat.status}, {"modifiedAt", chat.modifiedAt}})}}));
    }
    // Only the run bits follow the chat; the session's other bits are kept. This happens even when
    // no action was needed.
    session.status = (session.status & ~status::run_mask) | (chat.status & status::run_mask);
    return out;
}

Envelopes SessionProjection::start_user_turn(const std::string& message_id, const std::string& text,
                                             std::uint64_t time_ms) {
    Envelopes out = emit_chat_action_at(object_of({{"type", "chat/turnStarted"},
                                                   {"turnId", message_id},
                                                   {"startedAt", iso_time_from_ms(time_ms)},
                                                   {"message", user_message(text)}}),
                                        time_ms);
    // If the reducer refuses the start, no turn becomes active, and later deltas and tool events
    // for it are ignored.
    if (out.empty()) return out;
    // A fresh record, so part ids, tool calls and the error of an earlier turn cannot leak into
    // this one.
    ActiveTurn turn;
    turn.turn_id = message_id;
    turn.started_at_ms = time_ms;
    active_turn = std::move(turn);
    append(out, update_title_from_message(text));
    return out;
}

Envelopes SessionProjection::update_title_from_message(std::string_view text) {
    // Only the placeholder is replaced: the first message with usable text names the session, and
    // later ones leave the title alone.
    if (session.title != kNewSessionTitle) return {};
    std::string title = derive_session_title(text);
    // Blank text leaves the placeholder in place without an action, so the next message can still
    // supply a title.
    if (title == kNewSessionTitle) return {};
    return emit_session_action(object_of({{"type", "session/titleChanged"}, {"title", title}}));
}

// The first piece opens a markdown part and later pieces extend it: "Hel" creates md-1 with that
// content, and "lo" is sent as a delta to md-1.
Envelopes SessionProjection::append_response_text(const std::string& text) {
    if (!active_turn) return {};
    Envelopes out;
    if (active_turn->markdown_part_id) {
        // The busiest action: built as its record, without a trip through JSON.
        out = emit_chat_action(
            action::Delta{active_turn->turn_id, *active_turn->markdown_part_id, text});
    } else {
        std::string id = next_part_id("md-");
        out = emit_chat_action(object_of(
            {{"type", "chat/responsePart"},
             {"turnId", active_turn->turn_id},
             {"part", object_of({{"kind", "markdown"}, {"id", id}, {"content", text}})}}));
        // Opening a text part ends the current reasoning part. Reasoning that follows then gets a
        // part of its own after this text, and the order of the stream is kept.
        active_turn->markdown_part_id = std::move(id);
        active_turn->reasoning_part_id.reset();
    }
    // Checked when the assistant's message is committed, to avoid adding the same text again.
    active_turn->text_seen = true;
    return out;
}

// The counterpart of append_response_text: a new reasoning part ends the current text part. The
// time is used only for the start of a new part.
Envelopes SessionProjection::append_reasoning(const std::string& text, std::uint64_t time_ms) {
    if (!active_turn) return {};
    if (active_turn->reasoning_part_id) {
        return emit_chat_action(
            action::Reasoning{active_turn->turn_id, *active_turn->reasoning_part_id, text});
    }
    std::string id = next_part_id("rs-");
    Envelopes out = emit_chat_action(
        object_of({{"type", "chat/responsePart"},
                   {"turnId", active_turn->turn_id},
                   {"part", object_of({{"kind", "reasoning"},
                                       {"id", id},
                                       {"content", text},
                                       {"startedAt", iso_time_from_ms(time_ms)}})}}));
    active_turn->reasoning_part_id = std::move(id);
    active_turn->markdown_part_id.reset();
    return out;
}

Envelopes SessionProjection::sync_config() {
    if (!session.config) return {};
    // The schema is replaced in the local state directly and is not part of the action, so it is
    // refreshed even when no value changed.
    session.config->schema = session_config_schema(meta.thinking_levels);
    json::Value values = config_values(meta);
    const json::Value& current = session.config->values;
    json::Object changed;
    // Only values that are new or different are sent. If one of three differs, the action carries
    // that one; a key absent from the new values is not removed.
    for (const auto& member : values.as_object()) {
        const json::Value* now = current.find(member.key);
        if (!now || !(*now == member.value)) changed.insert(member.key, member.value);
    }
    if (changed.empty()) return {};
    return emit_session_action(
        object_of({{"type", "session/configChanged"}, {"config", std::move(changed)}}));
}

// Announces a tool call as ready and waiting for the user's choice. Details come from the
// payload's toolCall where present; otherwise the request id stands in for the call id and the
// tool name for the title.
Envelopes SessionProjection::request_tool_confirmation(const wire::PendingApproval& approval) {
    if (!active_turn) return {};
    const json::Value* call = approval.payload.find("toolCall");
    const std::string* id_text = call ? call->find_string("toolCallId") : nullptr;
    const std::string* title_text = call ? call->find_string("title") : nullptr;
    std::string id = id_text ? *id_text : approval.request_id;
    std::string title = title_text ? *title_text : approval.tool_name;
    std::optional<std::string> tool_name;
    if (const json::Value* m = call ? call->find("_meta") : nullptr) {
        if (const std::string* t = m->find_string("tolv/toolName")) tool_name = *t;
    }
    std::optional<json::Value> raw_input;
    if (const json::Value* r = call ? call->find("rawInput") : nullptr) raw_input = *r;

    // The record must exist before a confirmation can be attached to it, so the call is started
    // first and looked up afterwards.
    Envelopes out = start_tool_call(id, title, tool_name, raw_input);
    ProjectedToolCall* record = tool_call(id);
    // A call that already has a confirmation is not asked about again; only what starting it
    // produced is returned.
    if (!record || record->confirmation != Confirmation::none) return out;

    json::Array options;
    // The action reduces each kind to approve or deny. The raw kinds are kept beside it because
    // confirm_tool_call matches the decision against them: an option "a1" of kind "allow_once"
    // goes out as approve and is kept as ("a1", "allow_once").
    std::vector<std::pair<std::string, std::string>> kept;
    if (const json::Value* list = approval.payload.find("options"); list && list->is_array()) {
        for (const auto& option : list->as_array()) {
            const std::string* option_id = option.find_string("optionId");
            // Without an id an option could not be named in the answer, so it is left out of both
            // lists.
            if (!option_id) continue;
            const std::string* kind = option.find_string("kind");
            const std::string* name = option.find_string("name");
            std::string kind_text = kind ? *kind : std::string();
            options.push_back(object_of({{"id", *option_id},
                                         {"label", name ? *name : *option_id},
                                         {"kind", is_allow_kind(kind_text) ? "approve" : "deny"}}));
            kept.emplace_back(*option_id, std::move(kind_text));
        }
    }
    json::Value ready = object_of({{"type", "chat/toolCallReady"},
                                   {"turnId", active_turn->turn_id},
                                   {"toolCallId", id},
                                   {"invocationMessage", title},
                                   {"options", std::move(options)}});
    if (raw_input) add_member(ready, "toolInput", json::to_text(*raw_input));
    append(out, emit_chat_action(ready));
    record->confirmation = Confirmation::awaiting;
    // Links the later resolution to this call, since that event names the request and not the tool
    // call.
    record->approval_request_id = approval.request_id;
    record->approval_options = std::move(kept);
    return out;
}

Envelopes SessionProjection::confirm_tool_call(const std::string& request_id,
                                               const std::string& decision) {
    if (!active_turn) return {};
    std::string id;
    ProjectedToolCall* record = nullptr;
    for (auto& [call_id, call] : active_turn->tool_calls) {
        if (call.approval_request_id == request_id) {
            id = call_id;
            record = &call;
            break;
        }
    }
    // A cancelled decision sends nothing and leaves the record awaiting.
    if (!record || decision == "cancelled") return {};
    const bool approved = is_allow_kind(decision);
    const std::pair<std::string, std::string>* selected = nullptr;
    for (const auto& option : record->approval_options) {
        // "allow" on its own means the one-time approval.
        bool match =
            option.second == decision || (decision == "allow" && option.second == "allow_once");
        if (match) {
            selected = &option;
            break;
        }
    }
    // With no exact match, the first option in the same direction is taken. A decision "deny" with
    // options "allow_once" and "reject_once" matches neither, is not an approval, and so selects
    // "reject_once". If that fails too, the action names no option.
    if (!selected) {
        for (const auto& option : record->approval_options) {
            if (option.second.starts_with(approved ? "allow" : "reject")) {
                selected = &option;
                break;
            }
        }
    }
    json::Value action = object_of({{"type", "chat/toolCallConfirmed"},
                                    {"turnId", active_turn->turn_id},
                                    {"toolCallId", id},
                                    {"approved", approved}});
    if (approved) {
        add_member(action, "confirmed", "user-action");
    } else {
        add_member(action, "reason", "denied");
    }
    if (selected) add_member(action, "selectedOptionId", selected->first);
    Envelopes out = emit_chat_action(action);
    // With the request id gone, a second resolution of the same request finds no record and does
    // nothing.
    record->approval_request_id.reset();
    record->confirmation = approved ? Confirmation::approved : Confirmation::closed;
    return out;
}

Envelopes SessionProjection::remove_steering_message(const std::string& id) {
    return emit_chat_action(
        object_of({{"type", "chat/pendingMessageRemoved"}, {"kind", "steering"}, {"id", id}}));
}

Envelopes SessionProjection::clear_pending_steering() {
    pending_steering.clear();
    // The ids are copied first because each removal goes through the reducer, which may change the
    // list being walked. Queued messages of other kinds stay.
    std::vector<std::string> ids;
    if (chat.queuedMessages) {
        for (const auto& m : *chat.queuedMessages) {
            if (m.kind == PendingKind::steering) ids.push_back(m.id);
        }
    }
    Envelopes out;
    for (const auto& id : ids) append(out, remove_steering_message(id));
    return out;
}

Envelopes SessionProjection::report_usage(const wire::TokenUsage& usage) {
    if (!active_turn) return {};
    json::Value counts =
        object_of({{"inputTokens", usage.input_tokens}, {"outputTokens", usage.output_tokens}});
    // Optional figures are left out when unknown, so a reader can tell them from a real zero. The
    // model comes from the session's meta, not from the event.
    if (usage.cache_read_tokens) add_member(counts, "cacheReadTokens", *usage.cache_read_tokens);
    if (meta.model) add_member(counts, "model", *meta.model);
    return emit_chat_action(object_of(
        {{"type", "chat/usage"}, {"turnId", active_turn->turn_id}, {"usage", std::move(counts)}}));
}

Envelopes SessionProjection::finish_turn(const std::string& stop_reason, std::uint64_t time_ms) {
    if (!active_turn) return {};
    // The turn is moved out and cleared before anything is sent, so a second finish finds no turn
    // and returns nothing.
    ActiveTurn turn = std::move(*active_turn);
    active_turn.reset();
    // Start and end can come from different timestamps, so an end before the start counts as 0:
    // from 5000 to 7500 gives 2500, from 5000 to 4000 gives 0.
    std::uint64_t duration = time_ms > turn.started_at_ms ? time_ms - turn.started_at_ms : 0;
    json::Value action;
    // Any stop reason other than "error" and "cancelled" counts as a completed turn.
    if (stop_reason == "error") {
        action = object_of(
            {{"type", "chat/error"},
             {"turnId", turn.turn_id},
             {"duration", duration},
             {"part",
              object_of({{"kind", "error"},
                         {"error",
                          object_of({{"errorType", "engine_error"},
                                     {"message", turn.error.value_or(
                                                     "The agent stopped with an error.")}})}})}});
    } else if (stop_reason == "cancelled") {
        action = object_of(
            {{"type", "chat/turnCancelled"}, {"turnId", turn.turn_id}, {"duration", duration}});
    } else {
        action = object_of(
            {{"type", "chat/turnComplete"}, {"turnId", turn.turn_id}, {"duration", duration}});
    }
    Envelopes out = emit_chat_action_at(action, time_ms);
    // Cancelling also withdraws the steering messages still queued in the chat, each with its own
    // action. Other endings forget the pending ids and leave the chat's list as it is.
    if (stop_reason == "cancelled") {
        append(out, clear_pending_steering());
    } else {
        pending_steering.clear();
    }
    return out;
}

}  // namespace kavrel::ahp
