/*
 * Keeps a bounded window of sent actions and rebuilds their envelopes for a client that
 * reconnects. Adding an action appends its record and trims the log, and the floor rises to cover
 * whatever the trim dropped. A replay starting below the floor is refused, so a client gets no
 * list with a silent gap.
 */
#include "ahp/action_log.h"

#include <algorithm>
#include <limits>

#include "json/reader.h"

namespace kavrel::daemon {

std::uint64_t initial_server_seq(std::uint64_t now_ms) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing first avoids the overflow: 1,700,000 ms gives 1,700,000,000, while a time above
    // kMax / 1000 saturates instead of wrapping to a small number.
    return now_ms > kMax / 1000 ? kMax : now_ms * 1000;
}

json::Value logged_action_value(const LoggedEvent& logged) {
    constexpr std::size_t kEnvelopeAt = rpc::notification_params_offset(kActionMethod);
    const std::string_view text = logged.event->notification;
    auto parsed =
        json::parse(text.substr(kEnvelopeAt, text.size() - kEnvelopeAt - rpc::frame_end.size()));
    return parsed ? std::move(*parsed) : json::Value();
}

std::uint64_t ActionLog::floor() const {
    std::lock_guard guard(mutex_);
    return floor_;
}

ActionLog::Logged ActionLog::add(std::uint64_t seq, std::string_view text,
                                 std::string_view channel) {
    std::lock_guard guard(mutex_);
    Logged logged{log_.add(seq, text, text.size(), channel), {}};
    logged.channel = log_.entries().back().prefix();
    const std::uint64_t dropped = log_.trim(kReplayEntries, kReplayBytes);
    floor_ = std::max(floor_, dropped);
    return logged;
}

void ActionLog::raise_floor() {
    std::lock_guard guard(mutex_);
    // With 50 as the last number, the floor becomes 51, so even a client that saw 50 is refused.
    floor_ = next_seq();
}

std::optional<json::Array> ActionLog::replay_after(
    std::uint64_t last_seen, const std::set<std::string, std::less<>>& channels) const {
    std::lock_guard guard(mutex_);
    if (last_seen < floor_ || last_seen > last_seq()) return std::nullopt;
    json::Array actions;
    for (const LoggedEvent& logged : log_.entries()) {
        if (logged.seq > last_seen && channels.contains(logged.prefix())) {
            actions.push_back(logged_action_value(logged));
        }
    }
    return actions;
}

}  // namespace kavrel::daemon
