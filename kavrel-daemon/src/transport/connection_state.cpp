#include "transport/connection_state.h"

namespace kavrel::daemon {

ConnectionState::~ConnectionState() {
    for (auto& [session_id, pusher] : attachments) pusher.abort();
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
