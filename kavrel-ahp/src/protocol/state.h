/*
 * Defines the plain value records that the reducers change in place, each with a describe_json
 * overload that ties its members to their wire names. Records nest: a chat holds turns, a turn
 * holds response parts, and a part may hold a tool call, so inner records stand before the outer
 * ones that need them complete. Optional members tell absent from empty, and the defaulted
 * comparisons keep that difference. The constants for run state, call status and turn state are
 * the values the reducers write into the status and state members.
 */
#pragma once

// The states of the IDE protocol (AHP): the root channel, a session, a chat with its turns,
// a terminal and a changeset, plus the session summary of listings. Members stand in their
// wire order; each record is described once and read and written by the JSON core.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace kavrel::ahp {

// Run state in the five lowest bits of a chat's or a session's status; the bits above them are
// flags that only the reducers change. Waiting for input is a kind of running (8 | 16).
namespace status {
// Where a new chat or session starts, and where end_turn leaves a chat after a complete or
// cancelled turn.
inline constexpr std::uint32_t idle = 1;
// Left behind by a turn that ended in an error. It lasts until the next TurnStarted replaces it
// with in_progress.
inline constexpr std::uint32_t error = 2;
// Set when a turn starts and again by refresh_turn_status once no tool call of the turn asks the
// user.
inline constexpr std::uint32_t in_progress = 8;
// Contains the in_progress bit, so status & in_progress is nonzero for both 8 and 24. To find a
// waiting chat, compare the masked value: (status & run_mask) == input_needed.
inline constexpr std::uint32_t input_needed = 24;
// 31, the bits 0 to 4. A new run state has to fit below 32, or it would collide with the read flag
// and survive set_run_state.
inline constexpr std::uint32_t run_mask = 0x1F;
// Bit 5, value 32. IsReadChanged sets or clears it and TurnStarted clears it; a change of run
// state carries it over.
inline constexpr std::uint32_t read = 1u << 5;
// Bit 6, value 64, outside run_mask: an archived chat that goes from in_progress to idle changes
// from 72 to 65 and stays archived.
inline constexpr std::uint32_t archived = 1u << 6;
}  // namespace status

// Who wrote a message.
struct Origin {
    std::string kind;
    bool operator==(const Origin&) const = default;
};
// Pairs each wire name with a member pointer. The unnamed Of<Origin> argument only selects the
// overload, and its template argument brings this namespace into argument-dependent lookup. A
// member added to a struct but not to its description takes part in operator== yet is not known to
// the JSON core; this holds for each record below.
constexpr auto describe_json(json::Of<Origin>) {
    return json::record<Origin>("Origin", json::member("kind", &Origin::kind));
}

// The model a message asks for, with the model's own settings.
struct ModelSelection {
    std::string id;
    // Kept as raw JSON because its shape depends on the model. An absent config and an empty
    // object compare as different.
    std::optional<json::Value> config;
    bool operator==(const ModelSelection&) const = default;
};
constexpr auto describe_json(json::Of<ModelSelection>) {
    using R = ModelSelection;
    return json::record<R>("ModelSelection",            //
                           json::member("id", &R::id),  //
                           json::member("config", &R::config));
}

// A message; what the host does not read (attachments, agent, _meta) is kept as sent.
struct Message {
    // The same record serves a turn's message, a waiting message, a chat's draft and the
    // suggestion a user gives when denying a tool call.
    std::string text;
    Origin origin;
    std::optional<json::Value> attachments;
    std::optional<ModelSelection> model;
    std::optional<json::Value> agent;
    std::optional<json::Value> meta;  // "_meta"
    bool operator==(const Message&) const = default;
};
constexpr auto describe_json(json::Of<Message>) {
    using R = Message;
    return json::record<R>("Message",                                     //
                           json::member("text", &R::text),                //
                           json::member("origin", &R::origin),            //
                           json::member("attachments", &R::attachments),  //
                           json::member("model", &R::model),              //
                           json::member("agent", &R::agent),              //
                           json::member("_meta", &R::meta));
}

// The details of a failure inside a response part. A turn that fails gets its part through
// TurnError, which adds it just before the turn is closed.
struct PartError {
    std::string errorType;
    std::string message;
    std::optional<std::string> stack;
    bool operator==(const PartError&) const = default;
};
constexpr auto describe_json(json::Of<PartError>) {
    using R = PartError;
    return json::record<R>("PartError",                               //
                           json::member("errorType", &R::errorType),  //
                           json::member("message", &R::message),      //
                           json::member("stack", &R::stack));
}

