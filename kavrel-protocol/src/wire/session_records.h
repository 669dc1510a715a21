#pragma once

// The records of one session as the daemon caches it and a client rebuilds it: metadata and
// run state, committed messages with their attachments, tool calls and file changes, the
// streamed assistant message, running tools, waiting approvals and steers, token counters, and
// the snapshot that bundles them. Members stand in their wire order.
//
// Each record's serialize_text appends its compact text straight to a buffer, with no value
// tree in between; serialize_value builds its free value; the value, written compact, is the
// same text byte for byte. Both are the record framework's json::write_text and json::to_value,
// which also nest these records in others. Reading is json::from_text / json::from_value, from
// the object or the positional array form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace kavrel::wire {

enum class SessionStatus { idle, busy, aborting };

constexpr auto describe_json(json::Of<SessionStatus>) {
    return json::unit_enum<SessionStatus>("idle", "busy", "aborting");
}

enum class ApprovalKind { tool_call, project_trust };

constexpr auto describe_json(json::Of<ApprovalKind>) {
    return json::unit_enum<ApprovalKind>("tool_call", "project_trust");
}

// The enumerations as JSON strings.
json::Value serialize_value(SessionStatus status);
json::Value serialize_value(ApprovalKind kind);
void serialize_text(std::string& out, SessionStatus status);
void serialize_text(std::string& out, ApprovalKind kind);

// How much of the model's context window the session uses, in tokens.
struct ContextUsage {
    std::uint64_t used = 0;
    std::uint64_t size = 0;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const ContextUsage&) const = default;
};

constexpr auto describe_json(json::Of<ContextUsage>) {
    using R = ContextUsage;
    return json::record<R>("ContextUsage",                  //
                           json::member("used", &R::used),  //
                           json::member("size", &R::size));
}

// Token counters of one turn.
struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::uint64_t> cache_read_tokens;
    std::optional<std::uint64_t> cache_write_tokens;
    std::optional<std::uint64_t> thought_tokens;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const TokenUsage&) const = default;
};

constexpr auto describe_json(json::Of<TokenUsage>) {
    using R = TokenUsage;
    return json::record<R>("TokenUsage",                                                //
                           json::member("input_tokens", &R::input_tokens),              //
                           json::member("output_tokens", &R::output_tokens),            //
                           json::member("total_tokens", &R::total_tokens),              //
                           json::member("cache_read_tokens", &R::cache_read_tokens),    //
                           json::member("cache_write_tokens", &R::cache_write_tokens),  //
                           json::member("thought_tokens", &R::thought_tokens));
}

// A model the session can switch to.
struct ModelChoice {
    std::string id;
    std::string name;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const ModelChoice&) const = default;
};

constexpr auto describe_json(json::Of<ModelChoice>) {
    using R = ModelChoice;
    return json::record<R>("ModelChoice",               //
                           json::member("id", &R::id),  //
                           json::member("name", &R::name));
}

// A slash command the session's agent offers.
struct SlashCommand {
    std::string name;
    std::string description;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const SlashCommand&) const = default;
};

constexpr auto describe_json(json::Of<SlashCommand>) {
    using R = SlashCommand;
    return json::record<R>(
        "SlashCommand",  //
        json::member("name", &R::name),
        json::member("description", &R::description, json::defaulted | json::skip_empty));
}

// One file changed by a tool call.
struct FileDiff {
    std::string path;
    std::optional<std::string> old_text;
    std::string new_text;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const FileDiff&) const = default;
};

constexpr auto describe_json(json::Of<FileDiff>) {
    using R = FileDiff;
    return json::record<R>("FileDiff",                              //
                           json::member("path", &R::path),          //
                           json::member("old_text", &R::old_text),  //
                           json::member("new_text", &R::new_text));
}

// Summary of one attachment of a committed message; the data itself is not kept.
struct MessageAttachment {
    std::string kind;
    std::string mime_type;
    std::optional<std::string> name;
    std::optional<std::uint64_t> size_bytes;  // decoded size of the data

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const MessageAttachment&) const = default;
};

constexpr auto describe_json(json::Of<MessageAttachment>) {
    using R = MessageAttachment;
    return json::record<R>("MessageAttachment",                       //
                           json::member("kind", &R::kind),            //
                           json::member("mime_type", &R::mime_type),  //
                           json::member("name", &R::name),            //
                           json::member("size_bytes", &R::size_bytes));
}

// One tool call, on a committed message or in the turn in progress. Unlike the tool_end
// event, an empty `output` is left out here.
struct ToolCallRecord {
    std::string tool_call_id;
    std::string title;
    std::optional<std::string> tool_name;
    std::optional<json::Value> raw_input;  // the tool's input as the worker gave it
    std::string status;
    std::optional<std::int64_t> exit_code;
    std::string output;
    std::vector<FileDiff> diffs;
    std::vector<std::string> progress_lines;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint64_t> finished_at_ms;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const ToolCallRecord&) const = default;
};

