// Actions IDE clients dispatch on a session's channels, and the turn operations the endpoint
// runs on a projection itself. A refusal changes nothing: every check runs before the first
// change, and the reducer is the last check.

#include <algorithm>
#include <type_traits>

#include "json/record.h"
#include "projection/json_build.h"
#include "projection/session_projection.h"
#include "projection/uris.h"
#include "protocol/reducers.h"
#include "text/characters.h"

namespace kavrel::ahp {

namespace {

// The shared answer of the chat and session validators to action types they have no branch for.
constexpr std::string_view kNotSupported = "Action is not supported by this host";

// Text made up only of white space counts as empty, so it can neither start a turn nor wait as a
// pending message.
bool blank(std::string_view text) {
    return text::trim_white_space(text).empty();
}

// Words a reducer's refusal for the client. The caller supplies the text for the first two kinds,
// since it knows whether a chat or a session was meant; only an invalid action shows the reducer's
// own message.
std::string refusal_text(const Refusal& refusal, std::string_view not_kind,
                         std::string_view not_applicable) {
    switch (refusal.kind) {
        case Refusal::Kind::not_this_kind:
            return std::string(not_kind);
        case Refusal::Kind::not_applicable:
            return std::string(not_applicable);
        case Refusal::Kind::invalid:
            break;
    }
    return "Invalid action: " + refusal.message;
}

// The decision the daemon gets for a client's answer to a tool call's question.
Result<std::string, std::string> choose_confirmation_decision(
    const std::vector<std::pair<std::string, std::string>>& options, bool approved,
    const std::optional<std::string>& selected) {
    // Each option is a pair of id and kind. A chosen option has to agree with the approved flag:
    // an allowing one gives its own kind as the decision, while a refusing one gives "reject"
    // whatever its kind is called.
    if (selected) {
        auto it = std::find_if(options.begin(), options.end(),
                               [&](const auto& o) { return o.first == *selected; });
        if (it == options.end()) return fail("Unknown option " + *selected);
        bool allows = is_allow_kind(it->second);
        if (allows && approved) return it->second;
        if (!allows && !approved) return std::string("reject");
        return fail("selectedOptionId does not match approved");
    }
    // Turning a call down without naming an option works even when the question offers no refusing
    // one.
    if (!approved) return std::string("reject");
    // Without a chosen option the single permission wins wherever it stands in the list; another
    // allowing kind listed before it is passed over and serves only when there is no "allow_once".
    for (const auto& o : options) {
        if (o.second == "allow_once") return o.second;
    }
    for (const auto& o : options) {
        if (is_allow_kind(o.second)) return o.second;
    }
    return fail("The question offers no option to approve");
}

}  // namespace

namespace {

// The model a message asks for, when it differs from the session's: none for "default" or the
// current model; an error for a model the agent does not offer.
Result<std::optional<std::string>, std::string> model_switch_for(const wire::SessionMeta& meta,
                                                                 const Message& message) {
    // The result has two layers: an error refuses the message, while a success holding nothing
    // means that the session's model stays.
    if (!message.model || message.model->id == "default") return std::optional<std::string>();
    const std::string& id = message.model->id;
    bool offered = std::any_of(meta.models.begin(), meta.models.end(),
                               [&](const wire::ModelChoice& m) { return m.id == id; });
    // This comes before the comparison with the current model, so naming the current model is
    // still an error when the agent's list lacks it.
    if (!offered) return fail("The agent does not offer this model");
    if (meta.model == id) return std::optional<std::string>();
    return std::optional<std::string>(id);
}

}  // namespace

// Each branch keeps one order: its own checks, then apply(), then changes to the projection's
// other fields, then the envelopes. The accepted action's envelope comes first and those of its
// consequences follow it. A check placed after apply() could refuse an action that has already
// changed the chat.
ClientActionOutcome SessionProjection::validate_chat_action(const StateAction& received,
                                                            std::uint64_t now_ms) {
    using namespace ahp::action;
    // A turn a client starts without a time starts now, and the action says so: every client
    // then folds the same turn as the snapshot holds.
    const std::string now = iso_time_from_ms(now_ms);
    // Work goes on with a copy, so that the filled-in start time reaches the reducer, the branch
    // and the envelope alike.
    StateAction action = received;
    if (auto* started = std::get_if<TurnStarted>(&action); started && !started->startedAt) {
        started->startedAt = now;
    }
    // Runs the reducer on the chat. An empty return means that the chat has changed; a text means
    // refusal, so callers return at once when they get one.
    auto apply = [&]() -> std::optional<std::string> {
        auto reduced = reduce_chat(chat, action, now);
        if (reduced.ok()) return std::nullopt;
        return refusal_text(reduced.error(), "Action is not a chat action",
                            "Action does not apply to the chat's state");
    };
    auto accepted = [&](std::optional<SessionActionRequest> request = std::nullopt) {
        ClientActionOutcome out;
        out.envelopes.push_back(ActionEnvelope{chat_uri, action});
        out.request = std::move(request);
        return out;
    };
    // Taking the maximum keeps the modification time from going backwards when now_ms is older
    // than the stored one. The summary is synced afterwards so that it can reflect the new time.
    auto common_ending = [&](ClientActionOutcome& out) {
        modified_at_ms = std::max(modified_at_ms, now_ms);
        append(out.envelopes, sync_chat_summary());
    };
    return std::visit(
        [&](const auto& a) -> ClientActionOutcome {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, TurnStarted>) {
                // A cancel clears the active turn at once but leaves this flag set, so the checks
                // for an active turn alone would let a new turn in too early.
                if (suppress_events) {
                    return ClientActionOutcome::reject("The previous turn is still stopping");
                }
                // The chat holds the turn that clients see and active_turn the projection's own
                // record of it. Either one is enough to block a second turn.
                if (chat.activeTurn || active_turn) {
                    return ClientActionOutcome::reject("A turn is already active");
                }
                if (a.turnId.empty()) {
                    return ClientActionOutcome::reject("turnId must be a non-empty string");
                }
                if (a.message.origin.kind != "user") {
                    return ClientActionOutcome::reject("Only user messages may start a turn");
                }
                if (blank(a.message.text)) {
                    return ClientActionOutcome::reject("message.text must not be empty");
                }
                // Settled before apply(), because a model error found later would leave a started
                // turn in the chat with no prompt behind it.
                auto model = model_switch_for(meta, a.message);
                if (!model) return ClientActionOutcome::reject(model.error());
                if (auto refused = apply()) return ClientActionOutcome::reject(*refused);
                ActiveTurn turn;
                turn.turn_id = a.turnId;
                turn.started_at_ms = now_ms;
                active_turn = std::move(turn);
                // An empty model in the prompt means no switch.
                auto out = accepted(request::Prompt{a.message.text, *model});
                append(out.envelopes, update_title_from_message(a.message.text));
                common_ending(out);
                return out;
            } else if constexpr (std::is_same_v<A, ToolCallConfirmed>) {
                if (!chat.activeTurn || chat.activeTurn->id != a.turnId) {
                    return ClientActionOutcome::reject("Turn is not active");
                }
                ProjectedToolCall* record = tool_call(a.toolCallId);
                if (!record) return ClientActionOutcome::reject("Unknown tool call");
                // Both must hold: the call still awaits an answer, and the id of the daemon's
                // question is there. Accepting an answer below clears both, so a second answer to
                // the same question ends here.
                if (record->confirmation != Confirmation::awaiting ||
                    !record->approval_request_id) {
                    return ClientActionOutcome::reject("Tool call is not waiting for confirmation");
                }
                if (a.approved && !a.confirmed) {
                    return ClientActionOutcome::reject(
                        "Approved confirmations require a confirmed reason");
                }
                // Worked out before apply(), so a mismatched or unknown option leaves the question
                // open for another answer.
                auto decision = choose_confirmation_decision(record->approval_options, a.approved,
                                                             a.selectedOptionId);
                if (!decision) return ClientActionOutcome::reject(decision.error());
                if (auto refused = apply()) return ClientActionOutcome::reject(*refused);
                // Moving the string out leaves the optional engaged, so the reset is needed as
                // well to mark the question as answered.
                std::string request_id = std::move(*record->approval_request_id);
                record->approval_request_id.reset();
                record->confirmation = a.approved ? Confirmation::approved : Confirmation::closed;
                auto out = accepted(request::AnswerToolCall{std::move(request_id), *decision});
                common_ending(out);
                return out;
            } else if constexpr (std::is_same_v<A, TurnCancelled>) {
                if (!chat.activeTurn || chat.activeTurn->id != a.turnId) {
                    return ClientActionOutcome::reject("Turn is not active");
                }
                if (auto refused = apply()) return ClientActionOutcome::reject(*refused);
                // With the record gone and the flag below set, neither a client's new turn nor the
                // queue can start one until the flag is cleared.
                active_turn.reset();
                // The daemon's events of the cancelled turn are ignored until it confirms.
                suppress_events = true;
                auto out = accepted(request::Cancel{});
                append(out.envelopes, clear_pending_steering());
                common_ending(out);
                return out;
            } else if constexpr (std::is_same_v<A, PendingMessageSet>) {
                if (a.id.empty())
                    return ClientActionOutcome::reject("id must be a non-empty string");
                if (a.message.origin.kind != "user") {
                    return ClientActionOutcome::reject("Only user messages may be pending");
                }
                if (blank(a.message.text)) {
                    return ClientActionOutcome::reject("message.text must not be empty");
                }
                // An id in this map has already gone out as a steer request, so a changed text
                // would no longer match what the agent was given.
                if (pending_steering.count(a.id)) {
                    return ClientActionOutcome::reject("The agent has this message already");
                }
                // Only the error matters here. The switch itself is worked out again when the
                // message starts a turn, and a steer request carries no model.
                auto model = model_switch_for(meta, a.message);
                if (!model) return ClientActionOutcome::reject(model.error());
                if (auto refused = apply()) return ClientActionOutcome::reject(*refused);
                auto out = accepted();
                // Without an active turn the message need not wait, unless a cancelled turn is
                // still stopping; then it is accepted and stays queued. The start picks from the
                // whole queue, so the prompt may belong to an earlier message than this one.
                if (!active_turn) {
                    if (suppress_events) return out;
                    auto [started, prompt] = start_turn_from_queue(now_ms);
                    append(out.envelopes, std::move(started));
                    if (prompt) out.request = std::move(*prompt);
                    common_ending(out);
                    return out;
                }
                // A steering message goes to the agent during the running turn. The false marks it
                // as sent but not yet answered; settle_steer() turns it to true or drops the
                // entry. Other kinds just wait in the queue.
                if (a.kind == PendingKind::steering && !suppress_events) {
                    pending_steering[a.id] = false;
                    out.request = request::Steer{a.id, a.message.text};
                }
                return out;
            } else if constexpr (std::is_same_v<A, PendingMessageRemoved>) {
                // Once sent, a steering message cannot be taken back. A queued one can go for as
                // long as the reducer finds it.
                if (a.kind == PendingKind::steering && pending_steering.count(a.id)) {
                    return ClientActionOutcome::reject("The agent has this message already");
                }
                if (auto refused = apply()) return ClientActionOutcome::reject(*refused);
                return accepted();
            } else if constexpr (std::is_same_v<A, QueuedMessagesReordered> ||
                                 std::is_same_v<A, DraftChanged> ||
                                 std::is_same_v<A, IsReadChanged>) {
                // These touch nothing outside the chat, so the reducer is the only check and no
                // request goes to the daemon.
                if (auto refused = apply()) return ClientActionOutcome::reject(*refused);
                return accepted();
            } else {
                return ClientActionOutcome::reject(std::string(kNotSupported));
            }
        },
        action);
}

