/*
 * Builds the JSON texts for session events by hand, key by key, so that their order is fixed. Both
 * kinds share the same two leading keys, and the `first` flag is passed along so the writer knows
 * whether a key opens the object.
 */
#include "client_bridge/js_client_event.h"

#include "json/record.h"
#include "json/writer.h"

namespace kavrel::wuvm::client_bridge {

namespace {

// Every kind begins with its kind and the session.
void begin_event(json::CompactWriter& w, bool& first, std::string_view kind,
                 std::string_view session_id) {
    w.begin_object();
    w.plain_key<4>(first, "kind");
    w.string(kind);
    // The template argument equals the key's length, 10 for session_id, so the two must change
    // together.
    w.plain_key<10>(first, "session_id");
    w.string(session_id);
}

}  // namespace

SessionEventText session_event_text(std::string_view kind, std::string_view session_id,
                                    const wire::EventEnvelope& envelope,
                                    const client::SessionCache& cache) {
    SessionEventText event;
    std::string& out = event.text;
    out.reserve(512);
    {
        json::CompactWriter w(out);
        bool first = true;
        begin_event(w, first, kind, session_id);
        w.plain_key<8>(first, "envelope");
        json::Codec<wire::EventEnvelope>::write(w, envelope);
        w.plain_key<8>(first, "snapshot");
    }
    // Appended after the writer has let go of the text, so the messages are copied once.
    event.snapshot_at = out.size();
    // The cache has to append exactly one JSON value, since the key is already written.
    cache.write_snapshot_text(out);
    // SessionEventText::snapshot() drops exactly this one byte: with 300 bytes of text and
    // snapshot_at 120, it yields the 179 bytes before the brace.
    out += '}';
    return event;
}

std::string sessions_changed_text(std::string_view session_id, std::string_view change) {
    std::string out;
    out.reserve(128);
    json::CompactWriter w(out);
    bool first = true;
    begin_event(w, first, "sessions_changed", session_id);
    w.plain_key<6>(first, "change");
    w.string(change);
    w.end_object(first);
    return out;
}

}  // namespace kavrel::wuvm::client_bridge
