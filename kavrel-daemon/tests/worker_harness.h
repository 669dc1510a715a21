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
// started is still running or still read (or the hang limit has passed, which fails it).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/acp/acp_worker.h"
#include "support/coroutines.h"
#include "support/temp_dir.h"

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
        kavrel::testing::run_to_end(body(), threads);
    }

  private:
    kavrel::testing::TempDir dir_;
    int scripts_ = 0;
};

inline asio::awaitable<int> pid_of(const WorkerLink& worker) {
    auto child = co_await worker.child->lock();
    co_return child->pid();
}

}  // namespace kavrel::daemon::testing
