/*
 * Declares one plain struct per action, each with a describe_json that ties JSON names to fields
 * by member pointer. StateAction gathers the structs in a variant, and one table gives the
 * alternatives their "type" tags by position. ActionEnvelope then puts an action on a channel with
 * a sequence number. Equality is defaulted, so a new field joins the comparison by itself, but its
 * describe_json has to list it as well. A new action needs a struct, a place in the variant and a
 * tag at that same place.
 */
#pragma once

// The state actions of the IDE protocol and the envelope that carries one on a channel.
//
// An action is internally tagged by "type" ("chat/turnStarted" ...); its members follow in the
// order declared here. `action_from_value` is the protocol's conversion: a JSON value becomes
// an action or fails with the reader's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "protocol/state.h"

namespace kavrel::ahp {

namespace action {

struct ActiveSessionsChanged {
    std::uint64_t activeSessions = 0;
    bool operator==(const ActiveSessionsChanged&) const = default;
};
// json::Of serves as a tag that selects the overload by type, so the parameter has no name and
// nothing is read from it. Being constexpr, the description can be built at compile time.
constexpr auto describe_json(json::Of<ActiveSessionsChanged>) {
    using R = ActiveSessionsChanged;
    return json::record<R>("ActiveSessionsChanged",
                           json::member("activeSessions", &R::activeSessions));
}

// The entries are full AgentInfo values with no mark for added or removed ones; an empty vector is
// a valid value.
struct AgentsChanged {
    std::vector<AgentInfo> agents;
    bool operator==(const AgentsChanged&) const = default;
};
constexpr auto describe_json(json::Of<AgentsChanged>) {
    using R = AgentsChanged;
    return json::record<R>("AgentsChanged", json::member("agents", &R::agents));
}

// Has no fields, so the tag says everything and two of these always compare equal.
struct SessionReady {
    bool operator==(const SessionReady&) const = default;
};
constexpr auto describe_json(json::Of<SessionReady>) {
    return json::record<SessionReady>("SessionReady");
}

struct TitleChanged {
    std::string title;
    bool operator==(const TitleChanged&) const = default;
};
constexpr auto describe_json(json::Of<TitleChanged>) {
    using R = TitleChanged;
    return json::record<R>("TitleChanged", json::member("title", &R::title));
}

// Not an action itself: it is the nested "changes" object of ChatUpdated. An empty optional is
// distinct from a 0 or an empty text that was set, so a partial update can tell the two apart.
struct ChatChanges {
    std::optional<std::uint32_t> status;
    std::optional<std::string> activity;
    std::optional<std::string> modifiedAt;
    std::optional<std::string> title;
    bool operator==(const ChatChanges&) const = default;
};
constexpr auto describe_json(json::Of<ChatChanges>) {
    using R = ChatChanges;
    return json::record<R>("ChatChanges",                               //
                           json::member("status", &R::status),          //
                           json::member("activity", &R::activity),      //
                           json::member("modifiedAt", &R::modifiedAt),  //
                           json::member("title", &R::title));
}

// The chat is named here, apart from the channel in the envelope, and the changes stay nested
// under their own key instead of being spread beside it.
struct ChatUpdated {
    std::string chat;
    ChatChanges changes;
    bool operator==(const ChatUpdated&) const = default;
};
constexpr auto describe_json(json::Of<ChatUpdated>) {
    using R = ChatUpdated;
    return json::record<R>("ChatUpdated",                   //
                           json::member("chat", &R::chat),  //
                           json::member("changes", &R::changes));
}

// replace has three states: unset, false and true. An unset one does not equal false under
// operator==, so code that compares actions sees a difference even where it treats both alike.
struct ConfigChanged {
    json::Value config;  // an object of setting values
    std::optional<bool> replace;
    bool operator==(const ConfigChanged&) const = default;
};
constexpr auto describe_json(json::Of<ConfigChanged>) {
    using R = ConfigChanged;
    return json::record<R>("ConfigChanged",                     //
                           json::member("config", &R::config),  //
                           json::member("replace", &R::replace));
}

// Carries the complete ActiveClient, while ActiveClientRemoved below names the client by its id
// alone.
struct ActiveClientSet {
    ActiveClient activeClient;
    bool operator==(const ActiveClientSet&) const = default;
};
constexpr auto describe_json(json::Of<ActiveClientSet>) {
    using R = ActiveClientSet;
    return json::record<R>("ActiveClientSet", json::member("activeClient", &R::activeClient));
}

struct ActiveClientRemoved {
    std::string clientId;
    bool operator==(const ActiveClientRemoved&) const = default;
};
constexpr auto describe_json(json::Of<ActiveClientRemoved>) {
    using R = ActiveClientRemoved;
    return json::record<R>("ActiveClientRemoved", json::member("clientId", &R::clientId));
}

// turnId comes back in the actions for response parts, tool calls, usage and the end of a turn, so
// a receiver can match them to the turn started here.
struct TurnStarted {
    std::string turnId;
    std::optional<std::string> startedAt;
    Message message;
    std::optional<std::string> queuedMessageId;
    bool operator==(const TurnStarted&) const = default;
};
constexpr auto describe_json(json::Of<TurnStarted>) {
    using R = TurnStarted;
    return json::record<R>("TurnStarted",                             //
                           json::member("turnId", &R::turnId),        //
                           json::member("startedAt", &R::startedAt),  //
                           json::member("message", &R::message),      //
                           json::member("queuedMessageId", &R::queuedMessageId));
}

struct ResponsePartAdded {
    std::string turnId;
    ResponsePart part;
    bool operator==(const ResponsePartAdded&) const = default;
};
constexpr auto describe_json(json::Of<ResponsePartAdded>) {
    using R = ResponsePartAdded;
    // The record is called "ResponsePart", not after the C++ type. The tag "chat/responsePart" is
    // set separately in the StateAction table, so renaming the struct changes neither text.
    return json::record<R>("ResponsePart",                      //
                           json::member("turnId", &R::turnId),  //
                           json::member("part", &R::part));
}

// "chat/delta" extends a markdown part, "chat/reasoning" a reasoning part.
struct Delta {
    std::string turnId;
    std::string partId;
    // A fragment, not the full text: it is added to what the part already holds, so order matters
    // and applying one twice would double it.
    std::string content;
    bool operator==(const Delta&) const = default;
};
constexpr auto describe_json(json::Of<Delta>) {
    using R = Delta;
    return json::record<R>("Delta",                             //
                           json::member("turnId", &R::turnId),  //
                           json::member("partId", &R::partId),  //
                           json::member("content", &R::content));
}

// Has Delta's three fields and two more. It is a type of its own because the variant's index picks
// the tag, and std::get by type compiles only when that type occurs once in the variant.
struct Reasoning {
    std::string turnId;
    std::string partId;
    std::string content;
    std::optional<std::string> startedAt;
    // Unsigned, so unlike the turn durations it cannot hold a negative number.
    std::optional<std::uint64_t> duration;
    bool operator==(const Reasoning&) const = default;
};
constexpr auto describe_json(json::Of<Reasoning>) {
    using R = Reasoning;
    return json::record<R>("Reasoning",                               //
                           json::member("turnId", &R::turnId),        //
                           json::member("partId", &R::partId),        //
                           json::member("content", &R::content),      //
                           json::member("startedAt", &R::startedAt),  //
                           json::member("duration", &R::duration));
}

// The five tool call actions share the pair of turnId and toolCallId. The fields and the entries
// of the description need not stand in the same order: here the description puts _meta before
// contributor, the struct after it.
struct ToolCallStart {
    std::string turnId;
    std::string toolCallId;
    std::string toolName;
    std::string displayName;
    std::optional<std::string> intention;
    // Kept as raw JSON, so the type says nothing about its shape and whoever uses it must test
    // that first.
    std::optional<json::Value> contributor;
    std::optional<json::Value> meta;  // "_meta"
    bool operator==(const ToolCallStart&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallStart>) {
    using R = ToolCallStart;
    return json::record<R>("ToolCallStart",                               //
                           json::member("turnId", &R::turnId),            //
                           json::member("toolCallId", &R::toolCallId),    //
                           json::member("toolName", &R::toolName),        //
                           json::member("displayName", &R::displayName),  //
                           json::member("intention", &R::intention),      //
                           json::member("_meta", &R::meta),               //
                           json::member("contributor", &R::contributor));
}

struct ToolCallReady {
    std::string turnId;
    std::string toolCallId;
    std::optional<json::Value> meta;  // "_meta"
    std::optional<json::Value> contributor;
    std::optional<std::string> intention;
    // Not optional, unlike the other raw JSON fields of this struct, so code that builds the
    // action should fill it in.
    json::Value invocationMessage;         // a text or {"markdown"}
    std::optional<json::Value> toolInput;  // a text or a ContentRef
    // Positional brace initialisation follows the order of the fields, not that of the
    // description. With several neighbours of one type here, a moved field could change which
    // value goes where and still compile.
    std::optional<json::Value> confirmationTitle;
    std::optional<json::Value> riskAssessment;
    std::optional<json::Value> edits;
    std::optional<bool> editable;
    std::optional<std::string> confirmed;  // "not-needed" or "setting": no question
    // An unset list and an empty one are different values; test that it is set before reading its
    // size.
    std::optional<std::vector<ToolCallOption>> options;
    bool operator==(const ToolCallReady&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallReady>) {
    using R = ToolCallReady;
    return json::record<R>("ToolCallReady",                                           //
                           json::member("turnId", &R::turnId),                        //
                           json::member("toolCallId", &R::toolCallId),                //
                           json::member("invocationMessage", &R::invocationMessage),  //
                           json::member("options", &R::options),                      //
                           json::member("confirmed", &R::confirmed),                  //
                           json::member("toolInput", &R::toolInput),                  //
                           json::member("intention", &R::intention),                  //
                           json::member("contributor", &R::contributor),              //
                           json::member("_meta", &R::meta),                           //
                           json::member("confirmationTitle", &R::confirmationTitle),  //
                           json::member("riskAssessment", &R::riskAssessment),        //
                           json::member("edits", &R::edits),                          //
                           json::member("editable", &R::editable));
}

// Approved with how it was confirmed, or denied with a reason.
struct ToolCallConfirmed {
    std::string turnId;
    std::string toolCallId;
    std::optional<json::Value> meta;  // "_meta"
    // Starts as false, so an object that nobody filled in reads as a denial and not as an
    // approval.
    bool approved = false;
    // The type does not tie this or reason to approved, so code that reads the action has to
    // branch on approved first.
    std::optional<std::string> confirmed;
    std::optional<std::string> editedToolInput;
    std::optional<std::string> reason;
    std::optional<Message> userSuggestion;
    std::optional<json::Value> reasonMessage;
    std::optional<std::string> selectedOptionId;
    bool operator==(const ToolCallConfirmed&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallConfirmed>) {
    using R = ToolCallConfirmed;
    return json::record<R>("ToolCallConfirmed",                                     //
                           json::member("turnId", &R::turnId),                      //
                           json::member("toolCallId", &R::toolCallId),              //
                           json::member("approved", &R::approved),                  //
                           json::member("confirmed", &R::confirmed),                //
                           json::member("reason", &R::reason),                      //
                           json::member("selectedOptionId", &R::selectedOptionId),  //
                           json::member("editedToolInput", &R::editedToolInput),    //
                           json::member("userSuggestion", &R::userSuggestion),      //
                           json::member("reasonMessage", &R::reasonMessage),        //
                           json::member("_meta", &R::meta));
}

// The entries are raw JSON and come without a position or offset, so nothing in the action says
// where in an earlier content one of them belongs.
struct ToolCallContentChanged {
    std::string turnId;
    std::string toolCallId;
    std::vector<json::Value> content;
    bool operator==(const ToolCallContentChanged&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallContentChanged>) {
    using R = ToolCallContentChanged;
    return json::record<R>("ToolCallContentChanged",                    //
                           json::member("turnId", &R::turnId),          //
                           json::member("toolCallId", &R::toolCallId),  //
                           json::member("content", &R::content));
}

struct ToolCallComplete {
    std::string turnId;
    std::string toolCallId;
    ToolCallResult result;
    std::optional<bool> requiresResultConfirmation;
    bool operator==(const ToolCallComplete&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallComplete>) {
    using R = ToolCallComplete;
    return json::record<R>(
        "ToolCallComplete",                          //
        json::member("turnId", &R::turnId),          //
        json::member("toolCallId", &R::toolCallId),  //
        json::member("result", &R::result),          //
        json::member("requiresResultConfirmation", &R::requiresResultConfirmation));
}

struct UsageReported {
    std::string turnId;
    Usage usage;
    bool operator==(const UsageReported&) const = default;
};
constexpr auto describe_json(json::Of<UsageReported>) {
    using R = UsageReported;
    // Named "Usage" in the description, which is also the C++ type of the nested field; the
    // action's own type is UsageReported.
    return json::record<R>("Usage",                             //
                           json::member("turnId", &R::turnId),  //
                           json::member("usage", &R::usage));
}

// Stands beside TurnCancelled and TurnError as a separate alternative, so code that reacts to the
// end of a turn has to handle all three.
struct TurnComplete {
    std::string turnId;
    // The type lets a negative number through, so treating it as 0 falls to the code that uses the
    // value.
    std::optional<std::int64_t> duration;  // a negative one counts as 0
    bool operator==(const TurnComplete&) const = default;
};
constexpr auto describe_json(json::Of<TurnComplete>) {
    using R = TurnComplete;
    return json::record<R>("TurnComplete",                      //
                           json::member("turnId", &R::turnId),  //
                           json::member("duration", &R::duration));
}

struct TurnCancelled {
    std::string turnId;
    std::optional<std::int64_t> duration;
    bool operator==(const TurnCancelled&) const = default;
};
constexpr auto describe_json(json::Of<TurnCancelled>) {
    using R = TurnCancelled;
    return json::record<R>("TurnCancelled",                     //
                           json::member("turnId", &R::turnId),  //
                           json::member("duration", &R::duration));
}

// The error travels as a ResponsePart, the same type ResponsePartAdded carries, so there is no
// separate field for an error code or text.
struct TurnError {
    std::string turnId;
    std::optional<std::int64_t> duration;
    ResponsePart part;
    bool operator==(const TurnError&) const = default;
};
constexpr auto describe_json(json::Of<TurnError>) {
    using R = TurnError;
    return json::record<R>("Error",                                 //
                           json::member("turnId", &R::turnId),      //
                           json::member("duration", &R::duration),  //
                           json::member("part", &R::part));
}

// kind and id together name the pending message; the default kind only gives a fresh object a
// defined value.
struct PendingMessageSet {
    PendingKind kind = PendingKind::queued;
    std::string id;
    Message message;
    bool operator==(const PendingMessageSet&) const = default;
};
constexpr auto describe_json(json::Of<PendingMessageSet>) {
    using R = PendingMessageSet;
    return json::record<R>("PendingMessageSet",             //
                           json::member("kind", &R::kind),  //
                           json::member("id", &R::id),      //
                           json::member("message", &R::message));
}

struct PendingMessageRemoved {
    PendingKind kind = PendingKind::queued;
    std::string id;
    bool operator==(const PendingMessageRemoved&) const = default;
};
constexpr auto describe_json(json::Of<PendingMessageRemoved>) {
    using R = PendingMessageRemoved;
    return json::record<R>("PendingMessageRemoved",         //
                           json::member("kind", &R::kind),  //
                           json::member("id", &R::id));
}

// Unlike the two actions above it has no kind, since it concerns queued messages alone. The type
// does not rule out missing or repeated ids, so a receiver has to cope with a list that differs
// from its own.
struct QueuedMessagesReordered {
    std::vector<std::string> order;  // the ids of the queued messages in their new order
    bool operator==(const QueuedMessagesReordered&) const = default;
};
constexpr auto describe_json(json::Of<QueuedMessagesReordered>) {
    using R = QueuedMessagesReordered;
    return json::record<R>("QueuedMessagesReordered", json::member("order", &R::order));
}

// Takes no id, unlike the pending messages. An unset draft is a value of its own, apart from a
// Message that is merely empty.
struct DraftChanged {
    std::optional<Message> draft;
    bool operator==(const DraftChanged&) const = default;
};
constexpr auto describe_json(json::Of<DraftChanged>) {
    using R = DraftChanged;
    return json::record<R>("DraftChanged", json::member("draft", &R::draft));
}

// Gives the new state outright instead of toggling it, so applying the same action twice ends in
// the same state.
struct IsReadChanged {
    bool isRead = false;
    bool operator==(const IsReadChanged&) const = default;
};
constexpr auto describe_json(json::Of<IsReadChanged>) {
    using R = IsReadChanged;
    return json::record<R>("IsReadChanged", json::member("isRead", &R::isRead));
}

struct TerminalData {
    std::string data;
    bool operator==(const TerminalData&) const = default;
};
constexpr auto describe_json(json::Of<TerminalData>) {
    using R = TerminalData;
    return json::record<R>("TerminalData", json::member("data", &R::data));
}

// Has the same shape as TerminalData but is a separate type, because only the position in the
// variant sets "terminal/input" apart from "terminal/data".
struct TerminalInput {
    std::string data;
    bool operator==(const TerminalInput&) const = default;
};
constexpr auto describe_json(json::Of<TerminalInput>) {
    using R = TerminalInput;
    return json::record<R>("TerminalInput", json::member("data", &R::data));
}

// Both fields have one type, so swapped arguments would compile; cols comes first.
struct TerminalResized {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    bool operator==(const TerminalResized&) const = default;
};
constexpr auto describe_json(json::Of<TerminalResized>) {
    using R = TerminalResized;
    return json::record<R>("TerminalResized",               //
                           json::member("cols", &R::cols),  //
                           json::member("rows", &R::rows));
}

struct TerminalExited {
    // Unset and 0 are different here: test that it has a value before taking the code for success.
    std::optional<std::int64_t> exitCode;
    bool operator==(const TerminalExited&) const = default;
};
constexpr auto describe_json(json::Of<TerminalExited>) {
    using R = TerminalExited;
    return json::record<R>("TerminalExited", json::member("exitCode", &R::exitCode));
}

// The end of the command a terminal's command part holds.
struct TerminalCommandFinished {
    // The terminal itself is not named here; the channel in the envelope does that, and this id
    // picks a command within it.
    std::string commandId;
    std::optional<std::int64_t> exitCode;
    std::optional<std::uint64_t> durationMs;
    bool operator==(const TerminalCommandFinished&) const = default;
};
constexpr auto describe_json(json::Of<TerminalCommandFinished>) {
    using R = TerminalCommandFinished;
    return json::record<R>("TerminalCommandFinished",                 //
                           json::member("commandId", &R::commandId),  //
                           json::member("exitCode", &R::exitCode),    //
                           json::member("durationMs", &R::durationMs));
}

// No field says whether the file is new or replaces an entry, so a receiver learns that only by
// comparing with what it holds.
struct FileSet {
    ChangesetFile file;
    bool operator==(const FileSet&) const = default;
};
constexpr auto describe_json(json::Of<FileSet>) {
    using R = FileSet;
    return json::record<R>("FileSet", json::member("file", &R::file));
}

struct FileRemoved {
    std::string fileId;
    bool operator==(const FileRemoved&) const = default;
};
constexpr auto describe_json(json::Of<FileRemoved>) {
    using R = FileRemoved;
    return json::record<R>("FileRemoved", json::member("fileId", &R::fileId));
}

}  // namespace action

// Every state action; the alternatives stand in tag order.
using StateAction = std::variant<
    action::ActiveSessionsChanged, action::AgentsChanged, action::SessionReady,
    action::TitleChanged, action::ChatUpdated, action::ConfigChanged, action::ActiveClientSet,
    action::ActiveClientRemoved, action::TurnStarted, action::ResponsePartAdded, action::Delta,
    action::Reasoning, action::ToolCallStart, action::ToolCallReady, action::ToolCallConfirmed,
    action::ToolCallContentChanged, action::ToolCallComplete, action::UsageReported,
    action::TurnComplete, action::TurnCancelled, action::TurnError, action::PendingMessageSet,
    action::PendingMessageRemoved, action::QueuedMessagesReordered, action::DraftChanged,
    action::IsReadChanged, action::TerminalData, action::TerminalInput, action::TerminalResized,
    action::TerminalExited, action::TerminalCommandFinished, action::FileSet, action::FileRemoved>;

namespace action {
// Stands in namespace action because StateAction is merely an alias of std::variant.
// Argument-dependent lookup on json::Of<StateAction> searches the namespaces of the variant's
// alternatives, which is action, and not the enclosing one where the alias is declared.
constexpr auto describe_json(json::Of<StateAction>) {
    // Tags match the alternatives of StateAction by position: index 10 is Delta and "chat/delta".
    // Adding, dropping or moving an entry on one side alone shifts the pairs after it. Between
    // types of one shape, such as TerminalData at 26 and TerminalInput at 27, a swap would compile
    // and exchange their meaning. action_type indexes this same list.
    return json::tagged<StateAction>(
        "StateAction", "type", "root/activeSessionsChanged", "root/agentsChanged", "session/ready",
        "session/titleChanged", "session/chatUpdated", "session/configChanged",
        "session/activeClientSet", "session/activeClientRemoved", "chat/turnStarted",
        "chat/responsePart", "chat/delta", "chat/reasoning", "chat/toolCallStart",
        "chat/toolCallReady", "chat/toolCallConfirmed", "chat/toolCallContentChanged",
        "chat/toolCallComplete", "chat/usage", "chat/turnComplete", "chat/turnCancelled",
        "chat/error", "chat/pendingMessageSet", "chat/pendingMessageRemoved",
        "chat/queuedMessagesReordered", "chat/draftChanged", "chat/isReadChanged", "terminal/data",
        "terminal/input", "terminal/resized", "terminal/exited", "terminal/commandFinished",
        "changeset/fileSet", "changeset/fileRemoved");
}
}  // namespace action

// The action's "type" text.
std::string_view action_type(const StateAction& action);

// The protocol's conversion of a JSON value into an action.
Result<StateAction, std::string> action_from_value(const json::Value& value);

// The action as its JSON object, "type" first.
json::Value action_to_value(const StateAction& action);

// The client that dispatched an action, and its own number for it: the protocol's is any
// number, of which the endpoint takes a signed 64-bit integer (negative ones included).
struct ActionOrigin {
    // Each client counts for itself, so two may use the same number; an action is identified by
    // clientId and clientSeq together.
    std::string clientId;
    std::int64_t clientSeq = 0;
    bool operator==(const ActionOrigin&) const = default;
};
constexpr auto describe_json(json::Of<ActionOrigin>) {
    using R = ActionOrigin;
    return json::record<R>("ActionOrigin",                          //
                           json::member("clientId", &R::clientId),  //
                           json::member("clientSeq", &R::clientSeq));
}

// One action on its channel. The endpoint stamps serverSeq; origin and rejectionReason are set
// only for a client's own action.
struct ActionEnvelope {
    // Some actions, such as TerminalData, do not say what they apply to, so the channel is needed
    // to place them.
    std::string channel;
    // A default-constructed envelope already holds the first alternative, ActiveSessionsChanged
    // with 0, which cannot be told from a real one.
    StateAction action;
    // The default 0 looks the same as a stamped 0, so the field alone does not show whether the
    // envelope was stamped.
    std::uint64_t serverSeq = 0;
    std::optional<ActionOrigin> origin;
    std::optional<std::string> rejectionReason;
    bool operator==(const ActionEnvelope&) const = default;
};
// The action is a nested object under "action", so its "type" and members cannot collide with the
// envelope's own keys.
constexpr auto describe_json(json::Of<ActionEnvelope>) {
    using R = ActionEnvelope;
    return json::record<R>("ActionEnvelope",                          //
                           json::member("channel", &R::channel),      //
                           json::member("action", &R::action),        //
                           json::member("serverSeq", &R::serverSeq),  //
                           json::member("origin", &R::origin),        //
                           json::member("rejectionReason", &R::rejectionReason));
}

using Envelopes = std::vector<ActionEnvelope>;

// Envelopes in the order they are to be broadcast: `more` after what `out` holds.
inline void append(Envelopes& out, Envelopes more) {
    // more is the function's own copy, so a caller can move a batch in or pass one it wants to
    // keep. Moving each envelope on spares copying its strings and JSON. push_back may reallocate,
    // so references into out from before the call must not be used after it.
    for (auto& e : more) out.push_back(std::move(e));
}

}  // namespace kavrel::ahp
