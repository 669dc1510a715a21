// Opening a session on an ACP worker and keeping the worker's permission mode in step with
// the session's.

#include <utility>

#include "engine/acp/acp_readers.h"
#include "engine/acp/acp_worker.h"
#include "engine/acp/config_options.h"
#include "engine/acp/replay_history.h"
#include "engine/acp/worker_params.h"
#include "engine/engine.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"
#include "wire/methods.h"
#include "workspace/resolve_path.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// The worker's view of the working folder, when it reports a usable one.
asio::awaitable<void> adopt_worker_cwd(const json::Value& reply, SessionBus& bus) {
    // "tolv/cwd" is one member name, which a pointer path would split.
    const json::Value* meta = reply.find("_meta");
    const std::string* cwd = meta ? text_member(*meta, "tolv/cwd") : nullptr;
    if (cwd == nullptr) co_return;
    if (text::trim_white_space(*cwd).empty()) co_return;
    auto state = co_await bus.lock_state();
    if (state->live.session_meta.cwd == *cwd) co_return;
    state->live.session_meta.cwd = *cwd;
    bus.publish_meta_updated(*state);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<AcpWorker>, AcpError>> AcpWorker::open_session(
    std::shared_ptr<SpawnedWorker> spawned, std::string acp_session_id, std::string cwd,
    std::shared_ptr<SessionBus> bus, std::optional<std::string> permission_mode, bool load) {
    std::string program = spawned->program;
    // Errors are decorated before the worker is ended, so that lines it writes just after its
    // answer still reach the tail.
    if (spawned->closed->load()) {
        AcpError decorated =
            co_await with_stderr_tail(AcpError::closed(), std::move(program), spawned->stderr_tail);
        co_await spawned->shutdown();
        co_return fail(std::move(decorated));
    }
    json::Array servers = build_mcp_servers_param(spawned->home);

    // Bound before anything is sent, so that no notification of the session is lost.
    std::shared_ptr<AcpWorker> worker =
        co_await AcpWorker::bind(std::move(spawned), acp_session_id, bus, load);
    const std::string folder = canonical_folder_text(cwd);
    json::Value params =
        load ? session_load_params(acp_session_id, folder, std::move(servers), permission_mode)
             : session_new_params(acp_session_id, folder, std::move(servers), permission_mode);
    Result<json::Value, AcpError> reply = co_await worker->call(
        load ? wire::acp_method::session_load : wire::acp_method::session_new, std::move(params));
    if (!reply) {
        AcpError decorated = co_await with_stderr_tail(std::move(reply).error(), std::move(program),
                                                       worker->stderr_tail);
        worker.reset();
        co_return fail(std::move(decorated));
    }

    if (load) {
        co_await finish_replay(worker->tables->replay, *bus);
    } else {
        // A standard agent chooses the id itself and refuses any other; ours stays when it
        // names none.
        std::string chosen = acp_session_id;
        if (const json::Value* id = reply->find("sessionId");
            id && id->is_string() && !id->as_string().empty()) {
            chosen = id->as_string();
        }
        co_await worker->set_acp_session_id(std::move(chosen));
    }
    co_await adopt_worker_cwd(*reply, *bus);
    if (const std::string* mode = text_at(*reply, "/modes/currentModeId")) {
        co_await bus->set_permission_mode(*mode);
    }
    co_await note_available_modes(*reply, worker->tables->offer);
    co_await apply_config_option_update(*reply, *bus, worker->tables->offer);
    if (permission_mode) {
        wire::SessionStateSnapshot snapshot = co_await bus->snapshot();
        if (snapshot.session_meta.permission_mode != *permission_mode) {
            auto applied = co_await worker->set_permission_mode(*permission_mode);
            if (!applied) co_return fail(std::move(applied).error());
        }
    }
    co_return worker;
}

Engine::Outcome<std::string> AcpWorker::set_permission_mode(std::string mode) {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    if (mode == "always-approve") {
        json::Object params;
        params.append_new("permission_mode", mode);
        auto written =
            co_await notify(wire::acp_method::yolo_mode_changed, json::Value(std::move(params)));
        if (!written) co_return fail(std::move(written).error());
    } else if (mode == "auto" || mode == "ask") {
        bool listed = false;
        {
            auto offer = co_await worker->tables->offer.lock();
            listed = offer->lists_mode(mode);
        }
        // A standard agent refuses a mode it does not have; the mode is then the daemon's
        // alone, kept in the meta beside the approvals it governs.
        if (!listed) {
            co_await worker->bus->set_permission_mode(mode);
            co_return mode;
        }
        json::Object params;
        params.append_new("sessionId", worker->acp_session_id);
        params.append_new("modeId", mode);
        auto reply =
            co_await call(wire::acp_method::session_set_mode, json::Value(std::move(params)));
        if (!reply) co_return fail(std::move(reply).error());
    } else {
        co_return fail(AcpError::rpc(-32602, "unknown permission mode: " + mode));
    }
    co_await worker->bus->set_permission_mode(mode);
    co_return mode;
}

}  // namespace kavrel::daemon