// One answer a tool call's question offers; kind is "approve" or "deny".
struct ToolCallOption {
    // What an answer names: chosen_option compares it with the action's selectedOptionId and takes
    // the first match, so ids should differ within one question.
    std::string id;
    std::string label;
    // The reducer does not read it when an answer comes in. Whether the call runs or is cancelled
    // depends on the action's approved flag, and the option is just recorded beside it.
    std::string kind;
    std::optional<std::uint64_t> group;
    bool operator==(const ToolCallOption&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallOption>) {
    using R = ToolCallOption;
    return json::record<R>("ToolCallOption",                  //
                           json::member("id", &R::id),        //
                           json::member("label", &R::label),  //
                           json::member("kind", &R::kind),    //
                           json::member("group", &R::group));
}

// What a finished tool reports. The ToolCallComplete reducer copies the members one by one into
// ToolCallState, so a member added here reaches the state only when it is added to that struct and
// to the reducer as well.
struct ToolCallResult {
    bool success = false;
    // Required here but optional in ToolCallState, where a call has no such message until it
    // completes.
    json::Value pastTenseMessage;                     // a text or {"markdown"}
    // Absent lets the call keep the content it showed while running; an empty list replaces that
    // content with nothing.
    std::optional<std::vector<json::Value>> content;  // text, terminal and fileEdit parts
    std::optional<json::Value> structuredContent;
    std::optional<json::Value> resultMetadata;
    std::optional<json::Value> error;
    bool operator==(const ToolCallResult&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallResult>) {
    using R = ToolCallResult;
    return json::record<R>("ToolCallResult",                                          //
                           json::member("success", &R::success),                      //
                           json::member("pastTenseMessage", &R::pastTenseMessage),    //
                           json::member("content", &R::content),                      //
                           json::member("structuredContent", &R::structuredContent),  //
                           json::member("resultMetadata", &R::resultMetadata),        //
                           json::member("error", &R::error));
}

// Tool-call states in a turn.
namespace tool_status {
// The first state, given by ToolCallStart. ToolCallReady leads out of it; an answer, a content
// change or a completion is refused while the call is still here.
inline constexpr std::string_view streaming = "streaming";
// The call has asked and waits for an answer. Approval leads to running and denial to cancelled; a
// further ToolCallReady refines the question, and a completion may arrive without any answer.
inline constexpr std::string_view pending_confirmation = "pending-confirmation";
// Reached by an approval or by a ToolCallReady that is already confirmed. It is the one state in
// which ToolCallContentChanged is accepted.
inline constexpr std::string_view running = "running";
// The tool is done but the user must still accept its result. The result's members are already
// filled in, and the chat shows input_needed while the call stays here.
inline constexpr std::string_view pending_result_confirmation = "pending-result-confirmation";
// A final state: is_finished keeps a later ToolCallReady and the end of the turn from changing the
// call.
inline constexpr std::string_view completed = "completed";
// The other final state, reached by a denied question or by the end of a turn that still had the
// call open. The reason member tells the two apart.
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace tool_status

// A tool call in one of its states; which members a state carries is the reducer's business
// (a completed call has the result's members, a cancelled one its reason).
struct ToolCallState {
    // The key of a call within its turn. ToolCallStart refuses an id the running turn already has;
    // calls of earlier turns are not compared.
    std::string toolCallId;
    std::string toolName;
    std::string displayName;
    // Carried from state to state by call_base; ToolCallReady replaces it only when it brings a
    // new one.
    std::optional<std::string> intention;
    // The reducer reads just its kind text. ToolCallReady can neither replace a contributor of
    // kind client nor turn another one into it.
    std::optional<json::Value> contributor;
    std::optional<json::Value> meta;  // "_meta"
    // Holds one of the tool_status texts. It is a plain string, so the compiler does not catch a
    // wrong one; write it from the constants.
    std::string status;
    // Not copied by call_base, so it is gone as soon as the call moves to its next state.
    std::optional<std::string> partialInput;
    std::optional<json::Value> invocationMessage;  // a text or {"markdown"}
    // An edit made with the approval replaces it only when it is a text. A reference to kept
    // content stays as it is, even when the action brings an edited input.
    std::optional<json::Value> toolInput;          // a text or a ContentRef
    // This and the members down to options form the question. They are set by an unconfirmed
    // ToolCallReady and disappear with the next state, because call_base does not carry them.
    std::optional<json::Value> confirmationTitle;
    std::optional<json::Value> riskAssessment;
    std::optional<json::Value> edits;
    // Has three cases: absent says nothing, while true and false are both given values. During a
    // refinement an absent value keeps the earlier one and false overrides it.
    std::optional<bool> editable;
    std::optional<std::vector<ToolCallOption>> options;
    // How the call came to run: the text ToolCallReady or the approval brought, user-action when
    // an approval names none, or not-needed when the call completed while its question was still
    // open.
    std::optional<std::string> confirmed;
    // A full copy of the option and not just its id, since the options list is dropped once the
    // question is answered and the id could no longer be looked up.
    std::optional<ToolCallOption> selectedOption;
    // Absent until the call completes, so a test has to tell absent from false: a running call has
    // not failed.
    std::optional<bool> success;
    std::optional<json::Value> pastTenseMessage;
    // Has two sources: ToolCallContentChanged while the call runs, and then the result, which
    // replaces it when it brings content of its own.
    std::optional<std::vector<json::Value>> content;
    std::optional<json::Value> structuredContent;
    std::optional<json::Value> resultMetadata;
    std::optional<json::Value> error;
    // Set on cancelled calls: skipped when the turn ended first, otherwise the reason of the
    // denial, with denied as the fallback.
    std::optional<std::string> reason;
    std::optional<json::Value> reasonMessage;
    // Copied from a denial together with reasonMessage; an approval leaves both absent.
    std::optional<Message> userSuggestion;
    bool operator==(const ToolCallState&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallState>) {
    using R = ToolCallState;
    return json::record<R>("ToolCallState",                                           //
                           json::member("toolCallId", &R::toolCallId),                //
                           json::member("toolName", &R::toolName),                    //
                           json::member("displayName", &R::displayName),              //
                           json::member("intention", &R::intention),                  //
                           json::member("contributor", &R::contributor),              //
                           json::member("_meta", &R::meta),                           //
                           json::member("status", &R::status),                        //
                           json::member("partialInput", &R::partialInput),            //
                           json::member("invocationMessage", &R::invocationMessage),  //
                           json::member("toolInput", &R::toolInput),                  //
                           json::member("confirmationTitle", &R::confirmationTitle),  //
                           json::member("riskAssessment", &R::riskAssessment),        //
                           json::member("edits", &R::edits),                          //
                           json::member("editable", &R::editable),                    //
                           json::member("options", &R::options),                      //
                           json::member("confirmed", &R::confirmed),                  //
                           json::member("selectedOption", &R::selectedOption),        //
                           json::member("success", &R::success),                      //
                           json::member("pastTenseMessage", &R::pastTenseMessage),    //
                           json::member("content", &R::content),                      //
                           json::member("structuredContent", &R::structuredContent),  //
                           json::member("resultMetadata", &R::resultMetadata),        //
                           json::member("error", &R::error),                          //
                           json::member("reason", &R::reason),                        //
                           json::member("reasonMessage", &R::reasonMessage),          //
                           json::member("userSuggestion", &R::userSuggestion));
}

// A part of a response by its "kind": markdown or reasoning text, a tool call, the error that
// ended a turn, or a part the host only passes on (a content reference, a notification, a
// question to the user).
struct ResponsePart {
    // Decides which other members count. find_tool_call wants the kind toolCall and a filled
    // toolCall member together, while refresh_turn_status and end_turn go by the member alone, so
    // the two should agree.
    std::optional<std::string> kind;
    // What streamed text is addressed to. The part ToolCallStart makes has no id and is found
    // through its toolCallId instead.
    std::optional<std::string> id;
    // Grows by appending as Delta and Reasoning actions arrive. It may be absent at first; the
    // reducer creates the string with the first piece.
    std::optional<std::string> content;
    std::optional<std::string> startedAt;
    std::optional<std::uint64_t> duration;
    // Held by value, so changing the call means changing it inside the turn's part. The reducers
    // replace it as a whole at each change of state.
    std::optional<ToolCallState> toolCall;
    std::optional<PartError> error;
    std::optional<bool> resumable;
    std::optional<std::string> uri;
    std::optional<std::uint64_t> sizeHint;
    std::optional<std::string> contentType;
    std::optional<std::string> nonce;
    // Raw JSON, as the reducers do not look into the request or its response.
    std::optional<json::Value> request;
    std::optional<json::Value> response;
    std::optional<json::Value> meta;  // "_meta"
    bool operator==(const ResponsePart&) const = default;
};
constexpr auto describe_json(json::Of<ResponsePart>) {
    using R = ResponsePart;
    return json::record<R>("ResponsePart",                                //
                           json::member("kind", &R::kind),                //
                           json::member("id", &R::id),                    //
                           json::member("content", &R::content),          //
                           json::member("startedAt", &R::startedAt),      //
                           json::member("duration", &R::duration),        //
                           json::member("toolCall", &R::toolCall),        //
                           json::member("error", &R::error),              //
                           json::member("resumable", &R::resumable),      //
                           json::member("uri", &R::uri),                  //
                           json::member("sizeHint", &R::sizeHint),        //
                           json::member("contentType", &R::contentType),  //
                           json::member("nonce", &R::nonce),              //
                           json::member("request", &R::request),          //
                           json::member("response", &R::response),        //
                           json::member("_meta", &R::meta));
}

// Token counts of one turn, stored as reported by the latest UsageReported; the reducer does not
// sum them.
struct Usage {
    std::uint64_t inputTokens = 0;
    std::uint64_t outputTokens = 0;
    // Absent means no figure was given, which is not the same as a reported 0; the two compare as
    // different.
    std::optional<std::uint64_t> cacheReadTokens;
    std::optional<std::string> model;
    bool operator==(const Usage&) const = default;
};
constexpr auto describe_json(json::Of<Usage>) {
    using R = Usage;
    return json::record<R>("Usage",                                                        //
                           json::member("inputTokens", &R::inputTokens, json::defaulted),  //
                           json::member("outputTokens", &R::outputTokens, json::defaulted),
                           json::member("cacheReadTokens", &R::cacheReadTokens),
                           json::member("model", &R::model));
}

// How a finished turn ended; the running turn has no state.
namespace turn_state {
// Goes with a chat that returns to idle, just as cancelled does. What tells those two endings
// apart afterwards is this text in the turn, not the chat's status.
inline constexpr std::string_view complete = "complete";
inline constexpr std::string_view cancelled = "cancelled";
// The one ending that also leaves the chat's run state at error.
inline constexpr std::string_view error = "error";
}  // namespace turn_state

// A turn; the chat's activeTurn is one without state or duration.
struct Turn {
    std::string id;
    // TurnStarted takes the time from the action, or else the now text given to reduce_chat, so a
    // turn opened by the reducer has one.
    std::optional<std::string> startedAt;
    // Taken from the ending action and not computed from startedAt. Negative input is stored as 0,
    // and an action without a duration leaves it absent.
    std::optional<std::uint64_t> duration;
    Message message;
    // In the order the parts were added, which is also the order in which ids are searched.
    std::vector<ResponsePart> responseParts;
    std::optional<Usage> usage;
    // Written by end_turn with one of the turn_state texts, just before the turn joins the chat's
    // history.
    std::optional<std::string> state;
    bool operator==(const Turn&) const = default;
};
constexpr auto describe_json(json::Of<Turn>) {
    using R = Turn;
    return json::record<R>("Turn",                                                             //
                           json::member("id", &R::id),                                         //
                           json::member("startedAt", &R::startedAt),                           //
                           json::member("duration", &R::duration),                             //
                           json::member("message", &R::message),                               //
                           json::member("responseParts", &R::responseParts, json::defaulted),  //
                           json::member("usage", &R::usage),                                   //
                           json::member("state", &R::state));
}

// Used behind an optional. drop_pending reads an absent kind on a list entry as queued, so
// removing by kind queued also finds entries that carry none.
enum class PendingKind { steering, queued };
constexpr auto describe_json(json::Of<PendingKind>) {
    // The names stand in the order of the enumerators, steering first; a reordering has to change
    // both places.
    return json::unit_enum<PendingKind>("steering", "queued");
}

// A message waiting in a chat: steering for the running turn, or queued for the next one (an
// entry without kind is a queued one).
struct PendingMessage {
    // The key of the queue: setting a message under a known id overwrites that entry in place.
    std::string id;
    std::optional<PendingKind> kind;
    Message message;
    bool operator==(const PendingMessage&) const = default;
};
constexpr auto describe_json(json::Of<PendingMessage>) {
    using R = PendingMessage;
    return json::record<R>("PendingMessage",                //
                           json::member("id", &R::id),      //
                           json::member("kind", &R::kind),  //
                           json::member("message", &R::message));
}

// Names a changeset without holding its files, which live in ChangesetState. Both chats and
// sessions can list such entries.
struct ChangesetDescription {
    std::string label;
    std::optional<std::string> description;
    std::string uriTemplate;
    std::string changeKind;
    bool operator==(const ChangesetDescription&) const = default;
};
constexpr auto describe_json(json::Of<ChangesetDescription>) {
    using R = ChangesetDescription;
    return json::record<R>("ChangesetDescription",                        //
                           json::member("label", &R::label),              //
                           json::member("description", &R::description),  //
                           json::member("uriTemplate", &R::uriTemplate),  //
                           json::member("changeKind", &R::changeKind));
}

// Where a chat came from: "user", or a fork or side chat of another chat's turn, or a tool call.
struct ChatOrigin {
    // The other members are optional because which of them apply depends on this kind: a user's
    // own chat, for instance, comes from no other chat or turn.
    std::string kind;
    std::optional<std::string> chat;
    std::optional<std::string> turnId;
    std::optional<std::string> toolCallId;
    std::optional<json::Value> selection;
    bool operator==(const ChatOrigin&) const = default;
};
constexpr auto describe_json(json::Of<ChatOrigin>) {
    using R = ChatOrigin;
    return json::record<R>("ChatOrigin",                                //
                           json::member("kind", &R::kind),              //
                           json::member("chat", &R::chat),              //
                           json::member("turnId", &R::turnId),          //
                           json::member("toolCallId", &R::toolCallId),  //
                           json::member("selection", &R::selection));
}

// The whole of one chat, changed by reduce_chat. The running turn lives apart from the finished
// ones, so most actions touch activeTurn alone and history only grows when a turn ends.
struct ChatState {
    std::string resource;
    std::string title;
    // The initializer reaches the namespace although the member has the same name, because a name
    // before :: is looked up among namespaces and types only.
    std::uint32_t status = status::idle;
    std::optional<std::string> activity;
    // The reducer stamps it when a turn starts and when it ends. Streamed text and tool calls in
    // between do not move it.
    std::string modifiedAt;
    std::optional<ChatOrigin> origin;
    std::optional<std::string> provider;
    std::optional<std::vector<std::string>> workingDirectories;
    std::optional<std::vector<ChangesetDescription>> changesets;
    // Appended to by end_turn, so turns stand in the order in which they ended, the latest last.
    std::vector<Turn> turns;
    // At most one turn runs; a TurnStarted is refused while this is filled. Many helpers in the
    // reducers dereference it and rely on an earlier check.
    std::optional<Turn> activeTurn;
    // A copy and not a reference into the list. The same message can stand in both places, so
    // removing it has to clear both, as drop_pending does.
    std::optional<PendingMessage> steeringMessage;  // the latest steering entry of queuedMessages
    // Holds steering entries as well as queued ones. It is created by the first PendingMessageSet
    // and becomes absent again when drop_pending takes out the last entry.
    std::optional<std::vector<PendingMessage>> queuedMessages;
    // Overwritten by each DraftChanged with what the action brings, whether or not a turn runs.
    std::optional<Message> draft;
    bool operator==(const ChatState&) const = default;
};
constexpr auto describe_json(json::Of<ChatState>) {
    using R = ChatState;
    return json::record<R>("ChatState",                                                 //
                           json::member("resource", &R::resource),                      //
                           json::member("title", &R::title),                            //
                           json::member("status", &R::status),                          //
                           json::member("activity", &R::activity),                      //
                           json::member("modifiedAt", &R::modifiedAt),                  //
                           json::member("origin", &R::origin),                          //
                           json::member("provider", &R::provider),                      //
                           json::member("workingDirectories", &R::workingDirectories),  //
                           json::member("changesets", &R::changesets),                  //
                           json::member("turns", &R::turns, json::defaulted),           //
                           json::member("activeTurn", &R::activeTurn),                  //
                           json::member("steeringMessage", &R::steeringMessage),        //
                           json::member("queuedMessages", &R::queuedMessages),          //
                           json::member("draft", &R::draft));
}

// A session's entry for one of its chats.
struct ChatSummary {
    // The key by which ChatUpdated finds the entry, and what a session's defaultChat is compared
    // with.
    std::string resource;
    std::string title;
    // A full status with flags. When it changes for the default chat, only its run bits are passed
    // on to the session.
    std::uint32_t status = status::idle;
    std::optional<std::string> activity;
    std::string modifiedAt;
    std::optional<ChatOrigin> origin;
    std::optional<std::string> provider;
    std::optional<std::vector<std::string>> workingDirectories;
    bool operator==(const ChatSummary&) const = default;
};
constexpr auto describe_json(json::Of<ChatSummary>) {
    using R = ChatSummary;
    return json::record<R>("ChatSummary",                               //
                           json::member("resource", &R::resource),      //
                           json::member("title", &R::title),            //
                           json::member("status", &R::status),          //
                           json::member("activity", &R::activity),      //
                           json::member("modifiedAt", &R::modifiedAt),  //
                           json::member("origin", &R::origin),          //
                           json::member("provider", &R::provider),      //
                           json::member("workingDirectories", &R::workingDirectories));
}

// A client that works in a session; what it carries besides its id is passed on unread.
struct ActiveClient {
    // The key of the client list: ActiveClientSet replaces the entry with this id or adds one, and
    // ActiveClientRemoved erases it.
    std::string clientId;
    std::optional<std::string> displayName;
    std::optional<json::Value> tools;
    std::optional<json::Value> customizations;
    bool operator==(const ActiveClient&) const = default;
};
constexpr auto describe_json(json::Of<ActiveClient>) {
    using R = ActiveClient;
    return json::record<R>("ActiveClient",                                //
                           json::member("clientId", &R::clientId),        //
                           json::member("displayName", &R::displayName),  //
                           json::member("tools", &R::tools),              //
                           json::member("customizations", &R::customizations));
}

// The settings a client may show (schema, a JSON schema object) and their values (an object).
struct SessionConfig {
    // The reducer leaves the schema alone and does not check values against it.
    json::Value schema;
    // ConfigChanged merges members into this object, or replaces it when asked to or when it is
    // not an object yet.
    json::Value values;
    bool operator==(const SessionConfig&) const = default;
};
constexpr auto describe_json(json::Of<SessionConfig>) {
    using R = SessionConfig;
    return json::record<R>("SessionConfig",                     //
                           json::member("schema", &R::schema),  //
                           json::member("values", &R::values));
}

// Changed by reduce_session. It holds summaries of its chats and not their turns, so chat activity
// reaches it only through ChatUpdated actions.
struct SessionState {
    std::string provider;
    std::string title;
    // The run bits follow the default chat; updates of other chats leave them alone. The flags
    // belong to the session itself.
    std::uint32_t status = status::idle;
    std::optional<std::string> activity;
    std::optional<std::vector<std::string>> workingDirectories;
    // SessionReady writes ready here, whatever stood before, so receiving that action twice does
    // no harm.
    std::string lifecycle;
    std::vector<ActiveClient> activeClients;
    // ChatUpdated changes entries already present and refuses an unknown chat; it does not add
    // one.
    std::vector<ChatSummary> chats;
    // While this is absent no chat matches it, so no chat's run state reaches the session.
    std::optional<std::string> defaultChat;
    // Must be present before a ConfigChanged can apply; the reducer refuses the action and does
    // not create a config, as it would have no schema for it.
    std::optional<SessionConfig> config;
    std::optional<std::vector<ChangesetDescription>> changesets;
    bool operator==(const SessionState&) const = default;
};
constexpr auto describe_json(json::Of<SessionState>) {
    using R = SessionState;
    return json::record<R>("SessionState",                                                     //
                           json::member("provider", &R::provider),                             //
                           json::member("title", &R::title),                                   //
                           json::member("status", &R::status),                                 //
                           json::member("activity", &R::activity),                             //
                           json::member("workingDirectories", &R::workingDirectories),         //
                           json::member("lifecycle", &R::lifecycle),                           //
                           json::member("activeClients", &R::activeClients, json::defaulted),  //
                           json::member("chats", &R::chats, json::defaulted),                  //
                           json::member("defaultChat", &R::defaultChat),                       //
                           json::member("config", &R::config),                                 //
                           json::member("changesets", &R::changesets));
}

// The chat entry of a session summary.
struct SummaryChat {
    std::string resource;
    std::string title;
    std::uint32_t status = status::idle;
    bool operator==(const SummaryChat&) const = default;
};
// Status is marked defaulted here, unlike in ChatSummary, where the same member is described
// without that mark.
constexpr auto describe_json(json::Of<SummaryChat>) {
    using R = SummaryChat;
    return json::record<R>("SummaryChat",                           //
                           json::member("resource", &R::resource),  //
                           json::member("title", &R::title),        //
                           json::member("status", &R::status, json::defaulted));
}

// The file count is a plain number, while the line counts may be missing, which is kept apart from
// a count of 0.
struct ChangeCounts {
    std::uint64_t files = 0;
    std::optional<std::uint64_t> additions;
    std::optional<std::uint64_t> deletions;
    bool operator==(const ChangeCounts&) const = default;
};
constexpr auto describe_json(json::Of<ChangeCounts>) {
    using R = ChangeCounts;
    return json::record<R>("ChangeCounts",                            //
                           json::member("files", &R::files),          //
                           json::member("additions", &R::additions),  //
                           json::member("deletions", &R::deletions));
}

// Stands for a session in a listing. It repeats some of SessionState and adds the session's
// resource and its times, so it can be shown without loading the session's chats or config.
struct SessionSummary {
    std::string provider;
    std::string title;
    std::uint32_t status = status::idle;
    std::optional<std::vector<std::string>> workingDirectories;
    std::string resource;
    std::string createdAt;
    std::string modifiedAt;
    std::vector<SummaryChat> chats;
    // A plain string, whereas SessionState has an optional; code that fills a summary from a
    // session must handle the absent case.
    std::string defaultChat;
    std::optional<ChangeCounts> changes;
    bool operator==(const SessionSummary&) const = default;
};
// The changes member is the one in these descriptions marked null_when_absent; the other optional
// members carry no such mark.
constexpr auto describe_json(json::Of<SessionSummary>) {
    using R = SessionSummary;
    return json::record<R>("SessionSummary",                                            //
                           json::member("provider", &R::provider),                      //
                           json::member("title", &R::title),                            //
                           json::member("status", &R::status),                          //
                           json::member("workingDirectories", &R::workingDirectories),  //
                           json::member("resource", &R::resource),                      //
                           json::member("createdAt", &R::createdAt),                    //
                           json::member("modifiedAt", &R::modifiedAt),                  //
                           json::member("chats", &R::chats),                            //
                           json::member("defaultChat", &R::defaultChat),                //
                           json::member("changes", &R::changes, json::null_when_absent));
}

struct AgentModel {
    std::string id;
    std::string provider;
    std::string name;
    bool operator==(const AgentModel&) const = default;
};
constexpr auto describe_json(json::Of<AgentModel>) {
    using R = AgentModel;
    return json::record<R>("AgentModel",                            //
                           json::member("id", &R::id),              //
                           json::member("provider", &R::provider),  //
                           json::member("name", &R::name));
}

// One agent as the root channel lists it, with its models nested inside, so AgentsChanged can
// replace the list as a whole.
struct AgentInfo {
    std::string provider;
    std::string displayName;
    std::string description;
    std::vector<AgentModel> models;
    bool operator==(const AgentInfo&) const = default;
};
constexpr auto describe_json(json::Of<AgentInfo>) {
    using R = AgentInfo;
    return json::record<R>("AgentInfo",                                   //
                           json::member("provider", &R::provider),        //
                           json::member("displayName", &R::displayName),  //
                           json::member("description", &R::description),  //
                           json::member("models", &R::models));
}

// Two of its members have actions in reduce_root: activeSessions and agents. Both are replaced and
// not merged, so an action must bring the full value.
struct RootState {
    std::vector<AgentInfo> agents;
    std::optional<std::uint64_t> activeSessions;
    // Kept as raw JSON; reduce_root has no action that changes it.
    std::optional<std::vector<json::Value>> terminals;
    bool operator==(const RootState&) const = default;
};
constexpr auto describe_json(json::Of<RootState>) {
    using R = RootState;
    return json::record<R>("RootState",                                         //
                           json::member("agents", &R::agents),                  //
                           json::member("activeSessions", &R::activeSessions),  //
                           json::member("terminals", &R::terminals));
}

// One piece of a terminal's output: "unclassified" text in value, or a "command" part with
// its command line and output.
struct TerminalContentPart {
    // Decides where text goes: TerminalData appends to output for a command and to value for
    // unclassified text.
    std::string type;
    std::optional<std::string> value;
    // What TerminalCommandFinished looks for, together with the type and the missing completion.
    std::optional<std::string> commandId;
    std::optional<std::string> commandLine;
    std::optional<std::string> output;
    std::optional<std::uint64_t> timestamp;
    // Absent counts as not complete. While the last part is such an open command, new terminal
    // output is added to it.
    std::optional<bool> isComplete;
    // Signed, unlike the duration, since a platform may report negative exit codes. It is filled
    // in when the command finishes.
    std::optional<std::int64_t> exitCode;
    std::optional<std::uint64_t> durationMs;
    bool operator==(const TerminalContentPart&) const = default;
};
constexpr auto describe_json(json::Of<TerminalContentPart>) {
    using R = TerminalContentPart;
    return json::record<R>("TerminalContentPart",                     //
                           json::member("type", &R::type),            //
                           json::member("value", &R::value),          //
                           json::member("commandId", &R::commandId),  //
                           json::member("commandLine", &R::commandLine),
                           json::member("output", &R::output),          //
                           json::member("timestamp", &R::timestamp),    //
                           json::member("isComplete", &R::isComplete),  //
                           json::member("exitCode", &R::exitCode),      //
                           json::member("durationMs", &R::durationMs));
}

// Absent in a terminal means that it still runs. After TerminalExited has written exited, further
// output and a second exit are refused.
struct TerminalLifecycle {
    std::string status;  // "running" or "exited"
    // The exit code of the terminal's own process, separate from the one each command part
    // carries.
    std::optional<std::int64_t> exitCode;
    bool operator==(const TerminalLifecycle&) const = default;
};
constexpr auto describe_json(json::Of<TerminalLifecycle>) {
    using R = TerminalLifecycle;
    return json::record<R>("TerminalLifecycle",                 //
                           json::member("status", &R::status),  //
                           json::member("exitCode", &R::exitCode));
}

// Who holds a terminal: a client ("client", clientId) or a session's chat, maybe one tool call
// of it ("session").
struct TerminalClaim {
    // Tells which of the optional members apply: clientId for a client, and the session with its
    // chat, turn and tool call for the other kind.
    std::string kind;
    std::optional<std::string> clientId;
    std::optional<std::string> session;
    std::optional<std::string> chat;
    std::optional<std::string> turnId;
    std::optional<std::string> toolCallId;
    bool operator==(const TerminalClaim&) const = default;
};
constexpr auto describe_json(json::Of<TerminalClaim>) {
    using R = TerminalClaim;
    return json::record<R>("TerminalClaim",                         //
                           json::member("kind", &R::kind),          //
                           json::member("clientId", &R::clientId),  //
                           json::member("session", &R::session),    //
                           json::member("chat", &R::chat),          //
                           json::member("turnId", &R::turnId),      //
                           json::member("toolCallId", &R::toolCallId));
}

// Changed by reduce_terminal. Output needs a terminal that still runs, while a resize is accepted
// at any time and a command may still be marked finished after the exit.
struct TerminalState {
    std::string title;
    std::optional<std::string> cwd;
    // Set together with rows by TerminalResized; both are absent for a terminal whose size was not
    // given.
    std::optional<std::uint32_t> cols;
    std::optional<std::uint32_t> rows;
    // Pieces in the order they came. Output can extend the last one only, so their sequence shows
    // what was printed between commands.
    std::vector<TerminalContentPart> content;
    std::optional<TerminalLifecycle> lifecycle;
    std::optional<TerminalClaim> claim;
    std::optional<bool> supportsCommandDetection;
    // Absent is treated as false: input is then refused, since only a pseudo-terminal takes it.
    std::optional<bool> isPty;
    bool operator==(const TerminalState&) const = default;
};
constexpr auto describe_json(json::Of<TerminalState>) {
    using R = TerminalState;
    return json::record<R>("TerminalState",                                        //
                           json::member("title", &R::title),                       //
                           json::member("cwd", &R::cwd),                           //
                           json::member("cols", &R::cols),                         //
                           json::member("rows", &R::rows),                         //
                           json::member("content", &R::content, json::defaulted),  //
                           json::member("lifecycle", &R::lifecycle),               //
                           json::member("claim", &R::claim),                       //
                           json::member("supportsCommandDetection", &R::supportsCommandDetection),
                           json::member("isPty", &R::isPty));
}

// A kept text a file edit points at.
struct ContentRef {
    // Points at the text and does not hold it, so a changeset stays small however large the files
    // are.
    std::string uri;
    std::optional<std::uint64_t> sizeHint;
    std::optional<std::string> contentType;
    std::optional<std::string> nonce;
    bool operator==(const ContentRef&) const = default;
};
constexpr auto describe_json(json::Of<ContentRef>) {
    using R = ContentRef;
    return json::record<R>("ContentRef",                                  //
                           json::member("uri", &R::uri),                  //
                           json::member("sizeHint", &R::sizeHint),        //
                           json::member("contentType", &R::contentType),  //
                           json::member("nonce", &R::nonce));
}

// One side of an edit: the file's own uri and a reference to its text on that side. The two uris
// are separate, and either side of an edit may name a different file.
struct FileSide {
    std::string uri;
    ContentRef content;
    bool operator==(const FileSide&) const = default;
};
constexpr auto describe_json(json::Of<FileSide>) {
    using R = FileSide;
    return json::record<R>("FileSide",                    //
                           json::member("uri", &R::uri),  //
                           json::member("content", &R::content));
}

// Each count may be missing on its own, which says that it is unknown and not that nothing
// changed.
struct DiffCounts {
    std::optional<std::uint64_t> added;
    std::optional<std::uint64_t> removed;
    bool operator==(const DiffCounts&) const = default;
};
constexpr auto describe_json(json::Of<DiffCounts>) {
    using R = DiffCounts;
    return json::record<R>("DiffCounts",                      //
                           json::member("added", &R::added),  //
                           json::member("removed", &R::removed));
}

struct FileEdit {
    // Both sides are optional, so an edit can carry one of them alone; code that reads an edit has
    // to check each side before using it.
    std::optional<FileSide> before;
    std::optional<FileSide> after;
    std::optional<DiffCounts> diff;
    bool operator==(const FileEdit&) const = default;
};
constexpr auto describe_json(json::Of<FileEdit>) {
    using R = FileEdit;
    return json::record<R>("FileEdit",                          //
                           json::member("before", &R::before),  //
                           json::member("after", &R::after),    //
                           json::member("diff", &R::diff));
}

struct ChangesetFile {
    // The key FileSet and FileRemoved use. It is separate from the uris inside edit, which the
    // reducer does not compare.
    std::string id;
    FileEdit edit;
    // FileSet replaces the whole entry, so this mark and isEditing are lost unless the action
    // sends them again.
    std::optional<bool> reviewed;
    std::optional<json::Value> meta;  // "_meta"
    std::optional<std::string> nonce;
    std::optional<bool> isEditing;
    bool operator==(const ChangesetFile&) const = default;
};
constexpr auto describe_json(json::Of<ChangesetFile>) {
    using R = ChangesetFile;
    return json::record<R>("ChangesetFile",                         //
                           json::member("id", &R::id),              //
                           json::member("edit", &R::edit),          //
                           json::member("reviewed", &R::reviewed),  //
                           json::member("_meta", &R::meta),         //
                           json::member("nonce", &R::nonce),        //
                           json::member("isEditing", &R::isEditing));
}

// Changed by reduce_changeset, which touches the files alone; status, error and operations are
// left as they stand.
struct ChangesetState {
    std::string status;  // "ready"
    // The reducer keeps one entry for each id it sets, in the order of first arrival. A file that
    // is removed and set again moves to the end.
    std::vector<ChangesetFile> files;
    std::optional<json::Value> error;
    std::optional<std::vector<json::Value>> operations;
    bool operator==(const ChangesetState&) const = default;
};
constexpr auto describe_json(json::Of<ChangesetState>) {
    using R = ChangesetState;
    return json::record<R>("ChangesetState",                    //
                           json::member("status", &R::status),  //
                           json::member("files", &R::files),    //
                           json::member("error", &R::error),    //
                           json::member("operations", &R::operations));
}

}  // namespace kavrel::ahp