constexpr auto describe_json(json::Of<ToolCallRecord>) {
    using R = ToolCallRecord;
    constexpr auto omitted_when_empty = json::defaulted | json::skip_empty;
    return json::record<R>("ToolCallRecord",                                     //
                           json::member("tool_call_id", &R::tool_call_id),       //
                           json::member("title", &R::title),                     //
                           json::member("tool_name", &R::tool_name),             //
                           json::member("raw_input", &R::raw_input),             //
                           json::member("status", &R::status, json::defaulted),  //
                           json::member("exit_code", &R::exit_code),             //
                           json::member("output", &R::output, omitted_when_empty),
                           json::member("diffs", &R::diffs, omitted_when_empty),
                           json::member("progress_lines", &R::progress_lines, omitted_when_empty),
                           json::member("started_at_ms", &R::started_at_ms, json::defaulted),
                           json::member("finished_at_ms", &R::finished_at_ms));
}

// One finished chat message; `role` is "user" or "assistant".
struct CommittedMessage {
    std::string id;
    std::string role;
    std::string text;
    std::optional<std::string> thinking;
    std::uint64_t timestamp_ms = 0;
    bool steered = false;  // a delivered steering message
    std::optional<std::string> steer_id;
    std::vector<MessageAttachment> attachments;
    std::vector<ToolCallRecord> tool_calls;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const CommittedMessage&) const = default;
};

constexpr auto describe_json(json::Of<CommittedMessage>) {
    using R = CommittedMessage;
    constexpr auto omitted_when_empty = json::defaulted | json::skip_empty;
    return json::record<R>("CommittedMessage",                              //
                           json::member("id", &R::id),                      //
                           json::member("role", &R::role),                  //
                           json::member("text", &R::text),                  //
                           json::member("thinking", &R::thinking),          //
                           json::member("timestamp_ms", &R::timestamp_ms),  //
                           json::member("steered", &R::steered, json::defaulted | json::skip_false),
                           json::member("steer_id", &R::steer_id),  //
                           json::member("attachments", &R::attachments, omitted_when_empty),
                           json::member("tool_calls", &R::tool_calls, omitted_when_empty));
}

// The assistant message being streamed, not yet committed. Written whole, even when empty.
struct InFlightAssistant {
    std::string text;
    std::string thinking;
    std::vector<std::string> partial_tool_calls;

    json::Value serialize_value() const;

    bool operator==(const InFlightAssistant&) const = default;
};

constexpr auto describe_json(json::Of<InFlightAssistant>) {
    using R = InFlightAssistant;
    return json::record<R>(
        "InFlightAssistant",                                      //
        json::member("text", &R::text),                           //
        json::member("thinking", &R::thinking, json::defaulted),  //
        json::member("partial_tool_calls", &R::partial_tool_calls, json::defaulted));
}

// A tool call that has started and not ended.
struct RunningTool {
    std::string tool_call_id;
    std::string name;
    std::string status;
    std::string output_tail;  // the latest output

    json::Value serialize_value() const;

    bool operator==(const RunningTool&) const = default;
};

constexpr auto describe_json(json::Of<RunningTool>) {
    using R = RunningTool;
    return json::record<R>("RunningTool",                                   //
                           json::member("tool_call_id", &R::tool_call_id),  //
                           json::member("name", &R::name),                  //
                           json::member("status", &R::status),              //
                           json::member("output_tail", &R::output_tail, json::defaulted));
}

// One answer offered with an approval; `kind` as the worker names it.
struct ApprovalOption {
    std::string option_id;
    std::string name;
    std::string kind;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const ApprovalOption&) const = default;
};

constexpr auto describe_json(json::Of<ApprovalOption>) {
    using R = ApprovalOption;
    return json::record<R>("ApprovalOption",                          //
                           json::member("option_id", &R::option_id),  //
                           json::member("name", &R::name),            //
                           json::member("kind", &R::kind));
}

// A question waiting for the user's answer.
struct PendingApproval {
    std::string request_id;
    std::string session_id;
    std::string tool_name;
    std::string summary;
    json::Value payload;  // the request's details, any JSON value
    std::uint64_t requested_at_ms = 0;
    std::uint64_t seq = 0;  // the sequence number the session bus gave the request
    ApprovalKind kind = ApprovalKind::tool_call;
    std::vector<ApprovalOption> options;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const PendingApproval&) const = default;
};

