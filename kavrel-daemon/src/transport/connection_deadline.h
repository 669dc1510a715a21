#pragma once

// A time limit on one step of a connection (a handshake, a close): when it passes before the
// step is done, the given action ends the connection, typically by closing its socket so that
// every pending read and write fails. A peer that never finishes a step must not hold its
// connection, and with it a descriptor and a place in attached_clients, for ever.
//
//   ConnectionDeadline deadline(executor, limit, [&socket] { socket.close(); });
//   ... the step ...
//   deadline.disarm();  // also on destruction
//
// The action runs on `executor`, which must be the one the connection's own steps run on, and
// never after disarm() or destruction.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace kavrel::daemon {

class ConnectionDeadline {
  public:
    ConnectionDeadline(const boost::asio::any_io_executor& executor,
                       std::chrono::milliseconds limit, std::function<void()> expire);
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
    ~ConnectionDeadline() { disarm(); }

    void disarm();
    // Whether the limit passed and the action ran.
    bool expired() const { return shared_->expired; }

  private:
    struct Shared {
        explicit Shared(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        std::function<void()> expire;  // empty once disarmed
        bool expired = false;
    };

    // The wait's handler holds it too: a handler already queued when the owner goes finds the
    // action gone instead of a dangling owner.
    std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::daemon
