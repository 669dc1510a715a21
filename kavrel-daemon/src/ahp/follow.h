#pragma once

// Following daemon sessions: each followed session's projection, its forwarder turning the
// session's events into actions, and its resynchronisation when the forwarder falls behind.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>

#include "ahp/server.h"
#include "session_bus/event_log.h"
#include "wire/session_events.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

// Nothing for a session already followed or gone.
boost::asio::awaitable<void> follow_session(std::shared_ptr<AhpServer> server,
                                            std::string session_id);
// Events as the session bus hands them on (each its envelope's JSON text), in order.
void forward_session_events(AhpServer& server, const std::string& session_id,
                            std::span<const SharedEvent> events,
                            wire::EventNotificationReader& reader);
// The projection rebuilt from the snapshot; its watchers are closed to reconnect.
void resync_session(AhpServer& server, const std::string& session_id,
                    const wire::SessionStateSnapshot& snapshot);

}  // namespace kavrel::daemon
