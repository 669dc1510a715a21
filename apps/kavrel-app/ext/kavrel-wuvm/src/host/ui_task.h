#pragma once

// The body of a Promise member: a coroutine on the UI thread that ends with the Promise's
// value or error.
//
//   UiTask body(Host& host) {
//       co_await ui_sleep(host, 10);   // other UI work runs meanwhile
//       co_return Value(std::string("done"));
//   }
//
// It starts suspended; `start` runs it up to its first wait and hands the outcome to `done`
// when it ends. A started task owns itself.

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "host/host.h"

namespace kavrel::wuvm::host {

using Outcome = HostResult<Value>;

class [[nodiscard]] UiTask {
  public:
    struct promise_type {
        std::optional<Outcome> outcome;
        std::function<void(Outcome)> done;

        UiTask get_return_object() {
            return UiTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Finish {
            bool await_ready() noexcept { return false; }
            void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                promise_type& p = h.promise();
                auto done = std::move(p.done);
                Outcome outcome = std::move(*p.outcome);
                h.destroy();
                if (done) done(std::move(outcome));
            }
            void await_resume() noexcept {}
        };
        Finish final_suspend() noexcept { return {}; }
        void return_value(Outcome o) { outcome.emplace(std::move(o)); }
        void unhandled_exception() {
            outcome.emplace(fail(HostError{ErrorKind::error, "native task failed"}));
        }
    };

    UiTask(UiTask&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    UiTask& operator=(UiTask&&) = delete;
    ~UiTask() {
        if (h_) h_.destroy();
    }

    void start(std::function<void(Outcome)> done) && {
        h_.promise().done = std::move(done);
        std::exchange(h_, {}).resume();
    }

  private:
    explicit UiTask(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// Waits `ms` milliseconds on the host's UI-thread timer.
struct UiSleep {
    Host& host;
    std::uint32_t ms;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        host.start_timer(ms, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

inline UiSleep ui_sleep(Host& host, std::uint32_t ms) {
    return {host, ms};
}

}  // namespace kavrel::wuvm::host