constexpr auto describe_json(json::Of<PendingApproval>) {
    using R = PendingApproval;
    return json::record<R>(
        "PendingApproval",                                     //
        json::member("request_id", &R::request_id),            //
        json::member("session_id", &R::session_id),            //
        json::member("tool_name", &R::tool_name),              //
        json::member("summary", &R::summary),                  //
        json::member("payload", &R::payload),                  //
        json::member("requested_at_ms", &R::requested_at_ms),  //
        json::member("seq", &R::seq),                          //
        json::member("kind", &R::kind, json::defaulted),       //
        json::member("options", &R::options, json::defaulted | json::skip_empty));
}

// A steering message queued for the running turn.
struct PendingSteer {
    std::string steer_id;
    std::string preview;
    std::uint64_t seq = 0;

    json::Value serialize_value() const;

    bool operator==(const PendingSteer&) const = default;
};

constexpr auto describe_json(json::Of<PendingSteer>) {
    using R = PendingSteer;
    return json::record<R>("PendingSteer",                          //
                           json::member("steer_id", &R::steer_id),  //
                           json::member("preview", &R::preview),    //
                           json::member("seq", &R::seq));
}

// The session's identity, settings and latest outcome.
struct SessionMeta {
    std::string session_id;
    std::string cwd;
    SessionStatus status = SessionStatus::idle;
    std::string engine;  // "python", "rust" or "mock"
    std::optional<std::string> model;
    std::string thinking_level = "off";
    std::string permission_mode = "ask";  // "ask", "auto" or "always-approve"
    std::optional<std::string> worktree_path;
    std::optional<std::string> workspace_root;
    std::optional<ContextUsage> context_usage;
    std::optional<TokenUsage> last_usage;  // of the last turn
    std::optional<std::string> last_error;
    std::optional<std::string> last_stop_reason;
    std::vector<ModelChoice> models;
    std::vector<std::string> thinking_levels;
    std::vector<SlashCommand> commands;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const SessionMeta&) const = default;
};

constexpr auto describe_json(json::Of<SessionMeta>) {
    using R = SessionMeta;
    constexpr auto omitted_when_empty = json::defaulted | json::skip_empty;
    return json::record<R>(
        "SessionMeta",                                                          //
        json::member("session_id", &R::session_id),                             //
        json::member("cwd", &R::cwd),                                           //
        json::member("status", &R::status),                                     //
        json::member("engine", &R::engine),                                     //
        json::member("model", &R::model),                                       //
        json::member("thinking_level", &R::thinking_level, json::defaulted),    //
        json::member("permission_mode", &R::permission_mode, json::defaulted),  //
        json::member("worktree_path", &R::worktree_path),                       //
        json::member("workspace_root", &R::workspace_root),                     //
        json::member("context_usage", &R::context_usage),                       //
        json::member("last_usage", &R::last_usage),                             //
        json::member("last_error", &R::last_error),                             //
        json::member("last_stop_reason", &R::last_stop_reason),                 //
        json::member("models", &R::models, omitted_when_empty),                 //
        json::member("thinking_levels", &R::thinking_levels, omitted_when_empty),
        json::member("commands", &R::commands, omitted_when_empty));
}

// The whole cached state of one session at one sequence number.
struct SessionStateSnapshot {
    std::uint64_t snapshot_seq = 0;  // the last event the state includes
    std::string daemon_epoch;
    std::vector<CommittedMessage> committed_messages;  // oldest first
    bool has_more_history = false;
    std::uint64_t total_messages = 0;
    std::uint64_t history_start_index = 0;
    std::optional<InFlightAssistant> in_flight_assistant;  // written as null when absent
    std::vector<RunningTool> running_tools;
    std::vector<ToolCallRecord> active_tool_calls;  // of the turn in progress
    std::vector<PendingApproval> pending_approvals;
    std::vector<PendingSteer> pending_steers;
    SessionMeta session_meta;

    json::Value serialize_value() const;

    bool operator==(const SessionStateSnapshot&) const = default;
};

constexpr auto describe_json(json::Of<SessionStateSnapshot>) {
    using R = SessionStateSnapshot;
    return json::record<R>(
        "SessionStateSnapshot",                                                   //
        json::member("snapshot_seq", &R::snapshot_seq),                           //
        json::member("daemon_epoch", &R::daemon_epoch),                           //
        json::member("committed_messages", &R::committed_messages),               //
        json::member("has_more_history", &R::has_more_history, json::defaulted),  //
        json::member("total_messages", &R::total_messages, json::defaulted | json::usize),
        json::member("history_start_index", &R::history_start_index, json::defaulted | json::usize),
        json::member("in_flight_assistant", &R::in_flight_assistant, json::null_when_absent),
        json::member("running_tools", &R::running_tools),  //
        json::member("active_tool_calls", &R::active_tool_calls,
                     json::defaulted | json::skip_empty),
        json::member("pending_approvals", &R::pending_approvals),  //
        json::member("pending_steers", &R::pending_steers),        //
        json::member("session_meta", &R::session_meta));
}

}  // namespace kavrel::wire
