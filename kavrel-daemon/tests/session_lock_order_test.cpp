// The session service in-process on a real state: opening a session never holds the registry
// lock while it waits for a session bus.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "admission_harness.h"
#include "engine/mock/mock_engine.h"
#include "session/registry_access.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"
#include "state/daemon_state.h"
#include "support/coroutines.h"
#include "support/temp_dir.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Runtime = kavrel::testing::TestRuntime;

using BusLock = runtime::Guarded<SessionBusState>::Lock;

// Spawned on the runtime; the future is ready when the body has finished.
template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> body) {
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    auto wrapped = [](asio::awaitable<T> b,
                      std::shared_ptr<std::promise<T>> d) -> asio::awaitable<void> {
        d->set_value(co_await std::move(b));
    };
    asio::co_spawn(rt.executor(), wrapped(std::move(body), std::move(done)), asio::detached);
    return result;
}

asio::awaitable<bool> register_session(std::shared_ptr<DaemonState> state,
                                       std::shared_ptr<SessionBus> bus, std::string id) {
    std::shared_ptr<Engine> engine = MockEngine::create(bus);
    auto sessions = co_await state->sessions.lock();
    co_return sessions->emplace(std::move(id), SessionHandle{std::move(engine), std::move(bus)})
        .second;
}

asio::awaitable<std::optional<BusLock>> lock_bus(std::shared_ptr<SessionBus> bus) {
    co_return co_await bus->lock_state();
}

asio::awaitable<bool> registry_answers(std::shared_ptr<DaemonState> state) {
    co_return (co_await find_session(*state, "another")) == nullptr;
}

// A load that finds its id taken when it comes to register must let go of the registry
// before it reads the other session's bus: while that bus is busy, every other registry
// reader (status, attach, the idle watcher) would wait behind the load.
TEST(SessionLockOrder, ALoadThatFindsItsIdTakenReadsTheOtherBusOutsideTheRegistryLock) {
    Runtime rt;
    kavrel::testing::TempDir home;
    // One thread, held by the test, so that the load waits in its first file job until the
    // id has been taken behind its back.
    asio::thread_pool files(1);
    std::promise<void> gate;
    asio::post(files, [opened = gate.get_future().share()] { opened.wait(); });

    auto state = std::make_shared<DaemonState>();
    state->home = home.path();
    state->daemon_epoch = std::string(testing::kEpoch);
    state->mock_engine = true;
    state->executor = rt.executor();
    state->blocking_executor = files.get_executor();
    state->session_service = make_session_service();

    wire::LoadSessionRequest request;
    request.session_id = "taken";
    std::future<Result<wire::LoadSessionResponse, rpc::RpcError>> load =
        start(rt, state->session_service->session_load(state, request));
    std::this_thread::sleep_for(100ms);  // past its first registry lookup

    wire::SessionMeta meta;
    meta.session_id = "taken";
    meta.cwd = "/elsewhere";
    meta.engine = "mock";
    std::shared_ptr<SessionBus> other = SessionBus::create(state->daemon_epoch, meta, 64, 1 << 20);
    EXPECT_TRUE(rt.run(register_session(state, other, "taken")));
    std::optional<BusLock> held = rt.run(lock_bus(other));

    gate.set_value();
    std::this_thread::sleep_for(200ms);  // the load has come to register and waits for the bus
    std::future<bool> lookup = start(rt, registry_answers(state));
    EXPECT_EQ(lookup.wait_for(5s), std::future_status::ready)
        << "the registry stayed locked while the load waited for a bus";

    held.reset();
    ASSERT_EQ(load.wait_for(10s), std::future_status::ready);
    Result<wire::LoadSessionResponse, rpc::RpcError> loaded = load.get();
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->already_open);
    EXPECT_EQ(loaded->cwd, "/elsewhere");
    EXPECT_EQ(loaded->engine, "mock");
    EXPECT_TRUE(lookup.get());
    files.join();
}

}  // namespace
}  // namespace kavrel::daemon