// Checks a session action, folds it into the session and gives back its envelope. A client may
// change only the entry that carries its own client_id; of these actions, only a settings change
// also yields a request for the daemon.
ClientActionOutcome SessionProjection::validate_session_action(const StateAction& action,
                                                               std::string_view client_id) {
    using namespace ahp::action;
    std::optional<SessionActionRequest> request;
    if (const auto* set = std::get_if<ActiveClientSet>(&action)) {
        if (set->activeClient.clientId != client_id) {
            return ClientActionOutcome::reject("A client may only set its own entry");
        }
    } else if (const auto* removed = std::get_if<ActiveClientRemoved>(&action)) {
        if (removed->clientId != client_id) {
            return ClientActionOutcome::reject("A client may only remove its own entry");
        }
    } else if (const auto* config = std::get_if<ConfigChanged>(&action)) {
        // A missing replace flag counts as false, which means a partial change.
        if (config->replace.value_or(false)) {
            return ClientActionOutcome::reject("Replacing all settings is not supported");
        }
        // A config that is no object is the reducer's to refuse.
        if (const json::Object* proposal = config->config.if_object()) {
            // An error here refuses the whole action before the session is touched.
            auto change = apply_config_change(*proposal, meta.thinking_levels);
            if (!change) return ClientActionOutcome::reject(change.error());
            request = request::Settings{*change};
        }
    } else {
        return ClientActionOutcome::reject(std::string(kNotSupported));
    }
    // The settings request was prepared above but is attached only after this succeeds, so a
    // change the reducer refuses never reaches the daemon.
    auto reduced = reduce_session(session, action);
    if (!reduced.ok()) {
        return ClientActionOutcome::reject(
            refusal_text(reduced.error(), "Action is not a session action",
                         "Action does not apply to the session's state"));
    }
    ClientActionOutcome out;
    out.envelopes.push_back(ActionEnvelope{session_uri, action});
    out.request = std::move(request);
    return out;
}

