#pragma once

// Worker notifications ("session/update", the steer-queue report, the side-question stream)
// turned into session events on the session's bus. Nothing here fails or replies: a
// notification that cannot be used is dropped.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/acp/worker_tables.h"
#include "json/reader.h"
#include "json/value.h"
#include "wire/session_events.h"

namespace kavrel::daemon {

class SessionBus;

// The text and thinking deltas of a running turn, held back while more of the worker's output
// is already read and then published together: one lock of the bus and one wake of its
// receivers for a whole read rather than for every delta.
struct HeldDeltas {
    // Past this many they are published at once.
    static constexpr std::size_t kMaxHeld = 256;

    std::vector<wire::SessionEventKind> events;

    // A text_delta for "agent_message_chunk", else a thinking_delta.
    void hold(std::string_view kind, std::string text);
    bool full() const { return events.size() >= kMaxHeld; }
    // Publishes what is held, in order, and empties; then, while the session's slowest
    // receiver is far behind, gives it a while to come nearer.
    boost::asio::awaitable<void> publish(SessionBus& bus);

  private:
    boost::asio::awaitable<void> wait_for_receivers(SessionBus& bus);

    const SessionBus* paced_bus_ = nullptr;
    std::uint64_t paced_turn_ = 0;  // the bus's turns_begun() when the waits were counted
    // This turn's waits that the receivers did not end by reading their way near again.
    std::chrono::steady_clock::duration waited_{};
};

// Publishes the events of the notification; a running turn's deltas may be left in `held`,
// everything else is published after what `held` had. The references must outlive the call:
// await it directly.
boost::asio::awaitable<void> translate_worker_notification(std::string method, json::Value params,
                                                           SessionBus& bus, WorkerTables& tables,
                                                           HeldDeltas& held);
// The same holding nothing back: completes when every event it made has been published.
boost::asio::awaitable<void> translate_worker_notification(std::string method, json::Value params,
                                                           SessionBus& bus, WorkerTables& tables);

// What a "session/update" is read for first, straight from its params' text: its routing and,
// for a running turn's delta, all there is to it. The views are of the params' text.
struct SessionUpdateHead {
    std::optional<std::string_view> session_id;  // "sessionId"; nothing when absent or no text
    std::string_view kind;                       // "sessionUpdate"
    std::optional<std::string> text;             // "content" "text"
    bool replayed = false;                       // "_meta" "isReplay"
};

// Nothing when the params hold anything but the plain shape (objects where objects are read, a
// text kind and content text, a boolean replay flag, each of those members once, no escape in
// the session id or kind): such an update is for the free-value path to judge. `params` is
// well-formed JSON.
std::optional<SessionUpdateHead> read_session_update_head(std::string_view params);
// The same from a reader at the params' value, which it reads whole when it returns true; the
// views are then of the reader's text.
bool read_session_update_head(json::Reader& r, SessionUpdateHead& head);

// A running turn's delta, taken from `head` (its text moved) into `held` when that leaves room
// for more; false for anything else, which translate_session_update is to take.
bool hold_running_delta(SessionUpdateHead& head, bool turn_running, HeldDeltas& held);

// The same as translate_worker_notification for a "session/update" whose params were read as
// `head` from `params`; a running turn's delta is taken from the head alone.
boost::asio::awaitable<void> translate_session_update(const SessionUpdateHead& head,
                                                      std::string_view params, SessionBus& bus,
                                                      WorkerTables& tables, HeldDeltas& held);

// Publishes a steer_announced or steer_cleared event while holding `steer_outcomes`, after
// flagging the steer's entry (when there is one), so that the steer request never sees the
// flag before the event is on the bus.
boost::asio::awaitable<void> mark_steer_state(wire::SessionEventKind event,
                                              SteerOutcomes& steer_outcomes, SessionBus& bus);

}  // namespace kavrel::daemon
