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

namespace {

// The envelope's members as its record writes them; a test holds the two to the same bytes.
constexpr std::string_view kSessionIdKey = R"({"session_id":)";
constexpr std::string_view kEpochKey = R"(,"daemon_epoch":)";
constexpr std::string_view kSeqKey = R"(,"seq":)";
constexpr std::string_view kTimestampKey = R"(,"timestamp_ms":)";
constexpr std::string_view kEventKey = R"(,"event":)";
// The envelope's end and the notification's.
constexpr std::string_view kTail = "}}";

}  // namespace

EventNotificationWriter::EventNotificationWriter(std::string_view session_id,
                                                 std::string_view daemon_epoch) {
    head_.append(event_notification_head);
    head_.append(kSessionIdKey);
    json::write_string(head_, session_id);
    head_.append(kEpochKey);
    json::write_string(head_, daemon_epoch);
    head_.append(kSeqKey);
}

void EventNotificationWriter::append(std::string& out, std::uint64_t seq,
                                     std::uint64_t timestamp_ms,
                                     const SessionEventKind& event) const {
    // One writer for the whole line: the buffer is grown once, not once per part.
    json::CompactWriter w(out);
    w.raw(head_);
    w.u64(seq);
    w.raw(kTimestampKey);
    w.u64(timestamp_ms);
    w.raw(kEventKey);
    json::Codec<SessionEventKind>::write(w, event);
    w.raw(kTail);
}

}  // namespace kavrel::wire
