/*
 * Applies one action to one kind of protocol state in place, or returns a Refusal. Each public
 * reducer gives the action to std::visit with an Overload of lambdas: one for each action type it
 * knows and a generic one for the rest. In a chat, an action first finds the running turn and its
 * tool call, then builds the call's next state from call_base, and refresh_turn_status derives the
 * chat's run state from the calls. end_turn closes the running turn and moves it into the history.
 * Checks stand before changes, because a refusal has to leave the state as it was.
 */
#include "protocol/reducers.h"

#include <algorithm>
#include <utility>

namespace kavrel::ahp {

namespace {

// Returned by the generic lambda of every reducer, so a caller can tell an action meant for
// another kind of state from one that came at the wrong moment.
Reduced not_this_kind() {
    return fail(Refusal{Refusal::Kind::not_this_kind, {}});
}
// Stands for a wrong turn id, an unknown item and a call in the wrong state alike. The message
// stays empty, so the caller learns the kind of refusal and no more.
Reduced not_applicable() {
    return fail(Refusal{Refusal::Kind::not_applicable, {}});
}
Reduced invalid(std::string message) {
    return fail(Refusal{Refusal::Kind::invalid, std::move(message)});
}

// Joins lambdas into one callable for std::visit by inheriting the call operator of each. For an
// action type with its own lambda that exact overload beats the generic one, since a non-template
// is preferred when both match equally well. The generic lambda therefore catches just the types
// that have no lambda of their own.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Deduces the base types from the lambdas given in Overload{...}; closure types have no names that
// could be written out as template arguments.
template <class... F>
Overload(F...) -> Overload<F...>;

// Replaces the five run bits and keeps the flags above them. With status 33 (read 32, idle 1) and
// run 8 the result is 40: still read, now in progress. The run value is not masked here, so a
// caller that takes it from a full status must mask it first, as ChatUpdated does.
void set_run_state(std::uint32_t& status, std::uint32_t run) {
    status = (status & ~status::run_mask) | run;
}

// ---------------------------------------------------------------------------------------------
// Chat

Turn* running_turn(ChatState& chat, const std::string& turn_id) {
    // Null when no turn runs or another one does, so a late action for an ended turn is refused
    // and cannot touch its successor. The pointer leads into chat.activeTurn and is dead once
    // end_turn has moved the turn away.
    if (!chat.activeTurn || chat.activeTurn->id != turn_id) return nullptr;
    return &*chat.activeTurn;
}

// Finds a call by a linear search through the parts; the first match wins. The pointer leads into
// the responseParts vector, so it must not be used after a part is added, which may move the
// elements.
ToolCallState* find_tool_call(Turn& turn, const std::string& id) {
    for (auto& part : turn.responseParts) {
        if (part.kind == "toolCall" && part.toolCall && part.toolCall->toolCallId == id) {
            return &*part.toolCall;
        }
    }
    return nullptr;
}

// Null for a wrong turn and for an unknown call alike. The tool-call actions that follow
// ToolCallStart go through here, so they reach calls of the running turn and not those of finished
// turns.
ToolCallState* running_tool_call(ChatState& chat, const std::string& turn_id,
                                 const std::string& id) {
    Turn* turn = running_turn(chat, turn_id);
    return turn ? find_tool_call(*turn, id) : nullptr;
}

// A call waiting for its result to be confirmed is not finished: end_turn still cancels it.
bool is_finished(const ToolCallState& call) {
    return call.status == tool_status::completed || call.status == tool_status::cancelled;
}

// What every state of a call carries; each state adds its own members to it.
ToolCallState call_base(const ToolCallState& call, std::string_view status) {
    // Starts from an empty state, so whatever is not copied below is dropped: partial input, the
    // question and its options, the confirmation, content and result. A transition that needs one
    // of these in the next state has to copy it from the old call itself.
    ToolCallState next;
    next.toolCallId = call.toolCallId;
    next.toolName = call.toolName;
    next.displayName = call.displayName;
    next.intention = call.intention;
    next.contributor = call.contributor;
    next.meta = call.meta;
    next.status = std::string(status);
    next.invocationMessage = call.invocationMessage;
    next.toolInput = call.toolInput;
    return next;
}

// Looks the chosen id up in the options of the question being answered and returns a copy of the
// whole option. An absent id, a question without options and an unknown id all give nullopt, which
// does not make the answer fail.
std::optional<ToolCallOption> chosen_option(const ToolCallState& call,
                                            const std::optional<std::string>& id) {
    if (!id || !call.options) return std::nullopt;
    for (const auto& option : *call.options) {
        if (option.id == *id) return option;
    }
    return std::nullopt;
}

// A chat waits for the user while one of its running turn's tool calls asks a question.
void refresh_turn_status(ChatState& chat) {
    // Needs a running turn, as activeTurn is dereferenced unchecked. The callers have just found a
    // call through running_tool_call, which guarantees one.
    const auto& parts = chat.activeTurn->responseParts;
    // One asking call is enough: with one call running and another pending confirmation the chat
    // shows input_needed, and it returns to in_progress once no call asks any more.
    const bool asking = std::any_of(parts.begin(), parts.end(), [](const auto& part) {
        return part.toolCall && (part.toolCall->status == tool_status::pending_confirmation ||
                                 part.toolCall->status == tool_status::pending_result_confirmation);
    });
    set_run_state(chat.status, asking ? status::input_needed : status::in_progress);
}

// Needs a running turn; the three ending actions check that with running_turn first. The run
// argument is the state the chat is left in: idle after a complete or cancelled turn, error after
// a failed one.
void end_turn(ChatState& chat, std::string_view state, std::optional<std::int64_t> duration,
              std::uint32_t run, std::string_view now) {
    Turn turn = std::move(*chat.activeTurn);
    // Moving out of an optional leaves it engaged with an emptied turn, so it has to be reset;
    // otherwise the next TurnStarted would still see a running turn and be refused.
    chat.activeTurn.reset();
    // A call still open when its turn ends was skipped.
    for (auto& part : turn.responseParts) {
        // Completed and cancelled calls keep their result or reason. Calls that are streaming,
        // running or asking are closed here, so the history holds no open call from this turn.
        if (!part.toolCall || is_finished(*part.toolCall)) continue;
        ToolCallState cancelled = call_base(*part.toolCall, tool_status::cancelled);
        // A call that was still streaming may have no invocation message yet; it gets an empty
        // text so that a cancelled call carries this member in any case.
        if (!cancelled.invocationMessage) cancelled.invocationMessage = json::Value("");
        cancelled.reason = "skipped";
        part.toolCall = std::move(cancelled);
    }
    turn.state = std::string(state);
    // The action's duration is signed and the turn's is unsigned. Clamping comes before the cast,
    // as -5 would otherwise wrap to a huge number; here it becomes 0. Without a duration the
    // member stays absent.
    if (duration) turn.duration = static_cast<std::uint64_t>(std::max<std::int64_t>(*duration, 0));
    chat.turns.push_back(std::move(turn));
    set_run_state(chat.status, run);
    chat.modifiedAt = std::string(now);
}

// Returns end() when no entry has the id. Like any vector iterator, it is invalid after an
// insertion or erasure that affects its place.
std::vector<PendingMessage>::iterator find_pending(std::vector<PendingMessage>& list,
                                                   const std::string& id) {
    return std::find_if(list.begin(), list.end(),
                        [&](const PendingMessage& m) { return m.id == id; });
}

// Drops a pending message from the list, and from the steering slot when it is the one there.
bool drop_pending(ChatState& chat, const std::string& id, std::optional<PendingKind> kind) {
    bool dropped = false;
    if (chat.queuedMessages) {
        auto it = find_pending(*chat.queuedMessages, id);
        // An entry without kind is a queued one.
        if (it != chat.queuedMessages->end() &&
            (!kind || it->kind.value_or(PendingKind::queued) == *kind)) {
            chat.queuedMessages->erase(it);
            dropped = true;
        }
        // An emptied queue becomes an absent one. The two compare as different in ChatState's
        // operator==.
        if (chat.queuedMessages->empty()) chat.queuedMessages.reset();
    }
    // Checked apart from the list because PendingMessageSet puts a steering message in both
    // places. Without a kind either place may match; with kind queued the steering slot is left
    // alone.
    if (chat.steeringMessage && chat.steeringMessage->id == id &&
        (!kind || *kind == PendingKind::steering)) {
        chat.steeringMessage.reset();
        dropped = true;
    }
    return dropped;
}

// Appends streamed text to a part that ResponsePartAdded has already put into the running turn.
// Both id and kind must match, so a markdown delta cannot run into a reasoning part, and a part
// without an id matches nothing.
Reduced extend_part(ChatState& chat, const std::string& turn_id, const std::string& part_id,
                    std::string_view kind, const std::string& content) {
    Turn* turn = running_turn(chat, turn_id);
    if (!turn) return not_applicable();
    for (auto& part : turn->responseParts) {
        if (part.id == part_id && part.kind == kind) {
            // The first piece of text may meet a part without content; the string must exist
            // before it can be appended to.
            if (!part.content) part.content.emplace();
            *part.content += content;
            return {};
        }
    }
    return not_applicable();
}

}  // namespace

// Runs a chat through its turns: TurnStarted opens one, the part and tool-call actions fill it,
// and TurnComplete, TurnCancelled or TurnError closes it. Actions that name a turn are refused
// unless it is the running one. Pending messages, the draft and the read flag can change with or
// without a turn.
Reduced reduce_chat(ChatState& chat, const StateAction& action, std::string_view now) {
    using namespace action;
    // The directive above looks up namespace names only, so the parameter called action does not
    // hide the namespace of that name.
    return std::visit(
        Overload{
            [&](const TurnStarted& a) -> Reduced {
                // One turn at a time. This check stands before the queue is touched, so a refused
                // start does not lose the queued message it names.
                if (chat.activeTurn) return not_applicable();
                // A turn started from a waiting message takes it out of the queue and the steering
                // slot, whatever its kind. An id that is no longer waiting does not stop the turn.
                if (a.queuedMessageId) drop_pending(chat, *a.queuedMessageId, std::nullopt);
                Turn turn;
                turn.id = a.turnId;
                // A turn a client starts without a time starts now.
                turn.startedAt = a.startedAt ? *a.startedAt : std::string(now);
                turn.message = a.message;
                chat.activeTurn = std::move(turn);
                chat.modifiedAt = std::string(now);
                // A new turn makes the chat unread.
                chat.status &= ~status::read;
                set_run_state(chat.status, status::in_progress);
                return {};
            },
            [&](const ResponsePartAdded& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                if (!turn) return not_applicable();
                turn->responseParts.push_back(a.part);
                return {};
            },
            [&](const Delta& a) -> Reduced {
                return extend_part(chat, a.turnId, a.partId, "markdown", a.content);
            },
            [&](const Reasoning& a) -> Reduced {
                return extend_part(chat, a.turnId, a.partId, "reasoning", a.content);
            },
            [&](const ToolCallStart& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                // A second start for a known id is refused, since find_tool_call would reach just
                // the first of two calls with the same id.
                if (!turn || find_tool_call(*turn, a.toolCallId)) return not_applicable();
                ToolCallState call;
                call.toolCallId = a.toolCallId;
                call.toolName = a.toolName;
                call.displayName = a.displayName;
                call.intention = a.intention;
                call.contributor = a.contributor;
                call.meta = a.meta;
                call.status = std::string(tool_status::streaming);
                ResponsePart part;
                part.kind = "toolCall";
                part.toolCall = std::move(call);
                turn->responseParts.push_back(std::move(part));
                return {};
            },
            [&](const ToolCallReady& a) -> Reduced {
                ToolCallState* call = running_tool_call(chat, a.turnId, a.toolCallId);
                // Accepted while the call streams, runs or asks for confirmation. A finished call
                // cannot be reopened, and one whose result waits for the user cannot go back to
                // running.
                if (!call || is_finished(*call) ||
                    call->status == tool_status::pending_result_confirmation) {
                    return not_applicable();
                }
                // Ready again while running: the call asks a further question. Ready again
                // while asking: it refines the question.
                const bool refining = call->status == tool_status::pending_confirmation;
                // An action that already carries a confirmation sends the call straight to
                // running; otherwise the call asks the user.
                ToolCallState next = call_base(
                    *call, a.confirmed ? tool_status::running : tool_status::pending_confirmation);
                if (a.intention) next.intention = a.intention;
                // A call a client runs stays that client's, and a call never becomes a client's.
                auto is_client = [](const std::optional<json::Value>& c) {
                    return c && c->find_string("kind") && *c->find_string("kind") == "client";
                };
                // The contributor is replaced only when neither the old nor the new one is of kind
                // client. The old one is already in next through call_base, so skipping this keeps
                // it.
                if (a.contributor && !is_client(call->contributor) && !is_client(a.contributor)) {
                    next.contributor = a.contributor;
                }
                if (a.meta) next.meta = a.meta;
                next.invocationMessage = a.invocationMessage;
                if (a.toolInput) next.toolInput = a.toolInput;
                if (a.confirmed) {
                    next.confirmed = a.confirmed;
                } else {
                    // Takes the action's member when present. A missing one falls back to the
                    // earlier question only while refining; a new question asked by a running call
                    // starts without leftovers. The test is for presence, so an editable of false
                    // counts as given and replaces an earlier true.
                    auto given = [&](const auto& now, const auto& before) {
                        return now ? now : (refining ? before : std::nullopt);
                    };
                    next.confirmationTitle = given(a.confirmationTitle, call->confirmationTitle);
                    next.riskAssessment = given(a.riskAssessment, call->riskAssessment);
                    next.edits = given(a.edits, call->edits);
                    next.editable = given(a.editable, call->editable);
                    next.options = given(a.options, call->options);
                }
                *call = std::move(next);
                // Must follow the assignment, because the run state is computed from the stored
                // calls and not from next.
                refresh_turn_status(chat);
                return {};
            },
            [&](const ToolCallConfirmed& a) -> Reduced {
                ToolCallState* call = running_tool_call(chat, a.turnId, a.toolCallId);
                // Only an open question can be answered, so a second answer from another client is
                // refused once the first has moved the call on.
                if (!call || call->status != tool_status::pending_confirmation) {
                    return not_applicable();
                }
                ToolCallState next =
                    call_base(*call, a.approved ? tool_status::running : tool_status::cancelled);
                // Has to read the old call: call_base does not carry the options over, so next no
                // longer has them.
                next.selectedOption = chosen_option(*call, a.selectedOptionId);
                if (a.approved) {
                    // An approval that does not say how it was given counts as the user's own
                    // action.
                    next.confirmed = a.confirmed.value_or("user-action");
                    // An edit replaces an input given inline; a referenced input stays.
                    if (a.editedToolInput && next.toolInput && next.toolInput->is_string()) {
                        next.toolInput = json::Value(*a.editedToolInput);
                    }
                } else {
                    // A refusal without a reason is recorded as denied, which sets it apart from
                    // the skipped that end_turn writes.
                    next.reason = a.reason.value_or("denied");
                    next.reasonMessage = a.reasonMessage;
                    next.userSuggestion = a.userSuggestion;
                }
                *call = std::move(next);
                refresh_turn_status(chat);
                return {};
            },
            [&](const ToolCallContentChanged& a) -> Reduced {
                ToolCallState* call = running_tool_call(chat, a.turnId, a.toolCallId);
                if (!call || call->status != tool_status::running) return not_applicable();
                // Replaces the whole list and does not append, so each such action has to bring
                // all content shown so far.
                call->content = a.content;
                return {};
            },
            [&](const ToolCallComplete& a) -> Reduced {
                ToolCallState* call = running_tool_call(chat, a.turnId, a.toolCallId);
                if (!call || (call->status != tool_status::running &&
                              call->status != tool_status::pending_confirmation)) {
                    return not_applicable();
                }
                // Read before *call is overwritten below, as it decides what the confirmation
                // becomes.
                bool asked = call->status == tool_status::pending_confirmation;
                // When the tool wants its result approved, the call goes into a second waiting
                // state that already holds the result, and the chat waits for input again. A
                // missing flag means no such approval.
                ToolCallState next = call_base(*call, a.requiresResultConfirmation.value_or(false)
                                                          ? tool_status::pending_result_confirmation
                                                          : tool_status::completed);
                // A call completed without its question answered needed none.
                next.confirmed = asked ? std::optional<std::string>("not-needed") : call->confirmed;
                next.selectedOption = call->selectedOption;
                next.success = a.result.success;
                next.pastTenseMessage = a.result.pastTenseMessage;
                next.content = a.result.content;
                // Content shown while the call ran is kept when the result brings none. An empty
                // list in the result counts as content and replaces it.
                if (!next.content && call->content) next.content = call->content;
                next.structuredContent = a.result.structuredContent;
                next.resultMetadata = a.result.resultMetadata;
                next.error = a.result.error;
                *call = std::move(next);
                refresh_turn_status(chat);
                return {};
            },
            [&](const UsageReported& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                if (!turn) return not_applicable();
                // Replaces the earlier figures and does not add to them, so the last report of a
                // turn stands.
                turn->usage = a.usage;
                return {};
            },
            [&](const TurnComplete& a) -> Reduced {
                if (!running_turn(chat, a.turnId)) return not_applicable();
                end_turn(chat, turn_state::complete, a.duration, status::idle, now);
                return {};
            },
            [&](const TurnCancelled& a) -> Reduced {
                if (!running_turn(chat, a.turnId)) return not_applicable();
                end_turn(chat, turn_state::cancelled, a.duration, status::idle, now);
                return {};
            },
            [&](const TurnError& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                if (!turn) return not_applicable();
                // The error part goes in before end_turn, which moves the turn into the history
                // and leaves this pointer dangling.
                turn->responseParts.push_back(a.part);
                end_turn(chat, turn_state::error, a.duration, status::error, now);
                return {};
            },
            [&](const PendingMessageSet& a) -> Reduced {
                if (!chat.queuedMessages) chat.queuedMessages.emplace();
                PendingMessage message{a.id, a.kind, a.message};
                // A steering message is copied to the slot and also kept in the list, so the
                // message is moved only further down. The latest one set takes the slot.
                if (a.kind == PendingKind::steering) chat.steeringMessage = message;
                auto it = find_pending(*chat.queuedMessages, a.id);
                // A known id is overwritten where it stands, so editing a waiting message does not
                // cost it its place in the queue.
                if (it != chat.queuedMessages->end()) {
                    *it = std::move(message);
                } else {
                    chat.queuedMessages->push_back(std::move(message));
                }
                return {};
            },
            [&](const PendingMessageRemoved& a) -> Reduced {
                return drop_pending(chat, a.id, a.kind) ? Reduced{} : not_applicable();
            },
            [&](const QueuedMessagesReordered& a) -> Reduced {
                // The named messages first, in the given order; the others after them as they
                // stood. Unknown ids are passed over.
                if (!chat.queuedMessages) return {};
                std::vector<PendingMessage>& current = *chat.queuedMessages;
                std::vector<PendingMessage> reordered;
                // Marks the entries already placed, so an id named twice is not added twice. With
                // the queue a, b, c and the order c, x, a, the first loop places c and a, and the
                // second adds b: the result is c, a, b.
                std::vector<bool> taken(current.size(), false);
                for (const auto& id : a.order) {
                    for (std::size_t i = 0; i < current.size(); ++i) {
                        if (!taken[i] && current[i].id == id) {
                            taken[i] = true;
                            reordered.push_back(current[i]);
                            break;
                        }
                    }
                }
                for (std::size_t i = 0; i < current.size(); ++i) {
                    if (!taken[i]) reordered.push_back(std::move(current[i]));
                }
                current = std::move(reordered);
                return {};
            },
            [&](const DraftChanged& a) -> Reduced {
                chat.draft = a.draft;
                return {};
            },
            [&](const IsReadChanged& a) -> Reduced {
                chat.status =
                    a.isRead ? (chat.status | status::read) : (chat.status & ~status::read);
                return {};
            },
            [](const auto&) -> Reduced { return not_this_kind(); },
        },
        action);
}

// Edits the session itself and the entries it holds for chats and clients. Entries are found by
// chat resource or client id; ChatUpdated and ActiveClientRemoved are refused when theirs is
// unknown.
Reduced reduce_session(SessionState& session, const StateAction& action) {
    using namespace action;
    return std::visit(
        Overload{
            [&](const SessionReady&) -> Reduced {
                session.lifecycle = "ready";
                return {};
            },
            [&](const TitleChanged& a) -> Reduced {
                session.title = a.title;
                return {};
            },
            [&](const ChatUpdated& a) -> Reduced {
                auto it = std::find_if(session.chats.begin(), session.chats.end(),
                                       [&](const ChatSummary& c) { return c.resource == a.chat; });
                if (it == session.chats.end()) return not_applicable();
                // Each change is applied only when the action carries it, so an update of the
                // title alone leaves status and time as they were.
                if (a.changes.status) {
                    it->status = *a.changes.status;
                    // A session runs as its default chat does; its own flags stay.
                    if (a.chat == session.defaultChat) {
                        // The mask takes the run bits out of the chat's full status. A chat at 56
                        // (read 32, input_needed 24) gives 24, and a session at 65 (archived 64,
                        // idle 1) becomes 88, so the chat's read flag does not reach the session.
                        set_run_state(session.status, *a.changes.status & status::run_mask);
                    }
                }
                if (a.changes.activity) it->activity = *a.changes.activity;
                if (a.changes.modifiedAt) it->modifiedAt = *a.changes.modifiedAt;
                if (a.changes.title) it->title = *a.changes.title;
                return {};
            },
            [&](const ConfigChanged& a) -> Reduced {
                // Checked first, so a malformed config is reported as invalid even when the
                // session has no config at all.
                if (!a.config.is_object()) return invalid("config must be an object");
                if (!session.config) return not_applicable();
                json::Value& values = session.config->values;
                // Without replace the members are merged into the present values. Values that are
                // not an object cannot be merged into and are replaced as a whole.
                if (a.replace.value_or(false) || !values.is_object()) {
                    values = a.config;
                    return {};
                }
                for (const auto& member : a.config.as_object()) {
                    values.as_object().insert(member.key, member.value);
                }
                return {};
            },
            [&](const ActiveClientSet& a) -> Reduced {
                auto it = std::find_if(
                    session.activeClients.begin(), session.activeClients.end(),
                    [&](const ActiveClient& c) { return c.clientId == a.activeClient.clientId; });
                // A client that registers again replaces its entry, so it is not listed twice;
                // what it sent earlier is not merged in.
                if (it != session.activeClients.end()) {
                    *it = a.activeClient;
                } else {
                    session.activeClients.push_back(a.activeClient);
                }
                return {};
            },
            [&](const ActiveClientRemoved& a) -> Reduced {
                auto it =
                    std::find_if(session.activeClients.begin(), session.activeClients.end(),
                                 [&](const ActiveClient& c) { return c.clientId == a.clientId; });
                if (it == session.activeClients.end()) return not_applicable();
                session.activeClients.erase(it);
                return {};
            },
            [](const auto&) -> Reduced { return not_this_kind(); },
        },
        action);
}

// Both actions overwrite one member with the value they bring, so neither can be refused for the
// state the root is in.
Reduced reduce_root(RootState& root, const StateAction& action) {
    using namespace action;
    return std::visit(Overload{
                          [&](const ActiveSessionsChanged& a) -> Reduced {
                              root.activeSessions = a.activeSessions;
                              return {};
                          },
                          [&](const AgentsChanged& a) -> Reduced {
                              root.agents = a.agents;
                              return {};
                          },
                          [](const auto&) -> Reduced { return not_this_kind(); },
                      },
                      action);
}

Reduced reduce_terminal(TerminalState& terminal, const StateAction& action) {
    using namespace action;
    // Taken before the visit, for the actions that need a live process. A terminal without a
    // lifecycle counts as running.
    bool running = !terminal.lifecycle || terminal.lifecycle->status == "running";
    return std::visit(
        Overload{
            [&](const TerminalData& a) -> Reduced {
                if (!running) return not_applicable();
                // Output goes to the command that runs, else to unclassified text.
                TerminalContentPart* last =
                    terminal.content.empty() ? nullptr : &terminal.content.back();
                // Only the last part can grow, which keeps the output in the order it came. Text
                // after a finished command opens a new unclassified part, and later text is
                // appended to that one.
                if (last && last->type == "command" && !last->isComplete.value_or(false)) {
                    if (!last->output) last->output.emplace();
                    *last->output += a.data;
                } else if (last && last->type == "unclassified") {
                    if (!last->value) last->value.emplace();
                    *last->value += a.data;
                } else {
                    TerminalContentPart part;
                    part.type = "unclassified";
                    part.value = a.data;
                    terminal.content.push_back(std::move(part));
                }
                return {};
            },
            [&](const TerminalResized& a) -> Reduced {
                terminal.cols = a.cols;
                terminal.rows = a.rows;
                return {};
            },
            [&](const TerminalExited& a) -> Reduced {
                if (!running) return not_applicable();
                // As the protocol's reducer does, the exit leaves a running command part to its
                // own finish.
                terminal.lifecycle = TerminalLifecycle{"exited", a.exitCode};
                return {};
            },
            [&](const TerminalCommandFinished& a) -> Reduced {
                // Looks through all parts, since an open command need not be the last one, and
                // does not ask whether the terminal still runs: a finish that arrives after the
                // exit is accepted. A second finish for the same command finds no open part and is
                // refused.
                auto part = std::find_if(terminal.content.begin(), terminal.content.end(),
                                         [&](const TerminalContentPart& p) {
                                             return p.type == "command" &&
                                                    p.commandId == a.commandId &&
                                                    !p.isComplete.value_or(false);
                                         });
                if (part == terminal.content.end()) return not_applicable();
                part->isComplete = true;
                part->exitCode = a.exitCode;
                part->durationMs = a.durationMs;
                return {};
            },
            // Only a pseudo-terminal takes input.
            [&](const TerminalInput&) -> Reduced {
                // Input changes nothing in the state; the reducer only answers whether the
                // terminal accepts it. An absent isPty counts as no.
                return terminal.isPty.value_or(false) ? Reduced{} : not_applicable();
            },
            [](const auto&) -> Reduced { return not_this_kind(); },
        },
        action);
}

// Keeps the files of a changeset by id: FileSet adds or replaces an entry and FileRemoved takes
// one out. An entry replaced keeps its position, and a new one goes to the end.
Reduced reduce_changeset(ChangesetState& changeset, const StateAction& action) {
    using namespace action;
    auto find = [&](const std::string& id) {
        return std::find_if(changeset.files.begin(), changeset.files.end(),
                            [&](const ChangesetFile& f) { return f.id == id; });
    };
    return std::visit(Overload{
                          [&](const FileSet& a) -> Reduced {
                              auto it = find(a.file.id);
                              if (it != changeset.files.end()) {
                                  *it = a.file;
                              } else {
                                  changeset.files.push_back(a.file);
                              }
                              return {};
                          },
                          [&](const FileRemoved& a) -> Reduced {
                              auto it = find(a.fileId);
                              if (it == changeset.files.end()) return not_applicable();
                              changeset.files.erase(it);
                              return {};
                          },
                          [](const auto&) -> Reduced { return not_this_kind(); },
                      },
                      action);
}

}  // namespace kavrel::ahp
