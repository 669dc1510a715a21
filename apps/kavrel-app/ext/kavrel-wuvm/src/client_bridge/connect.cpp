// connect and connectForceDrain, and the pump that hands session-list changes to listeners.

#include <string_view>

#include "client_bridge/js_client_event.h"
#include "client_bridge/native_client_bodies.h"
#include "client_bridge/program_discovery.h"
#include "text/utf8.h"

namespace kavrel::wuvm::client_bridge {

namespace {

// The handshake's client name when the interface names none.
constexpr std::string_view kDefaultClientName = "kavrel-desktop-wuv";

// Rejection text when the caller names no daemon program and discovery finds none.
constexpr std::string_view kDaemonNotFound =
    "kavrel-daemon binary not found (build it with `cmake --build --preset default --target "
    "kavrel-daemon` or set KAVREL_DAEMON_BIN)";

// A worker named "kavrel-agent..." finds its own mode; any other program is named to the daemon.
bool is_kavrel_agent(const std::filesystem::path& program) {
    // Judges the file name alone: /opt/x/kavrel-agent-2 matches, /usr/bin/python3 does not. A name
    // that is not valid UTF-8 counts as another program.
    const std::string name = program.filename().string();
    return text::utf8::is_valid(name) && name.starts_with("kavrel-agent");
}

// Holds its connection weakly: disconnect, a later connect and the object's collection close
// the pipe at once, and the broadcast then closes and ends the pump.
host::UiTask run_sessions_changed_pump(host::Host& host, client::SessionsChangedReceiver changes,
                                       Cell cell, std::weak_ptr<client::DaemonClient> connection) {
    for (;;) {
        // Waits in the background, since a quiet subscription must not keep the process open.
        auto next = co_await on_bridge(host, changes.recv(), Wait::in_background);
        if (!next) break;
        std::string text;
        if (*next) {
            text = sessions_changed_text((**next)->session_id, (**next)->change);
        } else if (next->error().kind == runtime::RecvError::Kind::Lagged) {
            // The receiver fell behind and changes were lost, so listeners get an empty session id
            // and "unknown" in place of the missed ones. Any other receive error ends the pump.
            text = sessions_changed_text("", "unknown");
        } else {
            break;
        }
        std::optional<std::vector<host::Function>> listeners;
        {
            auto state = cell->borrow();
            if (!state) break;
            // No list means that the state no longer holds this connection, and the pump ends. The
            // borrow is over before the listeners run, so that they can call back into the client.
            listeners = (*state)->listeners_for(connection);
        }
        if (!listeners) break;
        call_listeners(*listeners, text);
    }
    co_return host::Value(host::Undefined{});
}

}  // namespace

// Turns the JavaScript arguments into launch options without starting anything. It fails only when
// no daemon program can be named.
Result<client::ConnectOptions, std::string> connect_options(const ConnectArgs& args,
                                                            bool force_drain) {
    client::ConnectOptions options;
    // A program given by the caller wins, and discovery is then not run.
    if (auto given = trimmed(args.daemon_binary)) {
        options.daemon_binary = *given;
    } else if (auto found = discover_daemon_binary()) {
        options.daemon_binary = *found;
    } else {
        return fail(std::string(kDaemonNotFound));
    }
    // At most one mock switch goes to the daemon: mock_engine hides tolv_use_mock when both are
    // true, and the agent lookup happens only for the latter.
    if (args.mock_engine.value_or(false)) {
        options.daemon_args.push_back("--mock-engine");
    } else if (args.tolv_use_mock.value_or(false)) {
        options.daemon_args.push_back("--tolv-use-mock");
        if (auto agent = discover_agent_binary(); agent && !is_kavrel_agent(*agent)) {
            options.daemon_args.push_back("--python-bin");
            // Daemon arguments are text, so bytes of the path that are not UTF-8 are replaced.
            options.daemon_args.push_back(text::utf8::replace_invalid(agent->string()));
        }
    }
    // Tests whether a value was given, not its size, so an explicit 0 is passed on too.
    if (args.idle_timeout_secs) {
        options.daemon_args.push_back("--idle-timeout-secs");
        options.daemon_args.push_back(std::to_string(*args.idle_timeout_secs));
    }
    options.home = trimmed(args.home);
    options.client_name = args.client_name.value_or(std::string(kDefaultClientName));
    options.startup_timeout = std::chrono::seconds(10);
    options.force_drain = force_drain;
    options.replace_outdated = true;
    return options;
}

host::UiTask connect_native_client(host::Host& host, Cell cell, ConnectArgs args,
                                   bool force_drain) {
    auto options = connect_options(args, force_drain);
    if (!options) co_return fail(rejection(std::move(options).error()));
    auto opened = co_await on_bridge(host, client::DaemonClient::connect(std::move(*options)));
    if (!opened) co_return fail(rejection(kWorkerCancelled));
    if (!*opened) co_return fail(rejection(client_error_message(opened->error())));
    Client connection = std::move(*opened).value();
    // Subscribed before anything else, so no change after this point is missed.
    client::SessionsChangedReceiver changes = connection->subscribe_sessions_changed();
    // Refers into the connection, which the local handle keeps alive until the reply text is
    // written.
    const wire::HandshakeResponse& handshake = connection->handshake();
    {
        // The connection goes into the state before the pump starts, because the pump asks the
        // state whether it is still the current one. If the borrow fails, no pump is started.
        auto state = cell->borrow_mut();
        if (!state) co_return fail(rejection(std::move(state).error().text));
        (*state)->store_connection(connection, handshake.daemon_epoch, handshake.engine_default);
    }
    run_sessions_changed_pump(host, std::move(changes), cell, connection).start([](host::Outcome) {
    });
    co_return host::Value(client::codec::js_text(handshake));
}

}  // namespace kavrel::wuvm::client_bridge
