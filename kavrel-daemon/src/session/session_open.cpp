#include "session/session_open.h"

#include <utility>
#include <vector>

#include "engine/acp/acp_worker.h"
#include "engine/acp/warm_spare.h"
#include "engine/mock/mock_engine.h"
#include "engine/permission_mode.h"
#include "home/transcripts.h"
#include "runtime/blocking_job.h"
#include "session/session_common.h"
#include "session_bus/session_bus.h"
#include "workspace/service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

using OpenedEngine = Result<std::shared_ptr<Engine>, rpc::RpcError>;

// A loaded mock session has no worker to replay its conversation: the saved transcript's
// messages go onto the bus as they were committed. A transcript that cannot be read counts
// as empty.
asio::awaitable<void> publish_saved_history(const DaemonState& state, std::string session_id,
                                            SessionBus& bus) {
    auto history_job = [home = state.home, session_id = std::move(session_id)] {
        return home::load_session_history(home, session_id);
    };
    auto history =
        co_await runtime::run_blocking_job(state.blocking_executor, std::move(history_job));
    if (!history) co_return;
    for (wire::CommittedMessage& message : *history) {
        wire::event::MessageCommitted committed{std::move(message)};
        co_await bus.publish(std::move(committed));
    }
}

// The mock engine over the bus, with the requested mode applied.
asio::awaitable<OpenedEngine> open_mock_engine(const DaemonState& state,
                                               const SessionOpening& opening,
                                               std::shared_ptr<SessionBus> bus) {
    if (opening.load) co_await publish_saved_history(state, opening.session_id, *bus);
    std::shared_ptr<MockEngine> mock = MockEngine::create(std::move(bus));
    if (opening.permission_mode) {
        auto mode = co_await mock->set_permission_mode(*opening.permission_mode);
        if (!mode) co_return fail(invalid_params_from_display(mode.error()));
    }
    co_return std::shared_ptr<Engine>(std::move(mock));
}

// A worker of the chosen kind that has opened (or reloaded) the session in its folder.
asio::awaitable<OpenedEngine> open_worker_engine(DaemonState& state, SessionOpening opening,
                                                 std::shared_ptr<SessionBus> bus) {
    // Checked before any worker starts.
    if (auto valid = validate_permission_mode(opening.permission_mode); !valid) {
        co_return fail(invalid_params_from_display(valid.error()));
    }
    auto spawned = co_await start_session_worker(state, opening.engine.kind);
    if (!spawned) co_return fail(agent_failure(spawned.error()));
    auto opened = co_await AcpWorker::open_session(
        std::move(spawned).value(), std::move(opening.session_id), std::move(opening.cwd),
        std::move(bus), std::move(opening.permission_mode), opening.load);
    // The spare was taken (or was never there): the next session should find one again.
    co_await ensure_warm_standby(state);
    if (!opened) co_return fail(agent_failure(opened.error()));
    co_return std::shared_ptr<Engine>(std::move(opened).value());
}

asio::awaitable<OpenedEngine> open_engine(DaemonState& state, SessionOpening opening,
                                          std::shared_ptr<SessionBus> bus) {
    if (opening.engine.kind == EngineKind::mock) {
        co_return co_await open_mock_engine(state, opening, std::move(bus));
    }
    co_return co_await open_worker_engine(state, std::move(opening), std::move(bus));
}

}  // namespace

asio::awaitable<Result<OpenedSession, rpc::RpcError>> open_and_register(
    std::shared_ptr<DaemonState> state, SessionOpening opening) {
    auto allowed =
        co_await check_always_approve_allowed(*state, opening.cwd, opening.permission_mode);
    if (!allowed) co_return fail(std::move(allowed).error());

    wire::SessionMeta meta =
        initial_session_meta(opening.session_id, opening.cwd, opening.engine.name,
                             opening.engine.kind, opening.permission_mode);
    meta.worktree_path = opening.worktree_path;
    meta.workspace_root = opening.workspace_root;
    std::shared_ptr<SessionBus> bus = SessionBus::create(
        state->daemon_epoch, std::move(meta), state->max_log_events, state->max_log_bytes);

    const std::string session_id = opening.session_id;
    OpenedEngine opened = co_await open_engine(*state, std::move(opening), bus);
    if (!opened) co_return fail(std::move(opened).error());
    std::shared_ptr<Engine> engine = std::move(opened).value();

    // Looked up and inserted in one hold: a concurrent opener of the same id finds either
    // nothing or the whole session. The first one's bus is read after the lock is gone.
    std::shared_ptr<SessionBus> first;
    {
        auto sessions = co_await state->sessions.lock();
        if (auto found = sessions->find(session_id); found != sessions->end()) {
            first = found->second.bus;
        } else {
            sessions->emplace(session_id, SessionHandle{std::move(engine), bus});
            notify_session_added(*state, session_id);
        }
    }
    if (first) co_return OpenedSession{std::move(first), true};
    co_return OpenedSession{std::move(bus), false};
}

asio::awaitable<Result<void, rpc::RpcError>> check_always_approve_allowed(
    const DaemonState& state, std::string folder, std::optional<std::string> mode) {
    if (!mode || !is_always_approve(*mode)) co_return Result<void, rpc::RpcError>();
    bool trusted = false;
    if (state.workspaces) trusted = co_await state.workspaces->trust_status(std::move(folder));
    if (trusted) co_return Result<void, rpc::RpcError>();
    co_return fail(rpc::rpc_error(rpc::code::untrusted_project,
                                  std::string(rpc::message::always_approve_untrusted),
                                  rpc::reason::untrusted_project));
}

}  // namespace kavrel::daemon