// Every path gives a reason for refusal, since clients may dispatch nothing on these channels. A
// known terminal is looked for first, then a changeset; a channel that is neither is unknown.
std::string SessionProjection::validate_terminal_action(std::string_view channel,
                                                        const StateAction& action) const {
    if (terminals.count(std::string(channel))) {
        if (std::holds_alternative<action::TerminalInput>(action)) {
            return "kavrel runs shell commands without a terminal: they take no input";
        }
        return "The agent holds this terminal";
    }
    if (!changeset_snapshot(channel)) return "Unknown or unsupported channel";
    return "This changeset has no review or operations";
}

// Starts a turn from the waiting messages and returns its envelopes with the prompt to send; both
// are empty when nothing can start. Steering messages the agent has not been given go before
// queued ones: with a queued q1 followed by an unsent steering s1, s1 is chosen.
std::pair<Envelopes, std::optional<request::Prompt>> SessionProjection::start_turn_from_queue(
    std::uint64_t now_ms) {
    // The test for a missing queue has to come before the queue is dereferenced below.
    if (active_turn || suppress_events || chat.activeTurn || !chat.queuedMessages ||
        chat.queuedMessages->empty()) {
        return {};
    }
    const auto& queue = *chat.queuedMessages;
    auto entry = std::find_if(queue.begin(), queue.end(), [&](const PendingMessage& m) {
        // A steering message still in the map was already sent, so starting a turn with it would
        // give it to the agent twice.
        return m.kind == PendingKind::steering && !pending_steering.count(m.id);
    });
    if (entry == queue.end()) {
        entry = std::find_if(queue.begin(), queue.end(), [](const PendingMessage& m) {
            return m.kind != PendingKind::steering;
        });
    }
    if (entry == queue.end()) return {};
    // A copy, because emitting the turn names this entry as its source and may change the queue
    // the iterator points into.
    PendingMessage chosen = *entry;
    // A model the agent no longer offers does not stop the turn here, unlike a turn the client
    // starts itself: the message runs with the session's model.
    auto model = model_switch_for(meta, chosen.message);
    std::optional<std::string> target = model ? *model : std::nullopt;

    // The counter keeps ids apart when two turns start in the same millisecond. For session s1 at
    // 1000 with the counter at 3 the id is "s1-q1000-3".
    ++queued_turn_counter;
    std::string turn_id =
        session_id + "-q" + std::to_string(now_ms) + "-" + std::to_string(queued_turn_counter);
    json::Value message = json::to_value(chosen.message);
    // Without a switch the message loses its model field, so the turn does not show a model that
    // was requested but could not be used.
    if (!target) message.as_object().erase("model");
    Envelopes out = emit_chat_action_at(object_of({{"type", "chat/turnStarted"},
                                                   {"turnId", turn_id},
                                                   {"startedAt", iso_time_from_ms(now_ms)},
                                                   {"message", std::move(message)},
                                                   {"queuedMessageId", chosen.id}}),
                                        now_ms);
    // No envelopes means that the turn did not start, so active_turn stays unset and no prompt
    // goes out.
    if (out.empty()) return {};
    ActiveTurn turn;
    turn.turn_id = turn_id;
    turn.started_at_ms = now_ms;
    active_turn = std::move(turn);
    append(out, update_title_from_message(chosen.message.text));
    modified_at_ms = std::max(modified_at_ms, now_ms);
    append(out, sync_chat_summary());
    return {std::move(out), request::Prompt{chosen.message.text, target}};
}

