/*
 * Plays the daemon's end of the pipe inside the test process. start() sets everything up and
 * spawns an accept loop, which spawns a serve task for each connection; that task records the
 * methods it reads and replies from the answers fixed at the start. Tests see the outcome through
 * asked() and stopped(). A drain that goes through ends the loop and frees the lock once its reply
 * has been sent.
 */
#pragma once

// A stand-in daemon on a real pipe, for the daemons connect must replace or refuse: it holds
// the home's daemon.lock, publishes daemon.json under this test's pid, and answers the
// handshake, "kavrel/daemon/status" and "kavrel/daemon/drain_and_restart" as configured. When
// it agrees to drain it stops listening and frees the lock, as a real daemon does.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_daemon_side.h"
#include "client_home.h"
#include "home/home.h"
#include "platform/file_lock.h"
#include "runtime/task.h"

namespace kavrel::client::testing {

struct FakeDaemonAnswers {
    std::string daemon_version = "1.7.0";
    std::string protocol_version = "0.2.0";
    bool compatible = true;
    std::uint64_t active_turns = 0;
    // A forced drain goes through even when this is false; active_turns is just reported and
    // refuses nothing.
    bool drain_agrees = true;
};

class FakeDaemon : public std::enable_shared_from_this<FakeDaemon> {
  public:
    // The order matters: the lock is taken and the pipe created before the discovery record is
    // written, so a client that finds the record finds a daemon behind it.
    static std::shared_ptr<FakeDaemon> start(const asio::any_io_executor& executor,
                                             const DaemonHome& home, FakeDaemonAnswers answers) {
        auto fake = std::make_shared<FakeDaemon>(std::move(answers));
        std::filesystem::create_directories(home.home() / "daemon");
        auto lock = platform::FileLock::open(home::daemon_lock_path(home.home()));
        EXPECT_TRUE(lock && lock->try_lock());
        if (lock) fake->lock_ = std::move(lock).value();
        auto listener = platform::PipeListener::create(executor, unique_endpoint());
        EXPECT_TRUE(listener);
        home.write_discovery(
            record_for(listener->endpoint(), static_cast<std::uint32_t>(::getpid())),
            std::string(kToken));
        // The shared pointer turns into a weak one here. A strong one would let the loop keep the
        // fake alive, and the destructor that aborts the loop would not run.
        fake->accepting_ =
            runtime::spawn_task(executor, accept_loop(fake, std::move(listener).value()), "fake");
        return fake;
    }

    explicit FakeDaemon(FakeDaemonAnswers answers) : answers_(std::move(answers)) {}
    ~FakeDaemon() { accepting_.abort(); }

    // The methods it was asked, in order, with "force" shown for a drain.
    std::vector<std::string> asked() const {
        std::lock_guard guard(mutex_);
        return asked_;
    }
    bool stopped() const { return stopped_.load(); }

  private:
    // Holds the fake weakly, so that dropping it ends the loop.
    static asio::awaitable<void> accept_loop(std::weak_ptr<FakeDaemon> weak,
                                             platform::PipeListener listener) {
        // Owns the connection tasks: with abort on drop set, they are aborted when the loop's
        // frame goes away.
        std::vector<runtime::TaskHandle<void>> connections;
        for (;;) {
            auto stream = co_await listener.accept();
            if (!stream) co_return;
            // Locked anew for each connection and released at the end of the round, so waiting in
            // accept() holds no reference. The serve task does hold one until it ends.
            std::shared_ptr<FakeDaemon> self = weak.lock();
            if (!self) co_return;
            auto served = runtime::spawn_task(co_await asio::this_coro::executor,
                                              serve(self, std::move(stream).value()), "fake-conn");
            served.set_abort_on_drop(true);
            connections.push_back(std::move(served));
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<FakeDaemon> self,
                                       platform::PipeStream stream) {
        DaemonSide side(std::move(stream));
        const FakeDaemonAnswers& a = self->answers_;
        for (;;) {
            std::optional<json::Value> message = co_await side.next_message();
            if (!message) co_return;
            const std::string* method = message->find_string("method");
            const std::int64_t id = id_of(*message);
            std::string result;
            if (method && *method == wire::method::handshake) {
                self->note("handshake");
                // Both versions go into the JSON without escaping, so they must not contain quotes
                // or backslashes.
                result = R"({"daemon_epoch":"fake-epoch","daemon_version":")" + a.daemon_version +
                         R"(","protocol_version":")" + a.protocol_version + R"(","compatible":)" +
                         (a.compatible ? "true" : "false") + R"(,"engine_default":"mock"})";
            } else if (method && *method == wire::method::daemon_status) {
                self->note("status");
                result = R"({"daemon_epoch":"fake-epoch","pid":1,"active_turns":)" +
                         std::to_string(a.active_turns) +
                         R"(,"pending_approvals":0,"attached_clients":1,"session_count":0})";
            } else if (method && *method == wire::method::daemon_drain_and_restart) {
                const json::Value* params = message->find("params");
                // A missing or non-boolean force counts as false: {"force":1} is noted as a plain
                // drain.
                const bool force = params && params->find("force") &&
                                   params->find("force")->is_bool() &&
                                   params->find("force")->as_bool();
                self->note(force ? "drain force" : "drain");
                const bool drained = a.drain_agrees || force;
                result = std::string(R"({"drained":)") + (drained ? "true" : "false") +
                         R"(,"active_turns":)" + std::to_string(a.active_turns) +
                         R"(,"pending_approvals":0,"daemon_epoch":"fake-epoch"})";
                // Reply first, then stop: stop() aborts the accept loop, which owns this very
                // task, so in the other order the reply might not go out. The continue skips the
                // common send below, which would answer twice.
                co_await side.send_line(reply_line(id, result));
                if (drained) self->stop();
                continue;
            } else {
                self->note(method ? *method : "?");
                result = "null";
            }
            co_await side.send_line(reply_line(id, result));
        }
    }

    void note(std::string what) {
        std::lock_guard guard(mutex_);
        asked_.push_back(std::move(what));
    }

    void stop() {
        // The flag is set first and the lock freed last: stopped() can be true a moment before the
        // lock is free, and whoever gets the lock next finds the loop already told to end.
        stopped_ = true;
        accepting_.abort();
        std::lock_guard guard(mutex_);
        lock_.unlock();
    }

    FakeDaemonAnswers answers_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    platform::FileLock lock_;
    std::atomic<bool> stopped_{false};
    runtime::TaskHandle<void> accepting_;
};

}  // namespace kavrel::client::testing
