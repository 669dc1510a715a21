/*
 * Holds the open connections and queues outgoing texts for those that subscribe to a channel. Each
 * delivery is followed by a backlog check, which ends a connection whose unread bytes pass the
 * limit, so one slow client cannot make its queue grow without bound. The table's methods take its
 * mutex; those of a single connection take none.
 */
#include "ahp/connections.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>

namespace kavrel::daemon {

void AhpConnection::deliver(runtime::SharedText text) {
    (void)outgoing.push(std::move(text));
    check_backlog();
}

void AhpConnection::check_backlog() {
    // SIZE_MAX leaves the number of entries unlimited, so only bytes count. The flag is set before
    // end() is called, so that the callback runs at most once from here.
    if (ended || outgoing.has_room(SIZE_MAX, kAhpBacklogBytes)) return;
    ended = true;
    if (!outgoing.is_closed()) {
        spdlog::warn("ahp: client does not read; ending the connection conn={} limit={}", id,
                     kAhpBacklogBytes);
    }
    if (end) end();
}

bool AhpConnection::reads(std::string_view channel) const {
    return initialised && subscriptions.contains(channel);
}

void AhpConnections::add(AhpConnection connection) {
    std::lock_guard guard(mutex_);
    // The id is read before the connection is moved from.
    const std::uint64_t id = connection.id;
    connections_.emplace(id, std::move(connection));
}

std::optional<AhpConnections::Removed> AhpConnections::remove(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return std::nullopt;
    Removed removed;
    removed.ended = found->second.ended;
    std::string client_id = std::move(found->second.client_id);
    connections_.erase(found);
    // One client may hold several connections, so it counts as gone only when no other entry has
    // its id. The erase must come first, or the entry could match itself.
    const bool kept = std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        return entry.second.client_id == client_id;
    });
    if (!client_id.empty() && !kept) removed.client_gone = std::move(client_id);
    return removed;
}

void AhpConnections::check_backlog(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    auto found = connections_.find(id);
    if (found != connections_.end()) found->second.check_backlog();
}

void AhpConnections::deliver(std::span<ChannelText> texts) {
    if (texts.empty()) return;
    std::lock_guard guard(mutex_);
    for (auto entry = connections_.begin(); entry != connections_.end(); ++entry) {
        AhpConnection& connection = entry->second;
        // The last connection may take the texts by move, as nobody after it needs them; earlier
        // ones get copies. The caller's texts may therefore be empty afterwards.
        const bool last = std::next(entry) == connections_.end();
        // A batch is mostly one channel's: look the subscription up once per run of it.
        std::string_view channel;
        bool reads = false;
        bool looked = false;
        for (ChannelText& t : texts) {
            // The flag is needed because an empty channel would equal the initial view and skip
            // its lookup.
            if (!looked || t.channel != channel) {
                channel = t.channel;
                reads = connection.reads(channel);
                looked = true;
            }
            if (!reads) continue;
            if (last) {
                batch_.emplace_back(std::move(t.text));
            } else {
                batch_.emplace_back(t.text);
            }
        }
        if (batch_.empty()) continue;
        (void)connection.outgoing.push_all(batch_);
        // Without this the next connection would also receive the texts gathered for this one.
        batch_.clear();
        connection.check_backlog();
    }
}

bool AhpConnections::has_reader(std::string_view channel) const {
    std::lock_guard guard(mutex_);
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const auto& entry) { return entry.second.reads(channel); });
}

}  // namespace kavrel::daemon
