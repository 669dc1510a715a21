#pragma once

// What a listener's accept loop does after a failed accept: stop for good, or pause and try
// again. With no descriptor or memory left, a loop that retried at once would spin.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "state/daemon_state.h"

namespace kavrel::daemon {

// The errors after which a listener can never accept again (it was closed, or is no listening
// socket). Every other one passes: with no descriptor or memory left (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) the pending clients wait in the backlog until connections end and free some.
bool is_final_accept_error(const boost::system::error_code& ec);

// The pause before accepting again; true when the shutdown signal came first.
boost::asio::awaitable<bool> pause_before_accepting_again(const DaemonState& state);

}  // namespace kavrel::daemon
