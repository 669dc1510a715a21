#pragma once

// The nineteen session events, the envelope that numbers them, and the event notification
// "kavrel/daemon/event" that carries one envelope to a client.
//
// An event is internally tagged: one flat object whose first member "type" names the kind.
// The session bus writes each envelope once, straight to text (serialize_text), and shares
// those bytes; its size counts against the replay log. Reading is the framework's:
// json::from_text<EventEnvelope>(text) or json::from_value<EventEnvelope>(params).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "rpc/frame.h"
#include "wire/methods.h"
#include "wire/session_records.h"

namespace kavrel::wire {

// The kinds of SessionEventKind, one record each, named after their tags.
namespace event {

struct SessionStatusChanged {
    SessionStatus status = SessionStatus::idle;
    bool operator==(const SessionStatusChanged&) const = default;
};

// Carries the whole new metadata.
struct SessionMetaUpdated {
    SessionMeta meta;
    bool operator==(const SessionMetaUpdated&) const = default;
};

struct TextDelta {
    std::string delta;
    bool operator==(const TextDelta&) const = default;
};

struct ThinkingDelta {
    std::string delta;
    bool operator==(const ThinkingDelta&) const = default;
};

struct ToolStart {
    std::string tool_call_id;
    std::string name;
    std::optional<std::string> tool_name;
    std::optional<json::Value> raw_input;
    bool operator==(const ToolStart&) const = default;
};

struct ToolUpdate {
    std::string tool_call_id;
    std::string chunk;
    bool operator==(const ToolUpdate&) const = default;
};

// Unlike ToolCallRecord: `diffs` comes before `exit_code`, and `output` is optional, so an
// empty output is still written.
struct ToolEnd {
    std::string tool_call_id;
    std::string status;
    std::vector<FileDiff> diffs;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> output;
    bool operator==(const ToolEnd&) const = default;
};

struct MessageCommitted {
    CommittedMessage message;
    bool operator==(const MessageCommitted&) const = default;
};

struct ApprovalRequested {
    PendingApproval approval;
    bool operator==(const ApprovalRequested&) const = default;
};

struct ApprovalResolved {
    std::string request_id;
    std::string decision;
    bool operator==(const ApprovalResolved&) const = default;
};

struct SteerQueued {
    std::string steer_id;
    std::string preview;
    bool operator==(const SteerQueued&) const = default;
};

// A queued steering message reached the agent.
struct SteerAnnounced {
    std::string steer_id;
    bool operator==(const SteerAnnounced&) const = default;
};

// A queued steering message was dropped.
struct SteerCleared {
    std::string steer_id;
    std::string reason;
    bool operator==(const SteerCleared&) const = default;
};

// A side question's answer, streamed.
struct BtwDelta {
    std::string btw_id;
    std::string delta;
    bool operator==(const BtwDelta&) const = default;
};

struct BtwDone {
    std::string btw_id;
    std::string stop_reason;
    std::optional<std::string> error;
    bool operator==(const BtwDone&) const = default;
};

struct ContextUsageUpdated {
    ContextUsage usage;
    bool operator==(const ContextUsageUpdated&) const = default;
};

struct TurnUsage {
    TokenUsage usage;
    bool operator==(const TurnUsage&) const = default;
};

struct TurnFinished {
    std::string stop_reason;
    bool operator==(const TurnFinished&) const = default;
};

// An error to show in the session.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

constexpr auto describe_json(json::Of<SessionStatusChanged>) {
    using R = SessionStatusChanged;
    return json::record<R>("SessionStatusChanged", json::member("status", &R::status));
}
constexpr auto describe_json(json::Of<SessionMetaUpdated>) {
    using R = SessionMetaUpdated;
    return json::record<R>("SessionMetaUpdated", json::member("meta", &R::meta));
}
constexpr auto describe_json(json::Of<TextDelta>) {
    using R = TextDelta;
    return json::record<R>("TextDelta", json::member("delta", &R::delta));
}
constexpr auto describe_json(json::Of<ThinkingDelta>) {
    using R = ThinkingDelta;
    return json::record<R>("ThinkingDelta", json::member("delta", &R::delta));
}
constexpr auto describe_json(json::Of<ToolStart>) {
    using R = ToolStart;
    return json::record<R>("ToolStart",                                     //
                           json::member("tool_call_id", &R::tool_call_id),  //
                           json::member("name", &R::name),                  //
                           json::member("tool_name", &R::tool_name),        //
                           json::member("raw_input", &R::raw_input));
}
constexpr auto describe_json(json::Of<ToolUpdate>) {
    using R = ToolUpdate;
    return json::record<R>("ToolUpdate",                                    //
                           json::member("tool_call_id", &R::tool_call_id),  //
                           json::member("chunk", &R::chunk));
}
constexpr auto describe_json(json::Of<ToolEnd>) {
    using R = ToolEnd;
    return json::record<R>("ToolEnd",                                       //
                           json::member("tool_call_id", &R::tool_call_id),  //
                           json::member("status", &R::status),              //
                           json::member("diffs", &R::diffs, json::defaulted | json::skip_empty),
                           json::member("exit_code", &R::exit_code),  //
                           json::member("output", &R::output));
}
constexpr auto describe_json(json::Of<MessageCommitted>) {
    using R = MessageCommitted;
    return json::record<R>("MessageCommitted", json::member("message", &R::message));
}
constexpr auto describe_json(json::Of<ApprovalRequested>) {
    using R = ApprovalRequested;
    return json::record<R>("ApprovalRequested", json::member("approval", &R::approval));
}
constexpr auto describe_json(json::Of<ApprovalResolved>) {
    using R = ApprovalResolved;
    return json::record<R>("ApprovalResolved",                          //
                           json::member("request_id", &R::request_id),  //
                           json::member("decision", &R::decision));
}
constexpr auto describe_json(json::Of<SteerQueued>) {
    using R = SteerQueued;
    return json::record<R>("SteerQueued",                           //
                           json::member("steer_id", &R::steer_id),  //
                           json::member("preview", &R::preview));
}
constexpr auto describe_json(json::Of<SteerAnnounced>) {
    using R = SteerAnnounced;
    return json::record<R>("SteerAnnounced", json::member("steer_id", &R::steer_id));
}
constexpr auto describe_json(json::Of<SteerCleared>) {
    using R = SteerCleared;
    return json::record<R>("SteerCleared",                          //
                           json::member("steer_id", &R::steer_id),  //
                           json::member("reason", &R::reason));
}
constexpr auto describe_json(json::Of<BtwDelta>) {
    using R = BtwDelta;
    return json::record<R>("BtwDelta",                          //
                           json::member("btw_id", &R::btw_id),  //
                           json::member("delta", &R::delta));
}
constexpr auto describe_json(json::Of<BtwDone>) {
    using R = BtwDone;
    return json::record<R>("BtwDone",                                     //
                           json::member("btw_id", &R::btw_id),            //
                           json::member("stop_reason", &R::stop_reason),  //
                           json::member("error", &R::error));
}
constexpr auto describe_json(json::Of<ContextUsageUpdated>) {
    using R = ContextUsageUpdated;
    return json::record<R>("ContextUsageUpdated", json::member("usage", &R::usage));
}
constexpr auto describe_json(json::Of<TurnUsage>) {
    using R = TurnUsage;
    return json::record<R>("TurnUsage", json::member("usage", &R::usage));
}
constexpr auto describe_json(json::Of<TurnFinished>) {
    using R = TurnFinished;
    return json::record<R>("TurnFinished", json::member("stop_reason", &R::stop_reason));
}
constexpr auto describe_json(json::Of<Error>) {
    using R = Error;
    return json::record<R>("Error", json::member("message", &R::message));
}

}  // namespace event

// One session event; the alternatives stand in tag order.
using SessionEventKind =
    std::variant<event::SessionStatusChanged, event::SessionMetaUpdated, event::TextDelta,
                 event::ThinkingDelta, event::ToolStart, event::ToolUpdate, event::ToolEnd,
                 event::MessageCommitted, event::ApprovalRequested, event::ApprovalResolved,
                 event::SteerQueued, event::SteerAnnounced, event::SteerCleared, event::BtwDelta,
                 event::BtwDone, event::ContextUsageUpdated, event::TurnUsage, event::TurnFinished,
                 event::Error>;

// Found through the alternatives' namespace, so it stands beside them.
namespace event {
constexpr auto describe_json(json::Of<SessionEventKind>) {
    return json::tagged<SessionEventKind>(
        "SessionEventKind", "type", "session_status_changed", "session_meta_updated", "text_delta",
        "thinking_delta", "tool_start", "tool_update", "tool_end", "message_committed",
        "approval_requested", "approval_resolved", "steer_queued", "steer_announced",
        "steer_cleared", "btw_delta", "btw_done", "context_usage_updated", "turn_usage",
        "turn_finished", "error");
}
}  // namespace event

// One numbered event of one session.
struct EventEnvelope {
    std::string session_id;
    std::string daemon_epoch;  // of the daemon run that numbered the event
    std::uint64_t seq = 0;     // the first event of a session is 1
    std::uint64_t timestamp_ms = 0;
    SessionEventKind event;

