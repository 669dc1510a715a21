#pragma once

// Taking the next connection from a listening socket, for the listeners of this layer (the
// local pipe's and the loopback TCP one). The new descriptor is close-on-exec and non-blocking
// from its first moment: a child started on another thread meanwhile never inherits it, as it
// could if the flag were set after the accept.
//
//   Result<Descriptor, error_code> client = co_await accept_descriptor(acceptor);

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"
#include "platform/process.h"

namespace kavrel::platform {

// The next connection waiting on `acceptor`, waiting while there is none. A connection its
// client gave up before it was taken is passed over. Cancellable through the awaiting
// coroutine's cancellation slot (operation_aborted); a closed acceptor fails with
// bad_descriptor. One accept at a time.
template <typename Protocol>
boost::asio::awaitable<Result<Descriptor, boost::system::error_code>> accept_descriptor(
    boost::asio::basic_socket_acceptor<Protocol>& acceptor);

extern template boost::asio::awaitable<Result<Descriptor, boost::system::error_code>>
accept_descriptor(boost::asio::basic_socket_acceptor<boost::asio::ip::tcp>&);
extern template boost::asio::awaitable<Result<Descriptor, boost::system::error_code>>
accept_descriptor(boost::asio::basic_socket_acceptor<boost::asio::local::stream_protocol>&);

}  // namespace kavrel::platform
