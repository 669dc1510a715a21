#pragma once

// Requests sent to a worker that await their reply, by JSON-RPC id. The requester registers
// before it writes, so a fast reply always finds its waiter; the worker's output reader
// completes entries, and fails all of them when the output ends.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/result.h"
#include "engine/acp_error.h"
#include "json/value.h"
#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"

namespace kavrel::daemon {

// The reply's result (null when it had none), or why there is none.
using WorkerReply = Result<json::Value, AcpError>;
using ReplyChannel = runtime::OneShot<WorkerReply>;

class PendingRequests {
  public:
    // The receiver of the reply to `id`.
    boost::asio::awaitable<ReplyChannel::Receiver> add(std::int64_t id);
    // Drops the waiter of `id`, when there is one (its write failed).
    boost::asio::awaitable<void> forget(std::int64_t id);
    // Delivers the reply to the waiter of `id`; false when nobody waits for that id. A waiter
    // that stopped waiting counts as found.
    boost::asio::awaitable<bool> complete(std::int64_t id, WorkerReply reply);
    // Fails every waiter with `error` and empties the table; how many there were.
    boost::asio::awaitable<std::size_t> fail_all(AcpError error);

  private:
    runtime::Guarded<std::unordered_map<std::int64_t, ReplyChannel::Sender>> waiters_;
};

}  // namespace kavrel::daemon
