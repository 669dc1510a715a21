// attachSession, the per-session event pumps and sessionSnapshot.

#include "client_bridge/native_client_bodies.h"

namespace kavrel::wuvm::client_bridge {

namespace {

host::UiTask run_event_pump(host::Host& host, std::string session_id,
                            client::SessionEventStream events, Cell cell,
                            std::uint64_t generation) {
    // Whatever the stream holds comes over in one hand-over; each envelope is then applied
    // and delivered to every listener before the next one. What arrived while the listeners
    // ran is taken here at once (the queue is safe to read from this thread), saving a round
    // trip through the bridge runtime; but only every other time, since that round trip is
    // also where the event loop gets its turn, and a stream that fills as fast as it is read
    // must not keep timers and other sessions waiting.
    std::vector<wire::EventEnvelope> batch;
    bool took_inline = false;
    for (;;) {
        batch.clear();
        took_inline = !took_inline && events.try_recv_all(batch);
        if (!took_inline) {
            auto more = co_await on_bridge(host, events.recv_all(batch), Wait::in_background);
            if (!more || !*more) break;  // the stream ended
        }
        for (wire::EventEnvelope& envelope : batch) {
            EventDelivery delivery;
            {
                auto state = cell->borrow_mut();
                if (!state) co_return host::Value(host::Undefined{});
                delivery = (*state)->handle_event(session_id, generation, std::move(envelope));
            }
            if (delivery.stop) co_return host::Value(host::Undefined{});
            if (delivery.text) call_listeners(delivery.listeners, *delivery.text);
        }
    }
    co_return host::Value(host::Undefined{});
}

asio::awaitable<Result<client::AttachedSession, client::ClientError>> attach_task(
    Client client, std::string session_id, ResumePoint from) {
    wire::AttachRequest request;
    request.session_id = std::move(session_id);
    request.last_epoch = std::move(from.last_epoch);
    request.after_seq = from.after_seq;
    co_return co_await client->attach(std::move(request));
}

}  // namespace

host::UiTask attach_session(host::Host& host, Cell cell, std::string session_id,
                            ResumePoint asked) {
    auto client = client_handle(*cell);
    if (!client) co_return fail(std::move(client).error());
    if (!*client) co_return fail(rejection(kNotConnected));
    ResumePoint from;
    {
        auto state = cell->borrow();
        if (!state) co_return fail(rejection(std::move(state).error().text));
        from = (*state)->resume_point_if_current(session_id, std::move(asked));
    }
    auto attached = co_await on_bridge(host, attach_task(*client, session_id, std::move(from)));
    if (!attached) co_return fail(rejection(kWorkerCancelled));
    if (!*attached) co_return fail(rejection(client_error_message(attached->error())));
    client::AttachedSession kept = std::move(*attached).value();

    bool reload = false;
    {
        auto state = cell->borrow_mut();
        if (!state) co_return fail(rejection(std::move(state).error().text));
        reload = (*state)->apply_attach(session_id, kept.response);
    }
    if (reload) {
        ResumePoint whole;
        auto again = co_await on_bridge(host, attach_task(*client, session_id, std::move(whole)));
        // The first stream is closed in either case.
        kept.events = client::SessionEventStream();
        if (!again) co_return fail(rejection(kWorkerCancelled));
        if (!*again) co_return fail(rejection(client_error_message(again->error())));
        kept = std::move(*again).value();
        auto state = cell->borrow_mut();
        if (!state) co_return fail(rejection(std::move(state).error().text));
        (*state)->apply_reload(session_id, kept.response);
    }
    client->reset();

    std::optional<wire::SessionStateSnapshot> snapshot;
    std::uint64_t generation = 0;
    {
        auto state = cell->borrow_mut();
        if (!state) co_return fail(rejection(std::move(state).error().text));
        std::tie(snapshot, generation) = (*state)->cache_entry(session_id);
    }
    run_event_pump(host, session_id, std::move(kept.events), cell, generation)
        .start([](host::Outcome) {});
    co_return host::Value(client::codec::attach_result_text(kept.response, snapshot));
}

std::optional<std::string> session_snapshot_text(const NativeClientState& state,
                                                 const std::string& session_id) {
    auto it = state.session_caches.find(session_id);
    if (it == state.session_caches.end()) return std::nullopt;
    std::string text;
    text.reserve(128);
    it->second.write_snapshot_text(text);
    return text;
}

}  // namespace kavrel::wuvm::client_bridge
