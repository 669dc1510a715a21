/*
 * Arms a one-shot timer whose handler shares the action with the deadline object; whichever comes
 * first, expiry or disarm(), empties the action, and the other then finds nothing to do.
 */
#include "transport/connection_deadline.h"

#include <utility>

namespace kavrel::daemon {

ConnectionDeadline::ConnectionDeadline(const boost::asio::any_io_executor& executor,
                                       std::chrono::milliseconds limit,
                                       std::function<void()> expire)
    : shared_(std::make_shared<Shared>(executor)) {
    shared_->expire = std::move(expire);
    shared_->timer.expires_after(limit);
    shared_->timer.async_wait([shared = shared_](const boost::system::error_code& ec) {
        if (ec || !shared->expire) return;
        // Taken out before the call, so a disarm() made from within the action returns at once.
        std::function<void()> expire = std::exchange(shared->expire, nullptr);
        shared->expired = true;
        expire();
    });
}

void ConnectionDeadline::disarm() {
    if (!shared_->expire) return;
    shared_->expire = nullptr;
    shared_->timer.cancel();
}

}  // namespace kavrel::daemon
