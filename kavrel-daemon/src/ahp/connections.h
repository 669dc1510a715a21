#pragma once

// The IDE connections, behind a guard of their own: each one's sender of actions into its
// queue, and what it subscribes to. A frame whose reply carries a state (a snapshot, a replay)
// holds the connection's actions back until that reply is queued: its handler replies through
// the connection's gate, and the actions follow.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/outgoing_item.h"
#include "runtime/shared_text.h"

namespace kavrel::daemon {

// What a connection's queue may hold before the connection is ended: a client that does not
// read must not grow the daemon. Room for a whole replay and the largest reply (a file of 8 MiB
// in Base64) besides; a client that reconnects after the end is brought back to the state.
inline constexpr std::size_t kAhpBacklogBytes = 32 * 1024 * 1024;

// An action's text is written once and shared by every connection's queue and the replay log.
using AhpOutgoing = runtime::OutgoingQueue;

// Closes a connection whose sessions were resynchronised: it is to reconnect.
inline const runtime::OutgoingItem kResyncClose =
    runtime::OutgoingItem::close(1012, "state resynchronised");

struct AhpConnection {
    std::uint64_t id = 0;
    std::string client_id;
    // Gated by `hold`, which holds the actions back while a frame's reply is to come first.
    AhpOutgoing::Sender outgoing;
    AhpOutgoing::Gate hold;
    std::function<void()> end;  // closes the socket at once
    bool ended = false;
    // Looked up by a view of a channel too, without copying it.
    std::set<std::string, std::less<>> subscriptions;
    bool initialised = false;

    void deliver(runtime::SharedText text);
    // Ends the connection once its queue holds more than the backlog bound.
    void check_backlog();
    // Initialised and subscribed to the channel: it receives the channel's actions.
    bool reads(std::string_view channel) const;
};

// A text for the subscribers of a channel. The view lies in the text's owner, or is static.
struct ChannelText {
    std::string_view channel;
    runtime::SharedText text;
};

class AhpConnections {
  public:
    void add(AhpConnection connection);

    struct Removed {
        bool ended = false;  // for its backlog
        // Its client id, when no other connection has it any more.
        std::optional<std::string> client_gone;
    };
    // Nothing when it was not there.
    std::optional<Removed> remove(std::uint64_t id);

    // Ends the connection when the queue holds more than its backlog bound (after a reply).
    void check_backlog(std::uint64_t id);
    // Each text to the readers of its channel, in order, with one push per connection. The
    // texts are left to be dropped: the last connection takes them themselves.
    void deliver(std::span<ChannelText> texts);
    bool has_reader(std::string_view channel) const;

    // `body` gets the connection under the guard, or nullptr when it is gone.
    template <class F>
    decltype(auto) with_connection(std::uint64_t id, F&& body) {
        std::lock_guard guard(mutex_);
        auto found = connections_.find(id);
        return body(found == connections_.end() ? nullptr : &found->second);
    }
    // `body` gets every connection under the guard.
    template <class F>
    decltype(auto) with_all(F&& body) {
        std::lock_guard guard(mutex_);
        return body(connections_);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, AhpConnection> connections_;
    std::vector<runtime::OutgoingItem> batch_;  // reused by deliver
};

}  // namespace kavrel::daemon
