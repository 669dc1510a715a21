#pragma once

// Small records shaped like the wire records they stand for, shared by the record framework's
// tests and the reader's fuzz test: a unit enum, defaults, an optional, a nested list, a free
// value and the envelope of an event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace kavrel::json::test_records {

enum class Status { idle, busy, aborting };
constexpr auto describe_json(Of<Status>) {
    return unit_enum<Status>("idle", "busy", "aborting");
}

struct Attachment {
    std::string kind = "image";
    std::string mime_type;
    std::string data;
    std::optional<std::string> name;
};
constexpr auto describe_json(Of<Attachment>) {
    using R = Attachment;
    return record<R>("PromptAttachment",                   //
                     member("kind", &R::kind, defaulted),  //
                     member("mime_type", &R::mime_type),   //
                     member("data", &R::data),             //
                     member("name", &R::name));
}

struct Prompt {
    std::string session_id;
    std::string text;
    std::vector<Attachment> attachments;
};
constexpr auto describe_json(Of<Prompt>) {
    using R = Prompt;
    return record<R>("PromptRequest",                       //
                     member("session_id", &R::session_id),  //
                     member("text", &R::text),              //
                     member("attachments", &R::attachments, defaulted | skip_empty));
}

struct StatusChanged {
    Status status = Status::idle;
};
constexpr auto describe_json(Of<StatusChanged>) {
    return record<StatusChanged>("StatusChanged", member("status", &StatusChanged::status));
}

struct ToolStart {
    std::string tool_call_id;
    std::string name;
    std::optional<std::string> tool_name;
    std::optional<Value> raw_input;
};
constexpr auto describe_json(Of<ToolStart>) {
    using R = ToolStart;
    return record<R>("ToolStart",                               //
                     member("tool_call_id", &R::tool_call_id),  //
                     member("name", &R::name),                  //
                     member("tool_name", &R::tool_name),        //
                     member("raw_input", &R::raw_input));
}

// An event envelope around a test's own union of events.
template <class Event>
struct Envelope {
    std::string session_id;
    std::uint64_t seq = 0;
    Event event;
};
template <class Event>
constexpr auto describe_json(Of<Envelope<Event>>) {
    using R = Envelope<Event>;
    return record<R>("EventEnvelope",                       //
                     member("session_id", &R::session_id),  //
                     member("seq", &R::seq),                //
                     member("event", &R::event));
}

}  // namespace kavrel::json::test_records
