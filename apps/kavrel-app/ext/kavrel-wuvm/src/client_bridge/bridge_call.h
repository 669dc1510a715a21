#pragma once

// Runs one task of the daemon client on the bridge runtime and hands its outcome back to a
// UI-side task, which does not block meanwhile:
//
//   std::optional<Result<std::string, ClientError>> stop =
//       co_await on_bridge(host, client->prompt(id, text));   // nullopt: the task ended early
//
// The task is detached: once spawned it runs to its end whether or not anyone still waits.
// An exception that escapes it goes to the task log, and the awaiter gets no outcome.
// A call made with Wait::keeps_alive holds the process open until its outcome is back (a
// Promise waiting for its reply); Wait::in_background does not (a pump waiting for events).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "client/bridge_runtime.h"
#include "host/host.h"
#include "runtime/task.h"

namespace kavrel::wuvm::client_bridge {

namespace asio = boost::asio;

enum class Wait { keeps_alive, in_background };

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> outcome_of(asio::awaitable<T> work) {
    co_return co_await std::move(work);
}

}  // namespace detail

template <class T>
class [[nodiscard]] BridgeCall {
  public:
    BridgeCall(host::Host& host, asio::awaitable<T> work, Wait wait)
        : host_(host), work_(std::move(work)), wait_(wait) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> h) {
        if (wait_ == Wait::keeps_alive) host_.hold();
        auto slot = std::make_shared<std::optional<T>>();
        slot_ = slot;
        std::shared_ptr<host::UiDoor> door = host_.door();
        asio::co_spawn(client::bridge_runtime().executor(), detail::outcome_of(std::move(work_)),
                       [door, slot, h, this](std::exception_ptr e, std::optional<T> outcome) {
                           runtime::log_escaped_exception("bridge-call", e);
                           if (!e) *slot = std::move(outcome);
                           door->post([h, this] {
                               if (wait_ == Wait::keeps_alive) host_.release();
                               h.resume();
                           });
                       });
    }

    // None when the task ended without an outcome.
    std::optional<T> await_resume() { return std::move(*slot_); }

  private:
    host::Host& host_;
    asio::awaitable<T> work_;
    Wait wait_;
    std::shared_ptr<std::optional<T>> slot_;
};

// A task started on the bridge runtime at once and awaited later, so that the UI thread does
// other work meanwhile. Awaiting it always suspends: the UI task goes on in a later turn,
// after what was queued before it.
//
//   auto next = started_on_bridge(host, prepare(...));
//   deliver(current);
//   std::optional<T> outcome = co_await std::move(next);
template <class T>
class [[nodiscard]] BridgeStart {
  public:
    BridgeStart(host::Host& host, asio::awaitable<T> work)
        : host_(&host), shared_(std::make_shared<Shared>()) {
        std::shared_ptr<host::UiDoor> door = host.door();
        asio::co_spawn(client::bridge_runtime().executor(), detail::outcome_of(std::move(work)),
                       [door, shared = shared_](std::exception_ptr e, std::optional<T> outcome) {
                           runtime::log_escaped_exception("bridge-start", e);
                           door->post([shared, e, outcome = std::move(outcome)]() mutable {
                               if (!e) shared->outcome = std::move(outcome);
                               shared->done = true;
                               if (shared->waiting) std::exchange(shared->waiting, {}).resume();
                           });
                       });
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        if (!shared_->done) {
            shared_->waiting = h;
            return;
        }
        host_->post([h] { h.resume(); });
    }
    // None when the task ended without an outcome.
    std::optional<T> await_resume() { return std::move(shared_->outcome); }

  private:
    struct Shared {
        std::optional<T> outcome;
        bool done = false;
        std::coroutine_handle<> waiting;
    };
    host::Host* host_;
    std::shared_ptr<Shared> shared_;
};

template <class T>
BridgeStart<T> started_on_bridge(host::Host& host, asio::awaitable<T> work) {
    return BridgeStart<T>(host, std::move(work));
}

template <class T>
BridgeCall<T> on_bridge(host::Host& host, asio::awaitable<T> work, Wait wait = Wait::keeps_alive) {
    return BridgeCall<T>(host, std::move(work), wait);
}

}  // namespace kavrel::wuvm::client_bridge