// Takes the agent's answer to a steer request. An unknown id, or one already accepted, changes
// nothing, so a repeated answer does no harm.
Envelopes SessionProjection::settle_steer(const std::string& id, bool accepted,
                                          const std::optional<std::string>& reason) {
    auto it = pending_steering.find(id);
    if (it == pending_steering.end() || it->second) return {};
    if (accepted) {
        // The entry stays in the map after acceptance, which keeps the message from being edited,
        // removed or started as a turn of its own.
        it->second = true;
        return {};
    }
    // A refused message leaves the map and may then start a turn from the queue. When the reason
    // is "aborting" it is removed from the chat instead, so it does not outlive the stopped turn.
    pending_steering.erase(it);
    if (reason == "aborting") return remove_steering_message(id);
    return {};
}

// Ends the running turn with an error part; without a turn it does nothing.
Envelopes SessionProjection::fail_turn(const std::string& message, std::uint64_t now_ms) {
    if (!active_turn) return {};
    std::uint64_t started = active_turn->started_at_ms;
    Envelopes out = emit_chat_action_at(
        object_of({{"type", "chat/error"},
                   {"turnId", active_turn->turn_id},
                   {"duration", now_ms > started ? now_ms - started : 0},
                   {"part", object_of({{"kind", "error"},
                                       {"error", object_of({{"errorType", "engine_error"},
                                                            {"message", message}})}})}}),
        now_ms);
    // Cleared even when no envelope came out, so a failed turn cannot block the next one.
    active_turn.reset();
    if (!out.empty()) append(out, sync_chat_summary());
    return out;
}

