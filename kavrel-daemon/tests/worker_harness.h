#pragma once

// Real worker processes for the worker-link tests: the fake worker program plays a script
// written into a temporary folder, and logs what it reads into that folder.
//
//   WorkerFixture f;
//   WorkerCommand cmd = f.command({"expect initialize", "reply {}", "hold"});
//   f.run([&]() -> asio::awaitable<void> { auto w = co_await AcpWorker::spawn(cmd, f.home(),
//   false); ... });
//
// `run` runs the body on an io_context until nothing is left to do: the body has ended and every
// reader task has seen its worker's streams end. So a test returns only once no worker it
// started is still running or still read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/acp/acp_worker.h"
#include "home_test_dir.h"

// gtest's ASSERT_* return from the function; in a coroutine the body has to co_return.
#define CO_ASSERT_TRUE(cond)                      \
    if (!(cond)) {                                \
        ADD_FAILURE() << "expected true: " #cond; \
        co_return;                                \
    } else                                        \
        (void)0
#define CO_ASSERT_EQ(a, b) \
    if (!((a) == (b))) {   \
        EXPECT_EQ(a, b);   \
        co_return;         \
    } else                 \
        (void)0
// A Result<_, AcpError> that must hold a value.
#define CO_ASSERT_OK(r)                                    \
    if (!(r).ok()) {                                       \
        ADD_FAILURE() << #r ": " << (r).error().display(); \
        co_return;                                         \
    } else                                                 \
        (void)0

namespace kavrel::daemon::testing {

namespace asio = boost::asio;

class WorkerFixture {
  public:
    WorkerFixture() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(logs());
    }

    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path logs() const { return dir_ / "logs"; }

    // A command that plays `steps`, one script line each.
    WorkerCommand command(const std::vector<std::string>& steps) {
        const std::filesystem::path script = dir_ / ("script-" + std::to_string(scripts_++));
        std::ofstream out(script);
        for (const std::string& step : steps) out << step << "\n";
        WorkerCommand cmd;
        cmd.program = KAVREL_FAKE_WORKER;
        cmd.args = {script.string()};
        cmd.env = {{"FAKE_WORKER_LOG_DIR", logs().string()}};
        return cmd;
    }

    // What the worker with that process id read, and the env lines it logged.
    std::vector<std::string> log_of(int pid) const {
        std::ifstream in(logs() / (std::to_string(pid) + ".log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Runs the body to its end and then until every worker task is done.
    void run(std::function<asio::awaitable<void>()> body, int threads = 1) {
        asio::io_context io;
        std::exception_ptr failure;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
        std::vector<std::thread> extra;
        for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
        io.run();
        for (std::thread& t : extra) t.join();
        if (failure) std::rethrow_exception(failure);
    }

  private:
    kavrel::testing::TempDir dir_;
    int scripts_ = 0;
};

inline asio::awaitable<int> pid_of(const WorkerLink& worker) {
    auto child = co_await worker.child->lock();
    co_return child->pid();
}

// True when the process no longer exists and is no child of ours waiting to be reaped.
inline bool gone_and_reaped(int pid) {
    int status = 0;
    const bool not_our_child = ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
    return not_our_child && ::kill(pid, 0) == -1 && errno == ESRCH;
}

inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}  // namespace kavrel::daemon::testing
