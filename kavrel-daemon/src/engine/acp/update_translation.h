#pragma once

// Worker notifications ("session/update", the steer-queue report, the side-question stream)
// turned into session events on the session's bus. Nothing here fails or replies: a
// notification that cannot be used is dropped.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "engine/acp/worker_tables.h"
#include "json/value.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

class SessionBus;

// Completes when every event it made has been published. The references must outlive the
// call: await it directly.
boost::asio::awaitable<void> translate_worker_notification(std::string method, json::Value params,
                                                           SessionBus& bus, WorkerTables& tables);

// Publishes a steer_announced or steer_cleared event while holding `steer_outcomes`, after
// flagging the steer's entry (when there is one), so that the steer request never sees the
// flag before the event is on the bus.
boost::asio::awaitable<void> mark_steer_state(wire::SessionEventKind event,
                                              SteerOutcomes& steer_outcomes, SessionBus& bus);

}  // namespace kavrel::daemon
