#pragma once

// The program kavrel-daemon: the runtime, the body that runs on it, and the Ctrl-C watcher.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <string>
#include <vector>

#include "state/daemon_state.h"

namespace kavrel::daemon {

// Builds the multi-threaded runtime, the connections' runtimes and the blocking pool, runs
// daemon_async_main on it and returns its exit code. Ignores SIGPIPE: a write to a gone peer is an
// error, not a crash.
int daemon_main(int argc, char** argv);

// Command line, logging, start, then running until the shutdown signal is set and taking the
// daemon down in order. 0 for help, version, another running instance and a normal shutdown;
// 1 for a command-line error or a failed start.
boost::asio::awaitable<int> daemon_async_main(
    std::vector<std::string> args, boost::asio::any_io_executor executor,
    boost::asio::any_io_executor blocking_executor,
    std::vector<boost::asio::any_io_executor> connection_executors = {});

// Catches SIGINT and SIGTERM from now on; null when that cannot be done.
std::shared_ptr<boost::asio::signal_set> catch_ctrl_c(const boost::asio::any_io_executor& executor);

// Waits for SIGINT or SIGTERM (one caught before the wait counts at once), then requests
// shutdown.
boost::asio::awaitable<void> run_ctrl_c_watcher(std::shared_ptr<DaemonState> state,
                                                std::shared_ptr<boost::asio::signal_set> signals);

}  // namespace kavrel::daemon
