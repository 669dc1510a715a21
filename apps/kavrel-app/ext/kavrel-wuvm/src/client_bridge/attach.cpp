// attachSession and the per-session event pumps.

#include "client_bridge/native_client_bodies.h"

namespace kavrel::wuvm::client_bridge {

namespace {

// What the pump's bridge half made of the envelopes the stream held; `ended`: the stream ended
// or the feed moved on to another attach, after `texts`.
struct PreparedEvents {
    std::vector<std::shared_ptr<const SessionEventText>> texts;
    bool ended = false;
};

// Waits for the stream's next envelopes and applies and writes each, on the bridge runtime.
asio::awaitable<PreparedEvents> prepare_events(std::shared_ptr<client::SessionEventStream> events,
                                               std::shared_ptr<SessionFeed> feed,
                                               std::string session_id, std::uint64_t generation) {
    std::vector<wire::EventEnvelope> batch;
    PreparedEvents out;
    if (!co_await events->recv_all(batch)) {
        out.ended = true;
        co_return out;
    }
    // What arrived while the texts were written joins the batch: one hand-over fewer for the
    // UI thread.
    do {
        for (wire::EventEnvelope& envelope : batch) {
            auto text = feed->prepare(session_id, generation, std::move(envelope));
            if (!text) {
                out.ended = true;
                co_return out;
            }
            out.texts.push_back(std::make_shared<const SessionEventText>(std::move(*text)));
        }
        batch.clear();
    } while (events->try_recv_all(batch));
    co_return out;
}

host::UiTask run_event_pump(host::Host& host, std::string session_id,
                            client::SessionEventStream events, Cell cell,
                            std::shared_ptr<SessionFeed> feed, std::uint64_t generation) {
    // The bridge half makes the next batch's texts while this half hands the last one to the
    // listeners, each text to every listener before the next. Each batch comes over in a turn
    // of its own, so a stream that fills as fast as it is read keeps neither timers nor other
    // sessions waiting.
    auto stream = std::make_shared<client::SessionEventStream>(std::move(events));
    auto next = started_on_bridge(host, prepare_events(stream, feed, session_id, generation));
    for (;;) {
        std::optional<PreparedEvents> batch = co_await std::move(next);
        if (!batch) break;
        if (!batch->ended) {
            next = started_on_bridge(host, prepare_events(stream, feed, session_id, generation));
        }
        for (const std::shared_ptr<const SessionEventText>& text : batch->texts) {
            std::optional<std::vector<host::Function>> listeners;
            {
                auto state = cell->borrow_mut();
                if (!state) co_return host::Value(host::Undefined{});
                listeners = (*state)->accept_event(*feed, generation, text);
            }
            if (!listeners) co_return host::Value(host::Undefined{});
            call_listeners(*listeners, text->text);
        }
        if (batch->ended) break;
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

    NativeClientState::PumpStart start;
    {
        auto state = cell->borrow_mut();
        if (!state) co_return fail(rejection(std::move(state).error().text));
        start = (*state)->cache_entry(session_id);
    }
    run_event_pump(host, session_id, std::move(kept.events), cell, start.feed, start.generation)
        .start([](host::Outcome) {});
    co_return host::Value(client::codec::attach_result_text(kept.response, start.snapshot));
}

}  // namespace kavrel::wuvm::client_bridge
