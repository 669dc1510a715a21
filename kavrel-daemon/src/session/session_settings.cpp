// Permission mode, thinking level and model of an open session.

#include <array>
#include <string_view>

#include "engine/engine.h"
#include "session/registry_access.h"
#include "session/session_common.h"
#include "session/session_open.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// Each setter looks up the open session, asks its engine to make the change and replies with the
// setting as text; the first step that fails ends the call with its error. Thinking level and
// model go to the session's bus only after the engine has taken them, so a refused change never
// reaches the bus from here. Permission mode takes another path: it is first checked together with
// the session's cwd, and nothing is written to the bus afterwards.
constexpr std::array<std::string_view, 6> kThinkingLevels = {"off",    "minimal", "low",
                                                             "medium", "high",    "xhigh"};

// The match is exact and case-sensitive: "high" passes at the fifth entry, while "High" or an
// empty text runs through all six and fails.
bool is_thinking_level(std::string_view text) {
    for (std::string_view level : kThinkingLevels) {
        if (level == text) return true;
    }
    return false;
}

}  // namespace

SessionResult<std::string> DaemonSessionService::session_set_permission_mode(State state,
                                                                             std::string session_id,
                                                                             std::string mode) {
    auto handle = co_await require_session(*state, std::move(session_id));
    if (!handle) co_return fail(std::move(handle).error());
    wire::SessionMeta meta = co_await handle->bus->meta();
    auto allowed = co_await check_always_approve_allowed(*state, std::move(meta.cwd), mode);
    if (!allowed) co_return fail(std::move(allowed).error());
    auto now = co_await handle->engine->set_permission_mode(std::move(mode));
    if (!now) co_return fail(worker_error_passed_on(now.error()));
    // Replies with the mode the engine reports back, not with the text that was asked for.
    co_return std::move(now).value();
}

SessionResult<std::string> DaemonSessionService::session_set_thinking_level(State state,
                                                                            std::string session_id,
                                                                            std::string level) {
    auto handle = co_await require_session(*state, std::move(session_id));
    if (!handle) co_return fail(std::move(handle).error());
    // Checked after the lookup, so an unknown session with a bad level gets the session's error; a
    // level outside the list never gets to the engine.
    if (!is_thinking_level(level)) {
        co_return fail(rpc::rpc_error(rpc::code::invalid_params,
                                      std::string(rpc::message::unknown_thinking_level) + level));
    }
    auto set = co_await handle->engine->set_thinking_level(level);
    if (!set) co_return fail(worker_error_passed_on(set.error()));
    // The engine was opened on the handle's bus.
    co_await handle->bus->set_thinking_level(level);
    co_return level;
}

SessionResult<std::string> DaemonSessionService::session_set_model(State state,
                                                                   std::string session_id,
                                                                   std::string model) {
    auto handle = co_await require_session(*state, std::move(session_id));
    if (!handle) co_return fail(std::move(handle).error());
    // No list is consulted here: whether a model name is acceptable is left to the engine.
    auto set = co_await handle->engine->set_model(model);
    if (!set) co_return fail(worker_error_passed_on(set.error()));
    co_await handle->bus->set_model(model);
    co_return model;
}

}  // namespace kavrel::daemon
