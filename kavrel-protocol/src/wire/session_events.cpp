#include "wire/session_events.h"

namespace kavrel::wire {

static_assert(event_notification_head.find(event_notification_method) != std::string_view::npos);

std::string_view event_type(const SessionEventKind& event) {
    return json::descriptor<SessionEventKind>.tags[event.index()];
}

void serialize_text(std::string& out, const SessionEventKind& event) {
    json::write_text(out, event);
}

void serialize_text(std::string& out, const EventEnvelope& envelope) {
    json::write_text(out, envelope);
}

json::Value serialize_value(const SessionEventKind& event) {
    return json::to_value(event);
}

json::Value serialize_value(const EventEnvelope& envelope) {
    return json::to_value(envelope);
}

void EventEnvelope::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value EventEnvelope::serialize_value() const {
    return json::to_value(*this);
}

void append_event_notification(std::string& out, const EventEnvelope& envelope) {
    out.append(event_notification_head);
    json::write_text(out, envelope);
    out.push_back('}');
}

void append_event_notification(std::string& out, std::string_view envelope_text) {
    out.reserve(out.size() + event_notification_head.size() + envelope_text.size() + 1);
    out.append(event_notification_head);
    out.append(envelope_text);
    out.push_back('}');
}

}  // namespace kavrel::wire
