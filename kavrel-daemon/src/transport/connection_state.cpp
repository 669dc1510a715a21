#include "transport/connection_state.h"

namespace kavrel::daemon {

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
