#pragma once

// A TCP listener on 127.0.0.1, which nothing beyond this machine can reach: the daemon's
// WebSocket endpoints listen on these. Every descriptor is close-on-exec from its first moment.
//
//   auto listener = LoopbackListener::create(executor, 0);        // any free port
//   auto port = listener->port();
//   auto client = co_await listener->accept(connection_executor);  // a tcp::socket

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>

#include "base/result.h"

namespace kavrel::platform {

class LoopbackListener {
  public:
    LoopbackListener(LoopbackListener&&) noexcept = default;
    LoopbackListener& operator=(LoopbackListener&&) noexcept = default;

    // Listens on 127.0.0.1 at `port` (0: any free port), with the system's largest backlog.
    // Fails with the bind's error, address_in_use for a port that is taken.
    static Result<LoopbackListener, boost::system::error_code> create(
        const boost::asio::any_io_executor& executor, std::uint16_t port);

    // The port it listens on.
    Result<std::uint16_t, boost::system::error_code> port() const;

    // The next client, as a non-blocking socket on `executor`. Cancellable through the awaiting
    // coroutine's cancellation slot (operation_aborted); fails with bad_descriptor once closed.
    // One accept at a time.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, boost::system::error_code>> accept(
        boost::asio::any_io_executor executor);

    // Stops listening; a pending accept ends with an error. Not to be called on one thread
    // while another runs accept().
    void close();

  private:
    explicit LoopbackListener(boost::asio::ip::tcp::acceptor acceptor)
        : acceptor_(std::move(acceptor)) {}

    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kavrel::platform
