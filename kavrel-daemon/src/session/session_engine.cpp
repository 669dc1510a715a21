/*
 * Turns the engine text of a create or load request into a name to report and a kind to run,
 * before anything is opened.
 */
#include "session/session_engine.h"

#include "json/value.h"
#include "text/characters.h"
#include "text/quote.h"

namespace kavrel::daemon {

Result<SessionEngine, rpc::RpcError> resolve_session_engine(
    const DaemonState& state, const std::optional<std::string>& requested) {
    std::string name;
    if (requested) name = std::string(text::trim_white_space(*requested));
    // An absent request and a blank one both end here as an empty name, so "  " gives the daemon's
    // default.
    if (name.empty()) {
        name = state.engine_default();
    } else if (name != "python" && name != "rust" && name != "mock") {
        json::Object data;
        data.insert("reason", json::Value(rpc::reason::unknown_engine));
        return fail(rpc::RpcError{
            rpc::code::invalid_params,
            "unknown engine " + text::quoted_text(name) + ": use python, rust or mock",
            json::Value(std::move(data))});
    }
    // Mock stands unless both tests below allow a change: "rust" gives the rust kind on an
    // ordinary daemon, mock on a mock-engine one.
    EngineKind kind = EngineKind::mock;
    if (!state.mock_engine && name == "python") kind = EngineKind::python;
    if (!state.mock_engine && name == "rust") kind = EngineKind::rust;
    return SessionEngine{std::move(name), kind};
}

}  // namespace kavrel::daemon
