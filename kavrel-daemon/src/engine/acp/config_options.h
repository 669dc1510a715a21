#pragma once

// The session settings a worker reports ("configOptions", mode changes, slash commands) kept
// in step with the session's meta. Every change is published as session_meta_updated, and only
// a change is.

#include <boost/asio/awaitable.hpp>
#include <span>

#include "engine/acp/worker_tables.h"
#include "json/value.h"

namespace kavrel::daemon {

class SessionBus;

// The elements of a "configOptions" array: the model and thinking-level lists first, then the
// current values of the model, thinking level and mode. `offer` learns the ids of the options
// recognised and the choices of a mode option.
boost::asio::awaitable<void> sync_config_options(std::span<const json::Value> options,
                                                 SessionBus& bus, GuardedOffer& offer);

// The "session/update" kinds "current_mode_update", "config_option_update" and
// "available_commands_update", each given its update object. The second is also how the
// replies of "session/new", "session/load" and "session/set_config_option" are read.
boost::asio::awaitable<void> apply_current_mode_update(const json::Value& update, SessionBus& bus);
boost::asio::awaitable<void> apply_config_option_update(const json::Value& update, SessionBus& bus,
                                                        GuardedOffer& offer);

// The mode ids a "session/new" or "session/load" reply lists in "modes" "availableModes".
boost::asio::awaitable<void> note_available_modes(const json::Value& reply, GuardedOffer& offer);
boost::asio::awaitable<void> apply_available_commands_update(const json::Value& update,
                                                             SessionBus& bus);

}  // namespace kavrel::daemon
