#pragma once

// The app listeners: the local pipe and the WebSocket on 127.0.0.1. Each loop accepts until
// the shutdown signal is set and runs every connection as a task of its own; both have the
// shape of transport/accept_loop.h.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "platform/local_pipe.h"
#include "platform/loopback_listener.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

// Where the connections run: each on one of these in turn, for its whole life, so that the
// steps of one connection never hand off between threads. None given: the daemon's runtime.
class ConnectionExecutors {
  public:
    ConnectionExecutors() = default;
    explicit ConnectionExecutors(std::vector<boost::asio::any_io_executor> executors)
        : executors_(std::move(executors)) {}

    // Use from one accept loop.
    boost::asio::any_io_executor next(const boost::asio::any_io_executor& fallback);

  private:
    std::vector<boost::asio::any_io_executor> executors_;
    std::size_t next_ = 0;
};

// On Linux one listener serves every client, so there is no next pipe instance to create
// (and no pipe path to create it at).
// An accept error that leaves the listener unusable ends the loop (the daemon then runs on
// without a pipe listener); after any other, such as running out of descriptors, the loop
// waits a moment and accepts again. A client whose connection cannot be started is logged and
// dropped; the loop goes on.
boost::asio::awaitable<void> run_pipe_accept_loop(platform::PipeListener listener,
                                                  std::shared_ptr<DaemonState> state,
                                                  ConnectionExecutors executors = {});

// Accept errors as for the pipe. The peer address is not used.
boost::asio::awaitable<void> run_tcp_accept_loop(platform::LoopbackListener listener,
                                                 std::shared_ptr<DaemonState> state,
                                                 ConnectionExecutors executors = {});

}  // namespace kavrel::daemon
