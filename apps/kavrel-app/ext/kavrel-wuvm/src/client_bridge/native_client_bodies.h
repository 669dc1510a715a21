#pragma once

// The members of KavrelNativeClient whose bodies do more than the common road: connect and
// the session-list pump, attach and the event pumps, and the daemon's
// exit and update stops.

#include <cstdint>
#include <optional>
#include <string>

#include "client_bridge/promise_road.h"

namespace kavrel::wuvm::client_bridge {

struct ConnectArgs {
    std::optional<std::string> home;
    std::optional<std::string> daemon_binary;
    std::optional<bool> mock_engine;
    std::optional<std::string> client_name;
    std::optional<std::uint32_t> idle_timeout_secs;
    std::optional<bool> tolv_use_mock;
};

// What connect hands the client library; fails with the binary-not-found text.
Result<client::ConnectOptions, std::string> connect_options(const ConnectArgs& args,
                                                            bool force_drain);
host::UiTask connect_native_client(host::Host& host, Cell cell, ConnectArgs args, bool force_drain);

host::UiTask attach_session(host::Host& host, Cell cell, std::string session_id, ResumePoint asked);

host::UiTask shutdown_for_app_exit(host::Host& host, Cell cell, bool force);
// Blocks the UI thread for at most 160 ms.
bool shutdown_for_app_exit_sync(NativeClientState& state);
host::UiTask stop_daemon_for_update(host::Host& host, Cell cell, std::optional<std::string> home,
                                    bool force);

}  // namespace kavrel::wuvm::client_bridge
