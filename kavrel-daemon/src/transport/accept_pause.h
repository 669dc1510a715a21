#pragma once

// What an accept loop does after a failed accept: end when the listener can never accept
// again, else pause a moment and accept again.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kavrel::daemon {

struct DaemonState;

// The errors after which a listener can never accept again (it was closed, or is no listening
// socket). Every other one passes: with no descriptor or memory left (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) the pending clients wait in the backlog until connections end and free some.
bool is_final_accept_error(const boost::system::error_code& ec);

// The pause before accepting again; true when the shutdown signal came first.
boost::asio::awaitable<bool> pause_before_accepting_again(const DaemonState& state);

}  // namespace kavrel::daemon
