/*
 * Keeps at most one worker of the default kind started ahead of need in the `warm_standby` slot
 * and gives it to a session start that can use it. The slot holds the starter's task handle, so a
 * spare that is still starting already counts as present. Takers swap the slot empty under its
 * lock and join the task after letting the lock go, so two callers cannot get the same spare.
 * Taking the spare does not refill the slot; that needs another call of ensure_warm_standby.
 */
#include "engine/acp/warm_spare.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "engine/acp/acp_worker.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

const WorkerCommand& default_command(const DaemonState& state) {
    return state.default_engine_rust ? state.rust_worker : state.python_worker;
}

asio::awaitable<Result<std::shared_ptr<SpawnedWorker>, AcpError>> fresh_worker(
    WorkerCommand command, std::filesystem::path home) {
    co_return co_await AcpWorker::spawn(std::move(command), std::move(home), false);
}

}  // namespace

asio::awaitable<WarmSpare> warm_standby_task(WorkerCommand command, std::filesystem::path home) {
    auto spawned = co_await AcpWorker::spawn(std::move(command), std::move(home), true);
    // Never reported: the next session start sees the failure and starts its own worker.
    if (!spawned) co_return fail(spawned.error().display());
    co_return std::move(*spawned);
}

asio::awaitable<void> ensure_warm_standby(DaemonState& state) {
    if (state.mock_engine || state.shutdown.is_set()) co_return;
    auto slot = co_await state.warm_standby.lock();
    // Checked again because a stop, or another caller filling the slot, may have come in while
    // this one waited for the lock.
    if (slot->has_value() || state.shutdown.is_set()) co_return;
    asio::any_io_executor runner = state.executor;
    if (!runner) runner = co_await asio::this_coro::executor;
    *slot = runtime::spawn_task(runner, warm_standby_task(default_command(state), state.home),
                                "warm-standby");
}

asio::awaitable<Result<std::shared_ptr<SpawnedWorker>, AcpError>> start_session_worker(
    DaemonState& state, EngineKind kind) {
    if (kind == EngineKind::mock) {
        co_return fail(AcpError::spawn("the mock engine runs no worker"));
    }
    const bool rust = kind == EngineKind::rust;
    // The spare is of the default kind, so a session of the other kind leaves it in the slot.
    if (rust != state.default_engine_rust) {
        co_return co_await fresh_worker(rust ? state.rust_worker : state.python_worker, state.home);
    }
    std::optional<runtime::TaskHandle<WarmSpare>> starter;
    {
        // The inner scope ends the lock before the join below, which can last as long as a
        // worker's start.
        auto slot = co_await state.warm_standby.lock();
        starter = std::exchange(*slot, std::nullopt);
    }
    if (!starter) co_return co_await fresh_worker(default_command(state), state.home);
    // However long its start takes: a second worker would only race it.
    Result<WarmSpare, runtime::TaskError> finished = co_await starter->join();
    // The outer result fails when the task itself did, the inner one when the spawn did. Either
    // way a fresh start decides what the caller gets.
    if (!finished || !*finished) {
        co_return co_await fresh_worker(default_command(state), state.home);
    }
    std::shared_ptr<SpawnedWorker> spare = std::move(**finished);
    if (spare->is_reusable(state.home)) co_return std::move(spare);
    co_await spare->shutdown();
    co_return co_await fresh_worker(default_command(state), state.home);
}

asio::awaitable<void> discard_warm_standby(DaemonState& state) {
    std::optional<runtime::TaskHandle<WarmSpare>> starter;
    {
        auto slot = co_await state.warm_standby.lock();
        starter = std::exchange(*slot, std::nullopt);
    }
    if (!starter) co_return;
    if (!starter->is_finished()) {
        // A process it had already started is killed as its handle goes.
        starter->abort();
        (void)co_await starter->join();
        co_return;
    }
    Result<WarmSpare, runtime::TaskError> finished = co_await starter->join();
    if (finished && *finished) co_await (**finished)->shutdown();
}

asio::awaitable<void> apply_config(DaemonState& state) {
    // The slot has to be emptied first, since ensure_warm_standby leaves an occupied one alone.
    co_await discard_warm_standby(state);
    co_await ensure_warm_standby(state);
}

}  // namespace kavrel::daemon
