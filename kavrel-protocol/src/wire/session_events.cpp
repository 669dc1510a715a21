/*
 * Turns session events and their envelopes into JSON and wraps envelopes in event notifications. A
 * notification is built whole by append_event_notification, or by EventNotificationWriter, which
 * keeps the text up to the seq ready for reuse. EventNotificationReader goes the other way: it
 * compares a notification's start with its remembered head and parses just the numbers and the
 * event, or else reads the whole envelope and remembers that one's head. Writer and reader share
 * notification_head and the key constants, which must change together with the envelope's record.
 */
#include "wire/session_events.h"

#include <charconv>

namespace kavrel::wire {

std::string_view event_type(const SessionEventKind& event) {
    // The tags stand in the order of the variant's alternatives: a TextDelta has index 2 and gives
    // "text_delta".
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
    rpc::write_notification(out, event_notification_method, envelope);
}

void append_event_notification(std::string& out, std::string_view envelope_text) {
    // The sum covers the head, the envelope and the closing text, so out grows at most once.
    out.reserve(out.size() + EventNotificationWriter::envelope_offset() + envelope_text.size() +
                rpc::frame_end.size());
    rpc::write_notification(out, event_notification_method, rpc::JsonText{envelope_text});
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
// The tail already closes the notification, so append must not write frame_end after it.
static_assert(kTail.ends_with(rpc::frame_end));

// The notification's text before the envelope.
const std::string& params_head() {
    static const std::string head = [] {
        std::string text;
        rpc::append_notification_head(text, event_notification_method);
        return text;
    }();
    return head;
}

std::string notification_head(std::string_view session_id, std::string_view daemon_epoch) {
    std::string head(params_head());
    head.append(kSessionIdKey);
    // The ids are written as JSON strings, so the head holds them escaped and can be compared byte
    // for byte with a notification.
    json::write_string(head, session_id);
    head.append(kEpochKey);
    json::write_string(head, daemon_epoch);
    head.append(kSeqKey);
    return head;
}

// Removes literal from the front of text; on a mismatch text stays as it was.
bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// The digits at the front of text as JSON writes a non-negative integer; nothing when they are
// not that or do not fit.
std::optional<std::uint64_t> take_u64(std::string_view& text) {
    // from_chars would take "01" as 1, but JSON forbids the leading zero; a lone "0" passes.
    if (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A sign, a missing digit or a value above 18446744073709551615 ends here, before text is
    // moved.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// The members after the head, as the writer puts them; nothing for anything else.
std::optional<NumberedEvent> read_after_head(std::string_view rest) {
    const auto seq = take_u64(rest);
    if (!seq || !take(rest, kTimestampKey)) return std::nullopt;
    const auto timestamp = take_u64(rest);
    if (!timestamp || !take(rest, kEventKey) || !rest.ends_with(kTail)) return std::nullopt;
    // Of {"type":"text_delta","delta":"a"}}} the last two braces go and the event's own stays.
    rest.remove_suffix(kTail.size());
    auto event = json::from_text<SessionEventKind>(rest);
    if (!event) return std::nullopt;
    return NumberedEvent{*seq, *timestamp, std::move(*event)};
}

}  // namespace

EventNotificationWriter::EventNotificationWriter(std::string_view session_id,
                                                 std::string_view daemon_epoch)
    : head_(notification_head(session_id, daemon_epoch)) {}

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

Result<NumberedEvent, json::ReadError> EventNotificationReader::read(
    std::string_view notification) {
    // rest is a copy, so notification stays whole for the full read below. An empty head_ would
    // match every text, so it is ruled out first.
    if (std::string_view rest = notification; !head_.empty() && take(rest, head_)) {
        if (auto read = read_after_head(rest)) return std::move(*read);
    }
    // Read whole: it decides, and names the session and run to expect.
    if (!notification.starts_with(params_head()) || !notification.ends_with(rpc::frame_end)) {
        return fail(json::ReadError{"not an event notification"});
    }
    constexpr std::size_t head = EventNotificationWriter::envelope_offset();
    auto envelope = json::from_text<EventEnvelope>(
        notification.substr(head, notification.size() - head - rpc::frame_end.size()));
    if (!envelope) return fail(std::move(envelope).error());
    // Set only after a good read: a failed one leaves the earlier head in place.
    head_ = notification_head(envelope->session_id, envelope->daemon_epoch);
    return NumberedEvent{envelope->seq, envelope->timestamp_ms, std::move(envelope->event)};
}

}  // namespace kavrel::wire