// Answers the running turn from the host itself: one markdown part with the text, then the turn's
// completion. The part has to go first, while the turn is still open to take it.
Envelopes SessionProjection::host_reply(const std::string& text, std::uint64_t now_ms) {
    if (!active_turn) return {};
    std::uint64_t started = active_turn->started_at_ms;
    std::string turn_id = active_turn->turn_id;
    std::string part_id = next_part_id("md-");
    Envelopes out = emit_chat_action(object_of(
        {{"type", "chat/responsePart"},
         {"turnId", turn_id},
         {"part", object_of({{"kind", "markdown"}, {"id", part_id}, {"content", text}})}}));
    append(out,
           emit_chat_action_at(object_of({{"type", "chat/turnComplete"},
                                          {"turnId", turn_id},
                                          {"duration", now_ms > started ? now_ms - started : 0}}),
                               now_ms));
    active_turn.reset();
    if (!out.empty()) append(out, sync_chat_summary());
    return out;
}

// Builds the same action a client would dispatch and sends it through the same validation, so a
// record with another client's id is refused here too.
Result<Envelopes, std::string> SessionProjection::set_active_client(const json::Value& record,
                                                                    std::string_view client_id) {
    auto action = action_from_value(
        object_of({{"type", "session/activeClientSet"}, {"activeClient", record}}));
    if (!action) return fail("activeClient: " + action.error());
    ClientActionOutcome outcome = validate_session_action(*action, client_id);
    if (!outcome.accepted()) return fail(std::move(*outcome.rejected));
    // Only the envelopes are passed on; setting an active client never produces a request, so
    // nothing is lost.
    return std::move(outcome.envelopes);
}

Envelopes SessionProjection::remove_active_client(std::string_view client_id) {
    bool listed = std::any_of(session.activeClients.begin(), session.activeClients.end(),
                              [&](const ActiveClient& c) { return c.clientId == client_id; });
    // A client that was never listed, or is already gone, causes no envelope, so calling this
    // twice is harmless.
    if (!listed) return {};
    return emit_session_action(
        object_of({{"type", "session/activeClientRemoved"}, {"clientId", std::string(client_id)}}));
}

Envelopes SessionProjection::config_changed() {
    return sync_config();
}

}  // namespace kavrel::ahp
