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
// flags that only the reducers change.
namespace status {
inline constexpr std::uint32_t idle = 1;
inline constexpr std::uint32_t in_progress = 2;
inline constexpr std::uint32_t input_needed = 4;
inline constexpr std::uint32_t error = 8;
inline constexpr std::uint32_t run_mask = 0x1F;
inline constexpr std::uint32_t read = 1u << 5;
}  // namespace status

// Who wrote a message.
struct Origin {
    std::string kind;
    bool operator==(const Origin&) const = default;
};
constexpr auto describe_json(json::Of<Origin>) {
    return json::record<Origin>("Origin", json::member("kind", &Origin::kind));
}

struct Message {
    std::string text;
    Origin origin;
    std::optional<std::string> model;
    bool operator==(const Message&) const = default;
};
constexpr auto describe_json(json::Of<Message>) {
    using R = Message;
    return json::record<R>("Message",                           //
                           json::member("text", &R::text),      //
                           json::member("origin", &R::origin),  //
                           json::member("model", &R::model));
}

struct PartError {
    std::string errorType;
    std::string message;
    bool operator==(const PartError&) const = default;
};
constexpr auto describe_json(json::Of<PartError>) {
    using R = PartError;
    return json::record<R>("PartError",                               //
                           json::member("errorType", &R::errorType),  //
                           json::member("message", &R::message));
}

// A markdown or reasoning part of a response ("kind"), or the error that ended a turn.
struct ResponsePart {
    std::optional<std::string> kind;
    std::optional<std::string> id;
    std::optional<std::string> content;
    std::optional<std::string> startedAt;
    std::optional<PartError> error;
    bool operator==(const ResponsePart&) const = default;
};
constexpr auto describe_json(json::Of<ResponsePart>) {
    using R = ResponsePart;
    return json::record<R>("ResponsePart",                            //
                           json::member("kind", &R::kind),            //
                           json::member("id", &R::id),                //
                           json::member("content", &R::content),      //
                           json::member("startedAt", &R::startedAt),  //
                           json::member("error", &R::error));
}

