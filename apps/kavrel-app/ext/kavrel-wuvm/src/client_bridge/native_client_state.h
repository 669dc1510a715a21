#pragma once

// The state behind one KavrelNativeClient object, on the UI thread only: the shared daemon
// connection and what its handshake said, the listeners, and each attached session's cache
// with its attach generation. An event pump belongs to the generation that was current when
// it started and stops at the first envelope after it changed.
//
//   auto state = cell->borrow_mut();      // one operation at a time, never across a wait
//   (*state)->store_connection(client, epoch, engine);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client_error.h"
#include "client/daemon_client.h"
#include "client/session_cache.h"
#include "host/host.h"
#include "host/state_cell.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::wuvm::client_bridge {

struct ResumePoint {
    std::optional<std::string> last_epoch;
    std::optional<std::uint64_t> after_seq;
};

// What a pump does with one envelope.
struct EventDelivery {
    bool stop = false;
    std::optional<std::string> text;  // none: nothing to deliver
    std::vector<host::Function> listeners;
};

struct NativeClientState {
    std::string daemon_epoch;
    std::string engine_default;
    std::vector<host::Function> listeners;  // in registration order; never removed
    std::map<std::string, client::SessionCache> session_caches;
    std::map<std::string, std::uint64_t> attach_generations;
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
    // Raises the session's generation; its snapshot and the new generation.
    std::pair<std::optional<wire::SessionStateSnapshot>, std::uint64_t> cache_entry(
        const std::string& session_id);
    EventDelivery handle_event(const std::string& session_id, std::uint64_t generation,
                               wire::EventEnvelope envelope);

  private:
    void drop_connection_state();
};

using NativeClientCell = host::StateCell<NativeClientState>;

// A Promise's rejection text for a client error: RPC errors as "[code={} reason={}] {}",
// every other kind its display text.
std::string client_error_message(const client::ClientError& error);

// Calls every listener with the text, on the UI thread, with no borrow held; what a listener
// returns or throws is not looked at.
void call_listeners(const std::vector<host::Function>& listeners, const std::string& text);

}  // namespace kavrel::wuvm::client_bridge
