/*
 * Holds what the UI thread knows of one daemon connection, and for each session a feed whose cache
 * takes envelopes on the bridge runtime. An envelope goes through prepare, which applies it and
 * writes its text, then through accept_event, which makes that text the shown one and returns the
 * listeners to call. Both compare the pump's generation with the feed's, so raising the generation
 * is what stops an older pump. The cache and generation change under the feed's mutex, while the
 * shown text and its view belong to the UI thread alone.
 */
#include "client_bridge/native_client_state.h"

#include <fmt/format.h>

namespace kavrel::wuvm::client_bridge {

std::optional<std::vector<host::Function>> NativeClientState::listeners_for(
    const std::weak_ptr<client::DaemonClient>& connection) const {
    // Compared by owner, without taking a reference the pipe would stay open for.
    if (!client || client.owner_before(connection) || connection.owner_before(client)) {
        // The empty test comes first because an empty client and an empty weak pointer would
        // compare as the same owner.
        return std::nullopt;
    }
    return listeners;
}

std::optional<SessionEventText> SessionFeed::prepare(std::string_view session_id,
                                                     std::uint64_t generation,
                                                     wire::EventEnvelope envelope) {
    std::lock_guard lock(mutex_);
    // Checked under the lock that forget and next_generation take: a pump started at generation 3
    // finds 4 after a forget, and cannot refill the dropped cache.
    if (generation_.load(std::memory_order_relaxed) != generation) return std::nullopt;
    client::SessionCache& cache = cache_ ? *cache_ : cache_.emplace();
    // The cache takes the envelope; the listeners get it as it came.
    wire::EventEnvelope shown = envelope;
    const client::ApplyOutcome outcome = cache.apply_envelope(std::move(envelope));
    // Any outcome but Applied, Replaced included, reaches the listeners as "gap".
    const std::string_view kind =
        outcome.kind == client::ApplyOutcome::Kind::Applied ? "event" : "gap";
    return session_event_text(kind, session_id, shown, cache);
}

std::uint64_t SessionFeed::next_generation() {
    std::lock_guard lock(mutex_);
    // fetch_add returns the value before the addition, so going from 4 to 5 returns 5.
    return generation_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void SessionFeed::forget() {
    {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_relaxed);
        cache_.reset();
    }
    shown_text.reset();
    // The view points into the text just released, so the two are cleared together.
    shown_snapshot = {};
}

void SessionFeed::show_cache() {
    auto text = std::make_shared<std::string>();
    text->reserve(128);
    const bool cached = with_cache([&](const std::optional<client::SessionCache>& cache) {
        if (cache) cache->write_snapshot_text(*text);
        return cache.has_value();
    });
    // The view is taken before the move, which empties `text`; the string itself stays where it
    // is, so the view remains good.
    shown_snapshot = cached ? std::string_view(*text) : std::string_view();
    shown_text = cached ? std::move(text) : nullptr;
}

SessionFeed& NativeClientState::feed(const std::string& session_id) {
    std::shared_ptr<SessionFeed>& feed = feeds[session_id];
    if (!feed) feed = std::make_shared<SessionFeed>();
    return *feed;
}

void NativeClientState::drop_connection_state() {
    daemon_epoch.clear();
    engine_default.clear();
    for (auto& [id, feed] : feeds) feed->forget();
}

void NativeClientState::store_connection(std::shared_ptr<client::DaemonClient> connection,
                                         std::string epoch, std::string engine) {
    // This comes first because it clears the epoch and engine texts; run later, it would erase the
    // new ones.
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
    if (auto it = feeds.find(session_id); it != feeds.end()) it->second->forget();
}

ResumePoint NativeClientState::resume_point_if_current(const std::string& session_id,
                                                       ResumePoint asked) const {
    auto it = feeds.find(session_id);
    if (it == feeds.end()) return {};
    return it->second->with_cache([&](const std::optional<client::SessionCache>& cache) {
        if (!cache || !cache->session_meta || cache->daemon_epoch.empty()) return ResumePoint{};
        if (!asked.last_epoch || *asked.last_epoch != cache->daemon_epoch) return ResumePoint{};
        // Only an exact match resumes: with last_seq 41 and the same epoch, an asked 41 is
        // returned, while 40 or 42 gives an empty point.
        if (!asked.after_seq || *asked.after_seq != cache->last_seq) return ResumePoint{};
        return std::move(asked);
    });
}

bool NativeClientState::apply_attach(const std::string& session_id,
                                     const wire::AttachResponse& answer) {
    SessionFeed& f = feed(session_id);
    const bool reload = f.with_cache([&](std::optional<client::SessionCache>& slot) {
        client::SessionCache& cache = slot ? *slot : slot.emplace();
        const client::ApplyOutcome outcome = cache.apply_attach(answer);
        const bool applied = outcome.kind == client::ApplyOutcome::Kind::Applied ||
                             outcome.kind == client::ApplyOutcome::Kind::Replaced;
        // An applied answer still asks for a reload when the cache has no session_meta.
        return !applied || !cache.session_meta;
    });
    // Called after with_cache has returned, because show_cache locks the same non-recursive mutex.
    f.show_cache();
    return reload;
}

void NativeClientState::apply_reload(const std::string& session_id,
                                     const wire::AttachResponse& answer) {
    SessionFeed& f = feed(session_id);
    // The outcome is not looked at, so a reload never asks for another one.
    f.with_cache([&](std::optional<client::SessionCache>& slot) {
        (slot ? *slot : slot.emplace()).apply_attach(answer);
    });
    f.show_cache();
}

NativeClientState::PumpStart NativeClientState::cache_entry(const std::string& session_id) {
    SessionFeed& f = feed(session_id);
    // The generation rises before the snapshot is taken, so an older pump can apply nothing
    // between the two. The feed call above has already filled the map entry copied here.
    PumpStart start{.generation = f.next_generation(), .feed = feeds[session_id]};
    start.snapshot = f.with_cache([&](std::optional<client::SessionCache>& slot) {
        return (slot ? *slot : slot.emplace()).to_snapshot();
    });
    f.show_cache();
    return start;
}

std::optional<std::vector<host::Function>> NativeClientState::accept_event(
    SessionFeed& feed, std::uint64_t generation,
    const std::shared_ptr<const SessionEventText>& event) {
    // Compared again on the UI thread, since a close or a new attach may have come after prepare
    // returned.
    if (feed.generation() != generation || !client) return std::nullopt;
    // Shared with the text the listeners are given, which outlives a disconnect they make.
    feed.shown_text = std::shared_ptr<const std::string>(event, &event->text);
    feed.shown_snapshot = event->snapshot();
    return listeners;
}

std::optional<std::string> NativeClientState::snapshot_text(const std::string& session_id) const {
    auto it = feeds.find(session_id);
    // Tests the text, not the view, so an empty snapshot is not taken for a missing one.
    if (it == feeds.end() || !it->second->shown_text) return std::nullopt;
    return std::string(it->second->shown_snapshot);
}

namespace {

// The client library fails the requests a closed pipe leaves waiting with its own -32000
// error; to JavaScript that is the connection-closed kind, whose text it shows.
bool pipe_ended(const client::ClientError& error) {
    // All three must match; an error with the same code but with data or another message keeps its
    // RPC form.
    return error.code == client::kConnectionClosedCode && !error.data &&
           error.rpc_message == client::kConnectionClosedMessage;
}

}  // namespace

std::string client_error_message(const client::ClientError& error) {
    if (error.kind != client::ClientError::Kind::Rpc) return error.message();
    if (pipe_ended(error)) return client::ClientError::connection_closed().message();
    // Stands unless data holds a string "reason": code 7 with message "busy" and no data gives
    // "[code=7 reason=rpc_error] busy".
    std::string_view reason = "rpc_error";
    if (error.data) {
        if (const json::Value* r = error.data->find("reason"); r && r->is_string()) {
            reason = r->as_string();
        }
    }
    return fmt::format("[code={} reason={}] {}", error.code, reason, error.rpc_message);
}

void call_listeners(const std::vector<host::Function>& listeners, const std::string& text) {
    // Iterates the caller's vector itself, so pass a copy such as accept_event returns: a listener
    // that registers another would otherwise grow the vector under this loop.
    for (const host::Function& listener : listeners) listener->call(text);
}

}  // namespace kavrel::wuvm::client_bridge
