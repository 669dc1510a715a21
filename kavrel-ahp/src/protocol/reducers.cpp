#include "protocol/reducers.h"

#include <algorithm>
#include <set>
#include <utility>

namespace kavrel::ahp {

namespace {

Reduced not_this_kind() {
    return fail(Refusal{Refusal::Kind::not_this_kind, {}});
}
Reduced not_applicable() {
    return fail(Refusal{Refusal::Kind::not_applicable, {}});
}
Reduced invalid(std::string message) {
    return fail(Refusal{Refusal::Kind::invalid, std::move(message)});
}

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void set_run_state(std::uint32_t& status, std::uint32_t run) {
    status = (status & ~status::run_mask) | run;
}

// ---------------------------------------------------------------------------------------------
// Chat

Turn* running_turn(ChatState& chat, const std::string& turn_id) {
    if (!chat.activeTurn || chat.activeTurn->id != turn_id) return nullptr;
    return &*chat.activeTurn;
}

ToolCallState* find_tool_call(Turn& turn, const std::string& id) {
    for (auto& call : turn.toolCalls) {
        if (call.toolCallId == id) return &call;
    }
    return nullptr;
}

// A turn waits for the user while one of its tool calls asks a question.
void refresh_turn_status(ChatState& chat) {
    bool asking = std::any_of(
        chat.activeTurn->toolCalls.begin(), chat.activeTurn->toolCalls.end(),
        [](const ToolCallState& call) { return call.status == tool_status::pending_confirmation; });
    set_run_state(chat.status, asking ? status::input_needed : status::in_progress);
}

void end_turn(ChatState& chat, std::string_view state, std::optional<std::uint64_t> duration,
              std::uint32_t run) {
    Turn turn = std::move(*chat.activeTurn);
    chat.activeTurn.reset();
    turn.state = std::string(state);
    turn.duration = duration;
    chat.turns.push_back(std::move(turn));
    set_run_state(chat.status, run);
}

std::vector<PendingMessage>::iterator find_pending(std::vector<PendingMessage>& list,
                                                   const std::string& id) {
    return std::find_if(list.begin(), list.end(),
                        [&](const PendingMessage& m) { return m.id == id; });
}

Reduced extend_part(ChatState& chat, const std::string& turn_id, const std::string& part_id,
                    std::string_view kind, const std::string& content) {
    Turn* turn = running_turn(chat, turn_id);
    if (!turn) return not_applicable();
    for (auto& part : turn->responseParts) {
        if (part.id == part_id && part.kind == kind) {
            if (!part.content) part.content.emplace();
            *part.content += content;
            return {};
        }
    }
    return not_applicable();
}

}  // namespace

Reduced reduce_chat(ChatState& chat, const StateAction& action) {
    using namespace action;
    return std::visit(
        Overload{
            [&](const TurnStarted& a) -> Reduced {
                if (chat.activeTurn) return not_applicable();
                if (a.queuedMessageId) {
                    if (!chat.queuedMessages) return not_applicable();
                    auto it = find_pending(*chat.queuedMessages, *a.queuedMessageId);
                    if (it == chat.queuedMessages->end()) return not_applicable();
                    chat.queuedMessages->erase(it);
                    if (chat.queuedMessages->empty()) chat.queuedMessages.reset();
                }
                Turn turn;
                turn.id = a.turnId;
                turn.startedAt = a.startedAt.value_or(std::string());
                turn.message = a.message;
                turn.state = std::string(turn_state::in_progress);
                chat.activeTurn = std::move(turn);
                if (a.startedAt) chat.modifiedAt = *a.startedAt;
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
                if (!turn || find_tool_call(*turn, a.toolCallId)) return not_applicable();
                ToolCallState call;
                call.toolCallId = a.toolCallId;
                call.toolName = a.toolName;
                call.displayName = a.displayName;
                call.intention = a.intention;
                call.meta = a.meta;
                call.status = std::string(tool_status::streaming);
                turn->toolCalls.push_back(std::move(call));
                return {};
            },
            [&](const ToolCallReady& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                ToolCallState* call = turn ? find_tool_call(*turn, a.toolCallId) : nullptr;
                if (!call || call->status != tool_status::streaming) return not_applicable();
                call->invocationMessage = a.invocationMessage;
                call->toolInput = a.toolInput;
                if (a.confirmed) {
                    call->confirmed = a.confirmed;
                    call->status = std::string(tool_status::running);
                } else {
                    call->options = a.options.value_or(std::vector<ToolCallOption>{});
                    call->status = std::string(tool_status::pending_confirmation);
                }
                refresh_turn_status(chat);
                return {};
            },
            [&](const ToolCallConfirmed& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                ToolCallState* call = turn ? find_tool_call(*turn, a.toolCallId) : nullptr;
                if (!call || call->status != tool_status::pending_confirmation) {
                    return not_applicable();
                }
                call->approved = a.approved;
                call->confirmed = a.confirmed;
                call->reason = a.reason;
                call->selectedOptionId = a.selectedOptionId;
                call->status =
                    std::string(a.approved ? tool_status::running : tool_status::cancelled);
                refresh_turn_status(chat);
                return {};
            },
            [&](const ToolCallContentChanged& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                ToolCallState* call = turn ? find_tool_call(*turn, a.toolCallId) : nullptr;
                if (!call || call->status == tool_status::completed ||
                    call->status == tool_status::cancelled) {
                    return not_applicable();
                }
                call->content = a.content;
                return {};
            },
            [&](const ToolCallComplete& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                ToolCallState* call = turn ? find_tool_call(*turn, a.toolCallId) : nullptr;
                if (!call || call->status != tool_status::running) return not_applicable();
                call->status = std::string(tool_status::completed);
                call->result = a.result;
                return {};
            },
            [&](const UsageReported& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                if (!turn) return not_applicable();
                turn->usage = a.usage;
                return {};
            },
            [&](const TurnComplete& a) -> Reduced {
                if (!running_turn(chat, a.turnId)) return not_applicable();
                end_turn(chat, turn_state::complete, a.duration, status::idle);
                return {};
            },
            [&](const TurnCancelled& a) -> Reduced {
                if (!running_turn(chat, a.turnId)) return not_applicable();
                end_turn(chat, turn_state::cancelled, a.duration, status::idle);
                return {};
            },
            [&](const TurnError& a) -> Reduced {
                Turn* turn = running_turn(chat, a.turnId);
                if (!turn) return not_applicable();
                turn->responseParts.push_back(a.part);
                end_turn(chat, turn_state::error, a.duration, status::error);
                return {};
            },
            [&](const PendingMessageSet& a) -> Reduced {
                if (!chat.queuedMessages) chat.queuedMessages.emplace();
                PendingMessage message{a.id, a.kind, a.message};
                auto it = find_pending(*chat.queuedMessages, a.id);
                if (it != chat.queuedMessages->end()) {
                    *it = std::move(message);
                } else {
                    chat.queuedMessages->push_back(std::move(message));
                }
                return {};
            },
            [&](const PendingMessageRemoved& a) -> Reduced {
                if (!chat.queuedMessages) return not_applicable();
                auto it = find_pending(*chat.queuedMessages, a.id);
                if (it == chat.queuedMessages->end() || it->kind != a.kind) {
                    return not_applicable();
                }
                chat.queuedMessages->erase(it);
                if (chat.queuedMessages->empty()) chat.queuedMessages.reset();
                return {};
            },
            [&](const QueuedMessagesReordered& a) -> Reduced {
                std::vector<PendingMessage> current =
                    chat.queuedMessages.value_or(std::vector<PendingMessage>{});
                std::set<std::string> named(a.order.begin(), a.order.end());
                if (named.size() != a.order.size() || a.order.size() != current.size()) {
                    return invalid("order must name every queued message once");
                }
                std::vector<PendingMessage> reordered;
                for (const auto& id : a.order) {
                    auto it = find_pending(current, id);
                    if (it == current.end()) {
                        return invalid("order names no queued message " + id);
                    }
                    reordered.push_back(std::move(*it));
                }
                if (!reordered.empty()) chat.queuedMessages = std::move(reordered);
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

Reduced reduce_session(SessionState& session, const StateAction& action) {
    using namespace action;
    return std::visit(
        Overload{
            [&](const TitleChanged& a) -> Reduced {
                session.title = a.title;
                return {};
            },
            [&](const ChatUpdated& a) -> Reduced {
                auto it = std::find_if(session.chats.begin(), session.chats.end(),
                                       [&](const ChatSummary& c) { return c.resource == a.chat; });
                if (it == session.chats.end()) return not_applicable();
                if (a.changes.status) {
                    it->status = *a.changes.status;
                    // A session runs as its default chat does; its own flags stay.
                    if (a.chat == session.defaultChat) {
                        set_run_state(session.status, *a.changes.status & status::run_mask);
                    }
                }
                if (a.changes.modifiedAt) it->modifiedAt = *a.changes.modifiedAt;
                if (a.changes.title) it->title = *a.changes.title;
                return {};
            },
            [&](const ConfigChanged& a) -> Reduced {
                if (!a.config.is_object()) return invalid("config must be an object");
                if (!session.config) return not_applicable();
                json::Value& values = session.config->values;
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
    bool running = terminal.lifecycle.status == "running";
    return std::visit(
        Overload{
            [&](const TerminalData& a) -> Reduced {
                if (!running) return not_applicable();
                if (!terminal.content.empty() && terminal.content.back().type == "text" &&
                    terminal.content.back().text) {
                    *terminal.content.back().text += a.data;
                } else {
                    terminal.content.push_back(TerminalContent{"text", a.data, {}, {}});
                }
                return {};
            },
            [&](const TerminalExited& a) -> Reduced {
                if (!running) return not_applicable();
                terminal.lifecycle = TerminalLifecycle{"exited", a.exitCode};
                return {};
            },
            // Only a pseudo-terminal takes input.
            [&](const TerminalInput&) -> Reduced {
                return terminal.isPty ? Reduced{} : not_applicable();
            },
            [](const auto&) -> Reduced { return not_this_kind(); },
        },
        action);
}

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