// One answer a tool call's question offers; kind is "approve" or "deny".
struct ToolCallOption {
    std::string id;
    std::string label;
    std::string kind;
    bool operator==(const ToolCallOption&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallOption>) {
    using R = ToolCallOption;
    return json::record<R>("ToolCallOption",                  //
                           json::member("id", &R::id),        //
                           json::member("label", &R::label),  //
                           json::member("kind", &R::kind));
}

struct ToolCallResult {
    bool success = false;
    std::string pastTenseMessage;
    std::vector<json::Value> content;  // text, terminal and fileEdit parts
    bool operator==(const ToolCallResult&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallResult>) {
    using R = ToolCallResult;
    return json::record<R>(
        "ToolCallResult",                                        //
        json::member("success", &R::success),                    //
        json::member("pastTenseMessage", &R::pastTenseMessage),  //
        json::member("content", &R::content, json::defaulted | json::skip_empty));
}

// Tool-call states in a turn.
namespace tool_status {
inline constexpr std::string_view streaming = "streaming";
inline constexpr std::string_view pending_confirmation = "pendingConfirmation";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace tool_status

struct ToolCallState {
    std::string toolCallId;
    std::string toolName;
    std::string displayName;
    std::optional<std::string> intention;
    std::optional<json::Value> meta;  // "_meta"
    std::string status;
    std::optional<std::string> invocationMessage;
    std::optional<std::string> toolInput;
    std::vector<ToolCallOption> options;
    std::optional<std::string> confirmed;
    std::optional<bool> approved;
    std::optional<std::string> reason;
    std::optional<std::string> selectedOptionId;
    std::vector<json::Value> content;
    std::optional<ToolCallResult> result;
    bool operator==(const ToolCallState&) const = default;
};
constexpr auto describe_json(json::Of<ToolCallState>) {
    using R = ToolCallState;
    constexpr auto omitted_when_empty = json::defaulted | json::skip_empty;
    return json::record<R>("ToolCallState",                                           //
                           json::member("toolCallId", &R::toolCallId),                //
                           json::member("toolName", &R::toolName),                    //
                           json::member("displayName", &R::displayName),              //
                           json::member("intention", &R::intention),                  //
                           json::member("_meta", &R::meta),                           //
                           json::member("status", &R::status),                        //
                           json::member("invocationMessage", &R::invocationMessage),  //
                           json::member("toolInput", &R::toolInput),                  //
                           json::member("options", &R::options, omitted_when_empty),  //
                           json::member("confirmed", &R::confirmed),                  //
                           json::member("approved", &R::approved),                    //
                           json::member("reason", &R::reason),                        //
                           json::member("selectedOptionId", &R::selectedOptionId),    //
                           json::member("content", &R::content, omitted_when_empty),  //
                           json::member("result", &R::result));
}

struct Usage {
    std::uint64_t inputTokens = 0;
    std::uint64_t outputTokens = 0;
    std::optional<std::uint64_t> cacheReadTokens;
    std::optional<std::string> model;
    bool operator==(const Usage&) const = default;
};
constexpr auto describe_json(json::Of<Usage>) {
    using R = Usage;
    return json::record<R>("Usage",                                       //
                           json::member("inputTokens", &R::inputTokens),  //
                           json::member("outputTokens", &R::outputTokens),
                           json::member("cacheReadTokens", &R::cacheReadTokens),
                           json::member("model", &R::model));
}

// Turn states.
namespace turn_state {
inline constexpr std::string_view in_progress = "inProgress";
inline constexpr std::string_view complete = "complete";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view error = "error";
}  // namespace turn_state

struct Turn {
    std::string id;
    std::string startedAt;
    std::optional<std::uint64_t> duration;
    Message message;
    std::vector<ResponsePart> responseParts;
    std::vector<ToolCallState> toolCalls;
    std::optional<Usage> usage;
    std::string state;
    bool operator==(const Turn&) const = default;
};
constexpr auto describe_json(json::Of<Turn>) {
    using R = Turn;
    return json::record<R>(
        "Turn",                                                                        //
        json::member("id", &R::id),                                                    //
        json::member("startedAt", &R::startedAt, json::defaulted),                     //
        json::member("duration", &R::duration),                                        //
        json::member("message", &R::message),                                          //
        json::member("responseParts", &R::responseParts, json::defaulted),             //
        json::member("toolCalls", &R::toolCalls, json::defaulted | json::skip_empty),  //
        json::member("usage", &R::usage),                                              //
        json::member("state", &R::state));
}

enum class PendingKind { steering, queued };
constexpr auto describe_json(json::Of<PendingKind>) {
    return json::unit_enum<PendingKind>("steering", "queued");
}

// A message waiting in a chat: steering for the running turn, or queued for the next one.
struct PendingMessage {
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

struct ChangesetDescription {
    std::string label;
    std::string description;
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

struct ChatState {
    std::string resource;
    std::string title;
    std::uint32_t status = status::idle;
    std::string modifiedAt;
    Origin origin;
    std::string provider;
    std::optional<std::vector<std::string>> workingDirectories;
    std::vector<Turn> turns;
    std::optional<Turn> activeTurn;
    std::optional<std::vector<PendingMessage>> queuedMessages;
    std::optional<std::string> draft;
    std::vector<ChangesetDescription> changesets;
    bool operator==(const ChatState&) const = default;
};
constexpr auto describe_json(json::Of<ChatState>) {
    using R = ChatState;
    return json::record<R>("ChatState",                                                 //
                           json::member("resource", &R::resource),                      //
                           json::member("title", &R::title),                            //
                           json::member("status", &R::status),                          //
                           json::member("modifiedAt", &R::modifiedAt),                  //
                           json::member("origin", &R::origin),                          //
                           json::member("provider", &R::provider),                      //
                           json::member("workingDirectories", &R::workingDirectories),  //
                           json::member("turns", &R::turns, json::defaulted),           //
                           json::member("activeTurn", &R::activeTurn),                  //
                           json::member("queuedMessages", &R::queuedMessages),          //
                           json::member("draft", &R::draft),                            //
                           json::member("changesets", &R::changesets, json::defaulted));
}

// A session's entry for one of its chats.
struct ChatSummary {
    std::string resource;
    std::string title;
    std::uint32_t status = status::idle;
    std::string modifiedAt;
    Origin origin;
    std::string provider;
    std::optional<std::vector<std::string>> workingDirectories;
    bool operator==(const ChatSummary&) const = default;
};
constexpr auto describe_json(json::Of<ChatSummary>) {
    using R = ChatSummary;
    return json::record<R>(
        "ChatSummary",                                                                   //
        json::member("resource", &R::resource),                                          //
        json::member("title", &R::title),                                                //
        json::member("status", &R::status),                                              //
        json::member("modifiedAt", &R::modifiedAt), json::member("origin", &R::origin),  //
        json::member("provider", &R::provider),                                          //
        json::member("workingDirectories", &R::workingDirectories, json::null_when_absent));
}

// A client that works in a session; what it carries besides its id is passed on unread.
struct ActiveClient {
    std::string clientId;
    std::optional<std::string> displayName;
    std::optional<json::Value> tools;
    bool operator==(const ActiveClient&) const = default;
};
constexpr auto describe_json(json::Of<ActiveClient>) {
    using R = ActiveClient;
    return json::record<R>("ActiveClient",                          //
                           json::member("clientId", &R::clientId),  //
                           json::member("displayName", &R::displayName),
                           json::member("tools", &R::tools));
}

// The settings a client may show (schema, a JSON schema object) and their values (an object).
struct SessionConfig {
    json::Value schema;
    json::Value values;
    bool operator==(const SessionConfig&) const = default;
};
constexpr auto describe_json(json::Of<SessionConfig>) {
    using R = SessionConfig;
    return json::record<R>("SessionConfig",                     //
                           json::member("schema", &R::schema),  //
                           json::member("values", &R::values));
}

struct SessionState {
    std::string provider;
    std::string title;
    std::uint32_t status = status::idle;
    std::optional<std::vector<std::string>> workingDirectories;
    std::string lifecycle;
    std::vector<ActiveClient> activeClients;
    std::vector<ChatSummary> chats;
    std::string defaultChat;
    std::optional<SessionConfig> config;
    std::vector<ChangesetDescription> changesets;
    bool operator==(const SessionState&) const = default;
};
constexpr auto describe_json(json::Of<SessionState>) {
    using R = SessionState;
    return json::record<R>("SessionState",                                                     //
                           json::member("provider", &R::provider),                             //
                           json::member("title", &R::title),                                   //
                           json::member("status", &R::status),                                 //
                           json::member("workingDirectories", &R::workingDirectories),         //
                           json::member("lifecycle", &R::lifecycle),                           //
                           json::member("activeClients", &R::activeClients, json::defaulted),  //
                           json::member("chats", &R::chats, json::defaulted),                  //
                           json::member("defaultChat", &R::defaultChat),                       //
                           json::member("config", &R::config),                                 //
                           json::member("changesets", &R::changesets, json::defaulted));
}

// The chat entry of a session summary.
struct SummaryChat {
    std::string resource;
    std::string title;
    std::uint32_t status = status::idle;
    bool operator==(const SummaryChat&) const = default;
};
constexpr auto describe_json(json::Of<SummaryChat>) {
    using R = SummaryChat;
    return json::record<R>("SummaryChat",                           //
                           json::member("resource", &R::resource),  //
                           json::member("title", &R::title),        //
                           json::member("status", &R::status));
}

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

struct SessionSummary {
    std::string provider;
    std::string title;
    std::uint32_t status = status::idle;
    std::optional<std::vector<std::string>> workingDirectories;
    std::string resource;
    std::string createdAt;
    std::string modifiedAt;
    std::vector<SummaryChat> chats;
    std::string defaultChat;
    std::optional<ChangeCounts> changes;
    bool operator==(const SessionSummary&) const = default;
};
constexpr auto describe_json(json::Of<SessionSummary>) {
    using R = SessionSummary;
    return json::record<R>(
        "SessionSummary",                                                                    //
        json::member("provider", &R::provider),                                              //
        json::member("title", &R::title),                                                    //
        json::member("status", &R::status),                                                  //
        json::member("workingDirectories", &R::workingDirectories, json::null_when_absent),  //
        json::member("resource", &R::resource),                                              //
        json::member("createdAt", &R::createdAt),                                            //
        json::member("modifiedAt", &R::modifiedAt),                                          //
        json::member("chats", &R::chats),                                                    //
        json::member("defaultChat", &R::defaultChat),                                        //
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

struct RootState {
    std::vector<AgentInfo> agents;
    std::uint64_t activeSessions = 0;
    std::vector<json::Value> terminals;
    bool operator==(const RootState&) const = default;
};
constexpr auto describe_json(json::Of<RootState>) {
    using R = RootState;
    return json::record<R>("RootState",                                         //
                           json::member("agents", &R::agents),                  //
                           json::member("activeSessions", &R::activeSessions),  //
                           json::member("terminals", &R::terminals, json::defaulted));
}

// One piece of a terminal's output: "text" with its text, or "command" with its output.
struct TerminalContent {
    std::string type;
    std::optional<std::string> text;
    std::optional<std::string> command;
    std::optional<std::string> output;
    bool operator==(const TerminalContent&) const = default;
};
constexpr auto describe_json(json::Of<TerminalContent>) {
    using R = TerminalContent;
    return json::record<R>("TerminalContent",                     //
                           json::member("type", &R::type),        //
                           json::member("text", &R::text),        //
                           json::member("command", &R::command),  //
                           json::member("output", &R::output));
}

struct TerminalLifecycle {
    std::string status;  // "running" or "exited"
    std::optional<std::int64_t> exitCode;
    bool operator==(const TerminalLifecycle&) const = default;
};
constexpr auto describe_json(json::Of<TerminalLifecycle>) {
    using R = TerminalLifecycle;
    return json::record<R>("TerminalLifecycle",                 //
                           json::member("status", &R::status),  //
                           json::member("exitCode", &R::exitCode));
}

// Who holds a terminal: a tool call of a session's chat.
struct TerminalClaim {
    std::string kind;
    std::string session;
    std::string chat;
    std::string turnId;
    std::string toolCallId;
    bool operator==(const TerminalClaim&) const = default;
};
constexpr auto describe_json(json::Of<TerminalClaim>) {
    using R = TerminalClaim;
    return json::record<R>("TerminalClaim",                       //
                           json::member("kind", &R::kind),        //
                           json::member("session", &R::session),  //
                           json::member("chat", &R::chat),        //
                           json::member("turnId", &R::turnId),    //
                           json::member("toolCallId", &R::toolCallId));
}

struct TerminalState {
    std::string title;
    std::string cwd;
    std::vector<TerminalContent> content;
    TerminalLifecycle lifecycle;
    std::optional<TerminalClaim> claim;
    bool isPty = false;
    std::optional<std::uint32_t> cols;
    std::optional<std::uint32_t> rows;
    std::optional<bool> supportsCommandDetection;
    bool operator==(const TerminalState&) const = default;
};
constexpr auto describe_json(json::Of<TerminalState>) {
    using R = TerminalState;
    return json::record<R>("TerminalState",                           //
                           json::member("title", &R::title),          //
                           json::member("cwd", &R::cwd),              //
                           json::member("content", &R::content),      //
                           json::member("lifecycle", &R::lifecycle),  //
                           json::member("claim", &R::claim),          //
                           json::member("isPty", &R::isPty),          //
                           json::member("cols", &R::cols),            //
                           json::member("rows", &R::rows),            //
                           json::member("supportsCommandDetection", &R::supportsCommandDetection));
}

// A kept text a file edit points at.
struct ContentRef {
    std::string uri;
    std::string contentType;
    bool operator==(const ContentRef&) const = default;
};
constexpr auto describe_json(json::Of<ContentRef>) {
    using R = ContentRef;
    return json::record<R>("ContentRef",                  //
                           json::member("uri", &R::uri),  //
                           json::member("contentType", &R::contentType));
}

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
    std::optional<FileSide> before;
    FileSide after;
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
    std::string id;
    FileEdit edit;
    std::string nonce;
    bool operator==(const ChangesetFile&) const = default;
};
constexpr auto describe_json(json::Of<ChangesetFile>) {
    using R = ChangesetFile;
    return json::record<R>("ChangesetFile",                 //
                           json::member("id", &R::id),      //
                           json::member("edit", &R::edit),  //
                           json::member("nonce", &R::nonce));
}

struct ChangesetState {
    std::string status;  // "ready"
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