    json::Value serialize_value() const;
    void serialize_text(std::string& out) const;

    bool operator==(const EventEnvelope&) const = default;
};

constexpr auto describe_json(json::Of<EventEnvelope>) {
    using R = EventEnvelope;
    return json::record<R>("EventEnvelope",                                 //
                           json::member("session_id", &R::session_id),      //
                           json::member("daemon_epoch", &R::daemon_epoch),  //
                           json::member("seq", &R::seq),                    //
                           json::member("timestamp_ms", &R::timestamp_ms),  //
                           json::member("event", &R::event));
}

// The tag of an event ("tool_end" ...).
std::string_view event_type(const SessionEventKind& event);

// Compact text appended to out, with no value tree in between: it grows out and allocates
// nothing else. The text equals the compact text of serialize_value's result. For the
// envelope these are its member functions under another spelling.
void serialize_text(std::string& out, const SessionEventKind& event);
void serialize_text(std::string& out, const EventEnvelope& envelope);

json::Value serialize_value(const SessionEventKind& event);
json::Value serialize_value(const EventEnvelope& envelope);

inline constexpr std::string_view event_notification_method = method::event;

// The notification "kavrel/daemon/event" whose params are the envelope, as one compact line
// without its line feed (the transport frames it).
void append_event_notification(std::string& out, const EventEnvelope& envelope);
// The same around an envelope already written by serialize_text (the bytes the bus shares).
void append_event_notification(std::string& out, std::string_view envelope_text);

// The notifications of one session's envelopes in one daemon run. Everything before the seq
// is the same in each of them, so it is written once, here:
//
//   EventNotificationWriter writer(session_id, daemon_epoch);
//   writer.append(out, seq, timestamp_ms, event);  // == append_event_notification(out, envelope)
class EventNotificationWriter {
  public:
    EventNotificationWriter() : EventNotificationWriter({}, {}) {}
    EventNotificationWriter(std::string_view session_id, std::string_view daemon_epoch);

    void append(std::string& out, std::uint64_t seq, std::uint64_t timestamp_ms,
                const SessionEventKind& event) const;
    // Where the envelope's text begins in a notification.
    static constexpr std::size_t envelope_offset() {
        return rpc::notification_params_offset(event_notification_method);
    }

  private:
    std::string head_;  // the notification's text up to the seq's digits
};

// An event read back from its notification, without the session and run it names.
struct NumberedEvent {
    std::uint64_t seq = 0;
    std::uint64_t timestamp_ms = 0;
    SessionEventKind event;
};

// Reads back the notifications of one session in one daemon run as EventNotificationWriter
// wrote them: the text before the seq is the same in each, so it is compared with the last
// one's, not read again. A notification of any other shape is read whole, and its session and
// run are expected of the next.
class EventNotificationReader {
  public:
    Result<NumberedEvent, json::ReadError> read(std::string_view notification);

  private:
    std::string head_;  // as the writer's
};

}  // namespace kavrel::wire
