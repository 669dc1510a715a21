#pragma once

// The daemon's handler of an app connection's peer: handshake, admission, and the request task
// that applies the remote-client limits, runs the method table and replies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "rpc/peer.h"
#include "rpc/rpc.h"
#include "runtime/shared_text.h"
#include "state/daemon_state.h"
#include "transport/connection_state.h"
#include "transport/dispatch.h"

namespace kavrel::daemon {

struct WorkspaceError;

// What an app connection may have queued and not yet written (replies, and the events and
// notices among them) before it reads no further request; it reads on once the client has
// taken enough. One attach reply carries its session's snapshot, several MiB for a long
// session, and a client that attaches a few such sessions at once before it reads is not held
// up by it; a client that reads never has this much waiting for long, since a socket drains it
// in milliseconds. What a client that never reads makes the daemon hold stays within a few
// times this: the queue, the batch its writer is stuck on, and what the allocator keeps of
// making them.
inline constexpr std::size_t kUnsentOutputLimit = 32 * 1024 * 1024;

// The daemon's side of one app connection, handed each request its peer reads: the handshake
// and the refusal before it are answered in place. A request the method table answers in the
// reader (the status) is answered in the reader's turn when the registry can be counted at
// once, its reply kept by the peer with the others of that read until the reader has nothing
// more in hand; when it cannot, one task counts in the registry's queue for every such request
// of the connection and answers them, while the reader goes on. Every other request runs as a
// task of its own on the connection's strand, started at once, which replies through the peer.
class AppHandler final : public rpc::Handler {
  public:
    // `on_authenticated` runs after each handshake that succeeded (the pipe raises its line
    // limit); it may be empty.
    AppHandler(std::shared_ptr<DaemonState> state, SharedConnection connection,
               std::shared_ptr<rpc::Peer> peer, std::function<void()> on_authenticated = {});
    AppHandler(const AppHandler&) = delete;
    AppHandler& operator=(const AppHandler&) = delete;

    boost::asio::awaitable<void> on_request(rpc::RpcRequest request) override;
    // The app protocol has no notifications from the client; they come as requests.
    boost::asio::awaitable<void> on_notification(rpc::RpcNotification notification) override;

    // Requests waiting for a count of the sessions, shared with the task that takes it.
    struct CountWaiters;

  private:
    // A reader arm's reply in this turn; nothing when the count task answers it.
    std::optional<runtime::SharedText> answer_in_turn(const boost::asio::any_io_executor& strand,
                                                      ReaderArm arm, rpc::RequestId& id);

    std::shared_ptr<DaemonState> state_;
    SharedConnection connection_;
    std::shared_ptr<rpc::Peer> peer_;
    std::function<void()> on_authenticated_;
    // The record's flags as the last handshake left them; read again after each handshake.
    struct Admission {
        bool authenticated = false;
        bool remote = false;
    };
    std::optional<Admission> admission_;
    // The sessions as counted for the statuses of the peer's turn `counted_turn_`, which all
    // arrived before it was taken.
    std::optional<SessionActivity> counted_;
    std::uint64_t counted_turn_ = 0;
    std::shared_ptr<CountWaiters> count_waiters_;
};

// Runs an app connection on its message source until the input ends or the writer has gone:
// the peer, the connection record and its session-list pusher. `output` feeds the transport's
// writer, which ends once this and every request task still running have let go of it. No
// message is taken from `source` while `output` holds kUnsentOutputLimit bytes or more.
boost::asio::awaitable<void> serve_app_connection(rpc::MessageSource& source,
                                                  std::shared_ptr<DaemonState> state,
                                                  OutgoingSender output, bool authenticated,
                                                  std::function<void()> on_authenticated = {});

}  // namespace kavrel::daemon
