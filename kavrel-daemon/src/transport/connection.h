#pragma once

// One app connection over the local pipe: its lines read by the connection's peer (this task),
// one writer sending everything queued.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "platform/local_pipe.h"
#include "state/daemon_state.h"
#include "transport/connection_state.h"

namespace kavrel::daemon {

// Line limits of the pipe: before the handshake, and once the connection is authenticated.
inline constexpr std::size_t kUnauthenticatedLineLimit = 64 * 1024;
inline constexpr std::size_t kAuthenticatedLineLimit = 16 * 1024 * 1024;

// Runs the connection to its end. It counts in attached_clients from its start until its
// writer has ended.
boost::asio::awaitable<void> serve_pipe_connection(platform::PipeStream stream,
                                                   std::shared_ptr<DaemonState> state);

// Writes the queued items as lines, everything queued at a time in one gathered write, until
// every sender is gone or a write fails (the queue then closes for its producers).
boost::asio::awaitable<void> run_server_pipe_writer(OutgoingQueue::Receiver queue,
                                                    std::shared_ptr<platform::PipeSocket> socket);

}  // namespace kavrel::daemon
