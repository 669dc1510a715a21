// Create, list, close and delete; the always-approve guard.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/acp/acp_worker.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "session/session_common.h"
#include "session/session_engine.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"
#include "state/blocking_job.h"
#include "text/characters.h"
#include "transport/admission.h"
#include "workspace/service.h"
#include "workspace/session_transcripts.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

rpc::RpcError session_already_exists(const std::string& id) {
    return rpc_error_with_reason_text(rpc::code::invalid_params,
                                      rpc::reason::session_already_exists,
                                      std::string(rpc::message::session_already_exists) + id);
}

constexpr std::chrono::seconds kWorkerDeleteLimit{3};

// Whichever of the worker's answer and the time limit comes first fires it.
struct FirstOf {
    std::mutex lock;
    std::optional<runtime::OneShot<bool>::Sender> sender;

    void fire() {
        std::optional<runtime::OneShot<bool>::Sender> taken;
        {
            std::lock_guard<std::mutex> held(lock);
            taken = std::exchange(sender, std::nullopt);
        }
        if (taken) taken->send(true);
    }
};

asio::awaitable<void> worker_delete_task(std::shared_ptr<AcpWorker> worker,
                                         std::shared_ptr<FirstOf> done) {
    (void)co_await AcpWorker::delete_session(std::move(worker));
    done->fire();
}

asio::awaitable<void> delete_limit_task(std::shared_ptr<FirstOf> done) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kWorkerDeleteLimit);
    co_await limit.async_wait(asio::use_awaitable);
    done->fire();
}

// The worker's "_tolv/session/delete", waited for no longer than the limit; its outcome is
// of no interest.
asio::awaitable<void> delete_on_worker(std::shared_ptr<AcpWorker> worker) {
    const asio::any_io_executor executor =
        runtime::unstranded_executor(co_await asio::this_coro::executor);
    auto [sender, receiver] = runtime::OneShot<bool>::make();
    auto done = std::make_shared<FirstOf>();
    done->sender.emplace(std::move(sender));
    runtime::TaskHandle<void> request =
        runtime::spawn_task(executor, worker_delete_task(std::move(worker), done), "acp-delete");
    runtime::TaskHandle<void> limit =
        runtime::spawn_task(executor, delete_limit_task(done), "acp-delete-limit");
    request.set_abort_on_drop(true);
    limit.set_abort_on_drop(true);
    (void)co_await receiver.recv();
}

// The session's handle, taken out of the registry; nothing when no session has the id.
asio::awaitable<std::optional<SessionHandle>> take_session(DaemonState& state,
                                                           const std::string& id) {
    auto sessions = co_await state.sessions.lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) co_return std::nullopt;
    std::optional<SessionHandle> removed = std::move(found->second);
    sessions->erase(found);
    co_return removed;
}

// A running turn keeps its own references; its approvals end here. A worker being deleted
// gets at most 3 s for it, its outcome ignored; a mock engine keeps nothing to delete.
asio::awaitable<void> end_session(DaemonState& state, const std::string& id, SessionHandle& removed,
                                  bool delete_worker_session) {
    co_await removed.bus->resolve_all_approvals("cancelled");
    if (delete_worker_session) {
        if (std::shared_ptr<AcpWorker> worker = removed.engine.acp()) {
            co_await delete_on_worker(std::move(worker));
        }
    }
    removed.engine = Engine();
    notify_session_removed(state, id);
}

}  // namespace

asio::awaitable<Result<void, rpc::RpcError>> check_always_approve_allowed(
    const DaemonState& state, std::string folder, std::optional<std::string> mode) {
    if (!mode || !is_always_approve(*mode)) co_return Result<void, rpc::RpcError>();
    bool trusted = false;
    if (state.workspaces) trusted = co_await state.workspaces->trust_status(std::move(folder));
    if (trusted) co_return Result<void, rpc::RpcError>();
    co_return fail(rpc_error_with_reason(rpc::code::untrusted_project,
                                         rpc::reason::untrusted_project,
                                         rpc::message::always_approve_untrusted));
}

SessionResult<wire::CreateSessionResponse> DaemonSessionService::session_create(
    State state, wire::CreateSessionRequest request) {
    std::string session_id = request.session_id ? *request.session_id : new_uuid_text();
    // Workers name transcript files after the id, and delete refuses such ids: never open one.
    if (unsafe_session_id(text::trim_white_space(session_id))) co_return fail(invalid_session_id());
    if (co_await state->find_session(session_id))
        co_return fail(session_already_exists(session_id));

    auto engine_choice = resolve_session_engine(*state, request.engine);
    if (!engine_choice) co_return fail(std::move(engine_choice).error());
    const SessionEngine chosen = std::move(engine_choice).value();

    std::string cwd = canonical_folder_text(request.cwd);
    auto allowed = co_await check_always_approve_allowed(*state, cwd, request.permission_mode);
    if (!allowed) co_return fail(std::move(allowed).error());

    wire::SessionMeta meta =
        initial_session_meta(session_id, cwd, chosen.name, chosen.kind, request.permission_mode);
    meta.worktree_path = request.worktree_path;
    meta.workspace_root = request.workspace_root;
    std::shared_ptr<SessionBus> bus = SessionBus::create(
        state->daemon_epoch, std::move(meta), state->max_log_events, state->max_log_bytes);

    auto opened = co_await open_session_engine(state, chosen.kind, session_id, cwd, bus,
                                               request.permission_mode, /*load=*/false);
    if (!opened) co_return fail(std::move(opened).error());
    Engine engine = std::move(opened).value();

    {
        auto sessions = co_await state->sessions.lock();
        if (sessions->count(session_id)) co_return fail(session_already_exists(session_id));
        sessions->emplace(session_id, SessionHandle{engine, bus});
    }
    notify_session_added(*state, session_id);

    wire::CreateSessionResponse response;
    response.session_id = std::move(session_id);
    response.daemon_epoch = state->daemon_epoch;
    response.engine = chosen.name;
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
    std::optional<SessionHandle> removed = co_await take_session(*state, session_id);
    if (!removed) co_return false;
    co_await end_session(*state, session_id, *removed, /*delete_worker_session=*/false);
    co_return true;
}

SessionResult<bool> DaemonSessionService::session_delete(State state, std::string session_id) {
    std::string id(text::trim_white_space(session_id));
    if (unsafe_session_id(id)) co_return fail(invalid_session_id());
    std::optional<SessionHandle> removed = co_await take_session(*state, id);
    if (removed) co_await end_session(*state, id, *removed, /*delete_worker_session=*/true);
    auto removal = [home = state->home, id] { return remove_session_transcripts(home, id); };
    Result<bool, std::string> transcript_removed =
        co_await run_blocking_job(state->blocking_executor, std::move(removal));
    co_return removed.has_value() || (transcript_removed && *transcript_removed);
}

}  // namespace kavrel::daemon
