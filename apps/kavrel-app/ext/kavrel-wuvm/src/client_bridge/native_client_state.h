#pragma once

// The state behind one KavrelNativeClient object, on the UI thread: the shared daemon
// connection and what its handshake said, the listeners, and each attached session's feed: its
// cache and attach generation. An event pump belongs to the generation that was current when
// it started and stops at the first envelope after it changed.
//
//   auto state = cell->borrow_mut();      // one operation at a time, never across a wait
//   (*state)->store_connection(client, epoch, engine);

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client_error.h"
#include "client/daemon_client.h"
#include "client/session_cache.h"
#include "client_bridge/js_client_event.h"
#include "host/host.h"
#include "host/state_cell.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::wuvm::client_bridge {

struct ResumePoint {
    std::optional<std::string> last_epoch;
    std::optional<std::uint64_t> after_seq;
};

// One attached session's cache, shared by the UI thread and the half of its event pump that
// runs on the bridge runtime: that half applies each envelope and writes its text, so the UI
// thread only hands finished texts to the listeners. The UI thread changes the cache only
// between envelopes (an attach, a close, a lost connection) and raises the generation as it
// does, under the same lock, so a pump of an older attach applies nothing after that.
class SessionFeed {
  public:
    // Bridge runtime: the envelope applied and its text written; none once the generation is
    // no longer the pump's.
    std::optional<SessionEventText> prepare(std::string_view session_id, std::uint64_t generation,
                                            wire::EventEnvelope envelope);

    // UI thread, under the lock, for the changes between envelopes. The cache is there
    // while the session is attached or being attached.
    template <class F>
    decltype(auto) with_cache(F&& f) {
        std::lock_guard lock(mutex_);
        return f(cache_);
    }
    template <class F>
    decltype(auto) with_cache(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(std::as_const(cache_));
    }
    // UI thread: the only writer, so it reads without the lock.
    std::uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
    // UI thread: raises the generation, under the lock.
    std::uint64_t next_generation();
    // UI thread: raises the generation and drops the cache and the shown snapshot.
    void forget();

    // UI thread only. The snapshot JavaScript last saw: the last delivered event's, or the
    // cache's as an attach left it. The cache itself may run ahead of it by the envelopes
    // prepared but not yet delivered.
    std::shared_ptr<const std::string> shown_text;
    std::string_view shown_snapshot;

    // UI thread: the cache's snapshot as it stands becomes the shown one.
    void show_cache();

  private:
    mutable std::mutex mutex_;
    std::optional<client::SessionCache> cache_;
    std::atomic<std::uint64_t> generation_{0};
};

struct NativeClientState {
    std::string daemon_epoch;
    std::string engine_default;
    std::vector<host::Function> listeners;  // in registration order; never removed
    // Kept across a close or a lost connection, for their generations.
    std::map<std::string, std::shared_ptr<SessionFeed>> feeds;
    std::shared_ptr<client::DaemonClient> client;

    std::shared_ptr<client::DaemonClient> client_handle() const { return client; }
    // The listeners, while `connection` is still the stored one.
    std::optional<std::vector<host::Function>> listeners_for(
        const std::weak_ptr<client::DaemonClient>& connection) const;
    void store_connection(std::shared_ptr<client::DaemonClient> connection, std::string epoch,
                          std::string engine);
    std::shared_ptr<client::DaemonClient> take_client();
    void clear_connection() { take_client(); }
    void forget_session(const std::string& session_id);

    // The resume point given, only where this object's own complete cache stands.
    ResumePoint resume_point_if_current(const std::string& session_id, ResumePoint asked) const;
    // Whether a whole-session attach has to follow.
    bool apply_attach(const std::string& session_id, const wire::AttachResponse& answer);
    void apply_reload(const std::string& session_id, const wire::AttachResponse& answer);
    // Raises the session's generation for a new pump.
    struct PumpStart {
        std::optional<wire::SessionStateSnapshot> snapshot;
        std::uint64_t generation = 0;
        std::shared_ptr<SessionFeed> feed;
    };
    PumpStart cache_entry(const std::string& session_id);
    // The listeners for a prepared event of the pump at `generation`, which becomes the shown
    // snapshot; none once the pump is to stop.
    std::optional<std::vector<host::Function>> accept_event(
        SessionFeed& feed, std::uint64_t generation,
        const std::shared_ptr<const SessionEventText>& event);
    // The shown snapshot's text; none without a cache.
    std::optional<std::string> snapshot_text(const std::string& session_id) const;

  private:
    void drop_connection_state();
    SessionFeed& feed(const std::string& session_id);
};

using NativeClientCell = host::StateCell<NativeClientState>;

// A Promise's rejection text for a client error: RPC errors as "[code={} reason={}] {}",
// every other kind its display text.
std::string client_error_message(const client::ClientError& error);

// Calls every listener with the text, on the UI thread, with no borrow held; what a listener
// returns or throws is not looked at.
void call_listeners(const std::vector<host::Function>& listeners, const std::string& text);

}  // namespace kavrel::wuvm::client_bridge
