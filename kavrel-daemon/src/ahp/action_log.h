#pragma once

// The numbering of the endpoint's actions (serverSeq) and the replay log a reconnect reads
// them back from; the log and its floor behind a guard of their own. Numbers are taken only by
// the holder of the followed sessions' guard (see server.h), which also delivers the actions in
// their order, so the number itself needs no lock: any thread may read the last one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json/value.h"
#include "protocol/actions.h"
#include "rpc/frame.h"
#include "session_bus/event_log.h"

namespace kavrel::daemon {

inline constexpr std::size_t kReplayEntries = 4096;
inline constexpr std::uint64_t kReplayBytes = 16 * 1024 * 1024;

// The start value of the server sequence numbers: milliseconds since 1970 times 1000.
std::uint64_t initial_server_seq(std::uint64_t now_ms);

inline constexpr std::string_view kActionMethod = "action";

// The log holds each action's "action" notification, as the subscribers received it, with its
// channel in front (LoggedEvent::prefix), packed into blocks shared with their queues: no
// allocation of its own per action. A reconnect, which is rare, reads the envelope back.
json::Value logged_action_value(const LoggedEvent& logged);
// The "action" notification of an envelope, written over `out`: straight from the record, or
// from a value for an action that does not read as one.
template <class Envelope>
void write_action_text(std::string& out, const Envelope& envelope) {
    out.clear();
    rpc::write_notification(out, kActionMethod, envelope);
}

class ActionLog {
  public:
    // The numbers go on from `start`, and nothing below it can be replayed.
    explicit ActionLog(std::uint64_t start) : seq_(start), floor_(start) {}
    ActionLog(const ActionLog&) = delete;
    ActionLog& operator=(const ActionLog&) = delete;

    // The last number given out.
    std::uint64_t last_seq() const { return seq_.load(std::memory_order_acquire); }
    // The highest number no longer sure to be in the log.
    std::uint64_t floor() const;
    // The logged envelopes of those channels after `last_seen`, oldest first; none when some
    // action after it is no longer logged, or `last_seen` is ahead of the numbering.
    std::optional<json::Array> replay_after(
        std::uint64_t last_seen, const std::set<std::string, std::less<>>& channels) const;

    // The log itself, under the guard, for the tests and the benchmark.
    template <class F>
    decltype(auto) inspect(F&& body) const {
        std::lock_guard guard(mutex_);
        return body(log_);
    }

  private:
    // The writing side, for the holder of the followed sessions' guard alone.
    friend class SessionsHold;

    // One writer at a time (the followed sessions' guard keeps it so): no lock of its own.
    std::uint64_t next_seq() { return seq_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // Logs the notification of the action numbered `seq` on `channel`, then trims the log to
    // its bounds. The record is what the subscribers' queues share; the channel's view lies in
    // it.
    struct Logged {
        SharedEvent event;
        std::string_view channel;
    };
    Logged add(std::uint64_t seq, std::string_view text, std::string_view channel);
    // After a resynchronisation nothing logged so far may be replayed: a number no action
    // carries is taken, and the floor rises to it.
    void raise_floor();

    std::atomic<std::uint64_t> seq_;
    mutable std::mutex mutex_;
    std::uint64_t floor_;
    EventLog log_;  // its seqs are the actions' serverSeq
};

}  // namespace kavrel::daemon
