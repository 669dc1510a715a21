/*
 * Matches replies to waiting requests through a table of one-shot senders, each operation holding
 * the table's lock throughout. An entry leaves the table when its reply arrives, its request is
 * forgotten or all are failed.
 */
#include "engine/acp/pending_requests.h"

#include <vector>

namespace kavrel::daemon {

namespace asio = boost::asio;

asio::awaitable<ReplyChannel::Receiver> PendingRequests::add(std::int64_t id) {
    auto [tx, rx] = ReplyChannel::make();
    auto waiters = co_await waiters_.lock();
    // Adding an id that is still waiting replaces the earlier sender, so ids must not be reused
    // while pending.
    waiters->insert_or_assign(id, std::move(tx));
    co_return std::move(rx);
}

asio::awaitable<void> PendingRequests::forget(std::int64_t id) {
    auto waiters = co_await waiters_.lock();
    waiters->erase(id);
}

asio::awaitable<bool> PendingRequests::complete(std::int64_t id, WorkerReply reply) {
    auto waiters = co_await waiters_.lock();
    auto entry = waiters->find(id);
    if (entry == waiters->end()) co_return false;
    // Taken out of the table before sending, so a second reply with the same id finds nothing and
    // returns false.
    ReplyChannel::Sender tx = std::move(entry->second);
    waiters->erase(entry);
    (void)tx.send(std::move(reply));  // never waits
    co_return true;
}

asio::awaitable<std::size_t> PendingRequests::fail_all(AcpError error) {
    auto waiters = co_await waiters_.lock();
    const std::size_t count = waiters->size();
    for (auto& [id, tx] : *waiters) (void)tx.send(fail(error));
    waiters->clear();
    co_return count;
}

}  // namespace kavrel::daemon
