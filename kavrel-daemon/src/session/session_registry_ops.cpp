// Create, list, close and delete.

#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/turn_messages.h"
#include "runtime/blocking_job.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "session/registry_access.h"
#include "session/session_common.h"
#include "session/session_engine.h"
#include "session/session_open.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"
#include "workspace/resolve_path.h"
#include "workspace/session_transcripts.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

rpc::RpcError session_already_exists(const std::string& id) {
    return rpc::rpc_error(rpc::code::invalid_params,
                          std::string(rpc::message::session_already_exists) + id,
                          rpc::reason::session_already_exists);
}

// A session taken out of the registry, and whether a turn of it was running then.
struct RemovedSession {
    SessionHandle handle;
    bool turn_running = false;
};

// The session's handle, taken out of the registry; nothing when no session has the id. A
// running turn is put among the ending turns before the session leaves the registry, so that
// it counts as activity without a gap.
asio::awaitable<std::optional<RemovedSession>> take_session(DaemonState& state,
                                                            const std::string& id) {
    std::optional<SessionHandle> found;
    {
        auto sessions = co_await state.sessions.lock();
        auto it = sessions->find(id);
        if (it == sessions->end()) co_return std::nullopt;
        found = it->second;
    }
    const bool turn_running = co_await found->bus->count_turn_until_it_ends(state.ending_turns);
    {
        auto sessions = co_await state.sessions.lock();
        auto it = sessions->find(id);
        // Another close or delete took it meanwhile.
        if (it == sessions->end() || it->second.bus != found->bus) co_return std::nullopt;
        sessions->erase(it);
    }
    co_return RemovedSession{std::move(*found), turn_running};
}

// A running turn is cancelled: nobody can follow it any more, and a closed session should not
// go on changing the user's files unseen. It keeps its own references and ends on its own; its
// approvals end here. A deleted session is deleted on its engine too.
asio::awaitable<void> end_session(DaemonState& state, const std::string& id,
                                  RemovedSession& removed, bool delete_engine_session) {
    if (removed.turn_running) (void)co_await removed.handle.engine->cancel();
    co_await removed.handle.bus->resolve_all_approvals("cancelled");
    if (delete_engine_session) co_await removed.handle.engine->delete_session();
    removed.handle.engine.reset();
    notify_session_removed(state, id);
}

}  // namespace

SessionResult<wire::CreateSessionResponse> DaemonSessionService::session_create(
    State state, wire::CreateSessionRequest request) {
    std::string session_id = request.session_id ? *request.session_id : new_uuid_text();
    // Workers name transcript files after the id, and delete refuses such ids: never open one.
    if (unsafe_session_id(text::trim_white_space(session_id))) co_return fail(invalid_session_id());
    if (co_await find_session(*state, session_id)) {
        co_return fail(session_already_exists(session_id));
    }

    auto engine_choice = resolve_session_engine(*state, request.engine);
    if (!engine_choice) co_return fail(std::move(engine_choice).error());

    SessionOpening opening;
    opening.session_id = session_id;
    opening.cwd = canonical_folder_text(request.cwd);
    opening.engine = std::move(engine_choice).value();
    opening.permission_mode = std::move(request.permission_mode);
    opening.worktree_path = std::move(request.worktree_path);
    opening.workspace_root = std::move(request.workspace_root);
    const std::string engine_name = opening.engine.name;
    auto opened = co_await open_and_register(state, std::move(opening));
    if (!opened) co_return fail(std::move(opened).error());
    if (opened->already_open) co_return fail(session_already_exists(session_id));

    wire::CreateSessionResponse response;
    response.session_id = std::move(session_id);
    response.daemon_epoch = state->daemon_epoch;
    response.engine = engine_name;
    co_return response;
}

asio::awaitable<std::vector<wire::SessionMeta>> DaemonSessionService::session_list(State state) {
    std::vector<std::shared_ptr<SessionBus>> buses;
    {
        auto sessions = co_await state->sessions.lock();
        buses.reserve(sessions->size());
        for (const auto& [id, handle] : *sessions) buses.push_back(handle.bus);
    }
    std::vector<wire::SessionMeta> metas;
    metas.reserve(buses.size());
    for (const std::shared_ptr<SessionBus>& bus : buses) metas.push_back(co_await bus->meta());
    co_return metas;
}

asio::awaitable<bool> DaemonSessionService::session_close(State state, std::string session_id) {
    std::optional<RemovedSession> removed = co_await take_session(*state, session_id);
    if (!removed) co_return false;
    co_await end_session(*state, session_id, *removed, /*delete_engine_session=*/false);
    co_return true;
}

SessionResult<bool> DaemonSessionService::session_delete(State state, std::string session_id) {
    std::string id(text::trim_white_space(session_id));
    if (unsafe_session_id(id)) co_return fail(invalid_session_id());
    std::optional<RemovedSession> removed = co_await take_session(*state, id);
    if (removed) co_await end_session(*state, id, *removed, /*delete_engine_session=*/true);
    auto removal = [home = state->home, id] { return remove_session_transcripts(home, id); };
    Result<bool, std::string> transcript_removed =
        co_await runtime::run_blocking_job(state->blocking_executor, std::move(removal));
    co_return removed.has_value() || (transcript_removed && *transcript_removed);
}

}  // namespace kavrel::daemon
