/*
 * Wraps a stretch of an event batch's text as an outgoing item, and creates, shares and ends the
 * record of a connection with its event pushers.
 */
#include "transport/connection_state.h"

#include <span>
#include <utility>

#include "session_bus/event_fanout.h"

namespace kavrel::daemon {

runtime::OutgoingItem event_lines(std::shared_ptr<const EventBatch> batch, std::string_view lines) {
    // `lines` must be a view into this batch's text: a view starting 120 bytes in gives 120, and
    // the line ends are taken from there.
    const std::size_t from = static_cast<std::size_t>(lines.data() - batch->text.data());
    const std::span<const EventBatch::Entry> entries(batch->entries);
    const runtime::LineEnds ends = runtime::LineEnds(entries, &EventBatch::Entry::end).after(from);
    return runtime::OutgoingItem::lines(runtime::SharedText(std::move(batch), lines), ends);
}

void EventPusherHandle::stop() {
    gate.close();
    task.abort();
}

ConnectionState::~ConnectionState() {
    // The connection has ended: its pushers need only end too.
    for (auto& [session_id, pusher] : attachments) pusher.task.abort();
}

ConnectionState new_connection_record(bool authenticated) {
    ConnectionState record;
    record.authenticated = authenticated;
    return record;
}

SharedConnection share_connection(ConnectionState record) {
    return std::make_shared<runtime::Guarded<ConnectionState>>(std::move(record));
}

}  // namespace kavrel::daemon
