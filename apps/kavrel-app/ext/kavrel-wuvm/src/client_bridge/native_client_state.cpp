#include "client_bridge/native_client_state.h"

#include <fmt/format.h>

#include "client_bridge/js_client_event.h"

namespace kavrel::wuvm::client_bridge {

std::optional<std::vector<host::Function>> NativeClientState::listeners_for(
    const std::weak_ptr<client::DaemonClient>& connection) const {
    // Compared by owner, without taking a reference the pipe would stay open for.
    if (!client || client.owner_before(connection) || connection.owner_before(client)) {
        return std::nullopt;
    }
    return listeners;
}

void NativeClientState::drop_connection_state() {
    daemon_epoch.clear();
    engine_default.clear();
    session_caches.clear();
    for (auto& [id, generation] : attach_generations) ++generation;
}

void NativeClientState::store_connection(std::shared_ptr<client::DaemonClient> connection,
                                         std::string epoch, std::string engine) {
    drop_connection_state();
    client = std::move(connection);
    daemon_epoch = std::move(epoch);
    engine_default = std::move(engine);
}

std::shared_ptr<client::DaemonClient> NativeClientState::take_client() {
    drop_connection_state();
    return std::exchange(client, nullptr);
}

void NativeClientState::forget_session(const std::string& session_id) {
    session_caches.erase(session_id);
    if (auto it = attach_generations.find(session_id); it != attach_generations.end()) {
        ++it->second;
    }
}

ResumePoint NativeClientState::resume_point_if_current(const std::string& session_id,
                                                       ResumePoint asked) const {
    auto it = session_caches.find(session_id);
    if (it == session_caches.end()) return {};
    const client::SessionCache& cache = it->second;
    if (!cache.session_meta || cache.daemon_epoch.empty()) return {};
    if (!asked.last_epoch || *asked.last_epoch != cache.daemon_epoch) return {};
    if (!asked.after_seq || *asked.after_seq != cache.last_seq) return {};
    return asked;
}

bool NativeClientState::apply_attach(const std::string& session_id,
                                     const wire::AttachResponse& answer) {
    client::SessionCache& cache = session_caches[session_id];
    const client::ApplyOutcome outcome = cache.apply_attach(answer);
    const bool applied = outcome.kind == client::ApplyOutcome::Kind::Applied ||
                         outcome.kind == client::ApplyOutcome::Kind::Replaced;
    return !applied || !cache.session_meta;
}

void NativeClientState::apply_reload(const std::string& session_id,
                                     const wire::AttachResponse& answer) {
    session_caches[session_id].apply_attach(answer);
}

std::pair<std::optional<wire::SessionStateSnapshot>, std::uint64_t> NativeClientState::cache_entry(
    const std::string& session_id) {
    const std::uint64_t generation = ++attach_generations[session_id];
    return {session_caches[session_id].to_snapshot(), generation};
}

namespace {

// The client library fails the requests a closed pipe leaves waiting with its own -32000
// error; to JavaScript that is the connection-closed kind, whose text it shows.
bool pipe_ended(const client::ClientError& error) {
    return error.code == client::kConnectionClosedCode && !error.data &&
           error.rpc_message == client::kConnectionClosedMessage;
}

}  // namespace

EventDelivery NativeClientState::handle_event(const std::string& session_id,
                                              std::uint64_t generation,
                                              wire::EventEnvelope envelope) {
    auto it = attach_generations.find(session_id);
    const std::uint64_t current = it == attach_generations.end() ? 0 : it->second;
    if (current != generation || !client) return {.stop = true};
    client::SessionCache& cache = session_caches[session_id];
    // The cache takes the envelope; the listeners get it as it came.
    wire::EventEnvelope shown = envelope;
    const client::ApplyOutcome outcome = cache.apply_envelope(std::move(envelope));
    const std::string_view kind =
        outcome.kind == client::ApplyOutcome::Kind::Applied ? "event" : "gap";
    return {.text = session_event_text(kind, session_id, shown, cache), .listeners = listeners};
}

std::string client_error_message(const client::ClientError& error) {
    if (error.kind != client::ClientError::Kind::Rpc) return error.message();
    if (pipe_ended(error)) return client::ClientError::connection_closed().message();
    std::string_view reason = "rpc_error";
    if (error.data) {
        if (const json::Value* r = error.data->find("reason"); r && r->is_string()) {
            reason = r->as_string();
        }
    }
    return fmt::format("[code={} reason={}] {}", error.code, reason, error.rpc_message);
}

void call_listeners(const std::vector<host::Function>& listeners, const std::string& text) {
    for (const host::Function& listener : listeners) listener->call(text);
}

}  // namespace kavrel::wuvm::client_bridge
