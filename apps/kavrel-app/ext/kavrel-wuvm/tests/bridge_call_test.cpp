// A UI-side task awaiting work on the bridge runtime: the outcome it gets back, the hold it
// keeps on the process meanwhile, and where an exception that escapes the work goes.

#include "client_bridge/bridge_call.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "host/ui_task.h"
#include "support/hang_limit.h"
#include "support/task_log.h"

namespace kavrel::wuvm::client_bridge {
namespace {

// The UI thread of these tests: what is posted, through the host or its door, runs on the
// test's own thread in the order it came.
class UiQueue {
  public:
    void push(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(fn));
        }
        ready_.notify_one();
    }
    // Runs what comes until `done` is set; false when nothing came within the hang limit.
    bool run_until(const bool& done) {
        while (!done) {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_for(lock, testing::kHangLimit, [&] { return !items_.empty(); })) {
                return false;
            }
            std::function<void()> fn = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            fn();
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> items_;
};

class QueueDoor final : public host::UiDoor {
  public:
    explicit QueueDoor(std::shared_ptr<UiQueue> queue) : queue_(std::move(queue)) {}
    void post(std::function<void()> fn) override { queue_->push(std::move(fn)); }

  private:
    std::shared_ptr<UiQueue> queue_;
};

class QueueHost final : public host::Host {
  public:
    void post(std::function<void()> fn) override { queue->push(std::move(fn)); }
    void start_timer(std::uint32_t, std::function<void()>) override { std::abort(); }
    void open_file_dialog(host::FileDialogOptions,
                          std::function<void(host::FileDialogResult)>) override {
        std::abort();
    }
    std::shared_ptr<host::UiDoor> door() override { return std::make_shared<QueueDoor>(queue); }
    void hold() override { ++holds; }
    void release() override { --holds; }

    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
    int holds = 0;
};

asio::awaitable<int> seven(bool throws) {
    co_await asio::this_coro::executor;
    if (throws) throw std::runtime_error("boom");
    co_return 7;
}

enum class Road { call, start };

host::UiTask await_on_bridge(host::Host& host, Road road, bool throws, std::optional<int>& got) {
    if (road == Road::call) {
        got = co_await on_bridge(host, seven(throws));
    } else {
        got = co_await started_on_bridge(host, seven(throws));
    }
    co_return host::Value(host::Undefined{});
}

TEST(BridgeCall, AnExceptionThatEscapesTheWorkIsLoggedAndGivesNoOutcome) {
    struct Case {
        Road road;
        bool throws;
        std::optional<int> outcome;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {Road::call, false, 7, {}},
        {Road::call, true, std::nullopt, {"task bridge-call failed: boom"}},
        {Road::start, false, 7, {}},
        {Road::start, true, std::nullopt, {"task bridge-start failed: boom"}},
    };
    for (const Case& c : cases) {
        const std::string row = (c.road == Road::call ? "on_bridge" : "started_on_bridge") +
                                std::string(c.throws ? ", throwing" : "");
        testing::TaskLogCapture log;
        QueueHost host;
        std::optional<int> got = -1;
        bool done = false;
        await_on_bridge(host, c.road, c.throws, got).start([&](host::Outcome) { done = true; });
        ASSERT_TRUE(host.queue->run_until(done)) << row;
        EXPECT_EQ(got, c.outcome) << row;
        EXPECT_EQ(log.lines(), c.log) << row;
        EXPECT_EQ(host.holds, 0) << row << ": the hold is given back either way";
    }
}

}  // namespace
}  // namespace kavrel::wuvm::client_bridge
