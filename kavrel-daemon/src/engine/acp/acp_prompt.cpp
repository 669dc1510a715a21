// A prompt turn on an ACP worker and its cancellation.

#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "engine/acp/acp_worker.h"
#include "engine/acp/worker_params.h"
#include "engine/turn_messages.h"
#include "home/home.h"
#include "home/worker_readers.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"
#include "wire/methods.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAbortedTail = "Error: Operation aborted";

// Clears turn_running when the turn ends, however it ends (its task may be dropped mid-way).
class TurnGuard {
  public:
    explicit TurnGuard(std::shared_ptr<WorkerTables> tables) : tables_(std::move(tables)) {}
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;
    ~TurnGuard() { tables_->turn_running.store(false); }

  private:
    std::shared_ptr<WorkerTables> tables_;
};

asio::awaitable<void> publish(SessionBus& bus, wire::SessionEventKind event) {
    (void)co_await bus.publish(std::move(event));
}

// The turn's last event. Published under turn_lock with turn_running cleared in the same hold,
// so that a cancel either marks the turn aborting before this event ends it, or finds no turn
// and marks nothing: the session is never left aborting. An approval the worker left asking
// ends with its turn; the worker is answered "cancelled".
asio::awaitable<void> finish_turn(AcpWorker& worker, std::string stop_reason) {
    runtime::AsyncMutex::Guard held = co_await worker.turn_lock.lock();
    co_await worker.bus->resolve_all_approvals("cancelled");
    wire::SessionEventKind finished = wire::event::TurnFinished{std::move(stop_reason)};
    co_await publish(*worker.bus, std::move(finished));
    worker.tables->turn_running.store(false);
}

// The error path of a turn: approvals end, the error and the turn's end are published.
asio::awaitable<void> finish_failed(AcpWorker& worker, const AcpError& error) {
    co_await worker.bus->resolve_all_approvals("cancelled");
    wire::SessionEventKind failed = wire::event::Error{error.display()};
    co_await publish(*worker.bus, std::move(failed));
    co_await finish_turn(worker, "error");
}

// A cancelled turn's in-flight text without the worker's trailing "Error: Operation aborted";
// any other text, or any other stop reason, unchanged.
std::string committed_assistant_text(std::string_view in_flight, std::string_view stop_reason) {
    if (stop_reason != "cancelled") return std::string(in_flight);
    std::string_view trimmed = text::trim_white_space(in_flight);
    if (trimmed.size() < kAbortedTail.size() ||
        trimmed.substr(trimmed.size() - kAbortedTail.size()) != kAbortedTail) {
        return std::string(in_flight);
    }
    trimmed.remove_suffix(kAbortedTail.size());
    return std::string(text::trim_white_space(trimmed));
}

// The assistant message built from what was streamed, when anything was.
asio::awaitable<void> commit_assistant(SessionBus& bus, const std::string& stop_reason) {
    std::optional<wire::InFlightAssistant> streamed = co_await bus.in_flight_assistant();
    if (!streamed) co_return;
    const wire::InFlightAssistant& in_flight = *streamed;
    std::string text = committed_assistant_text(in_flight.text, stop_reason);
    if (text.empty() && in_flight.thinking.empty()) co_return;
    wire::CommittedMessage m;
    m.id = "a-" + new_uuid_text();
    m.role = "assistant";
    m.text = std::move(text);
    if (!in_flight.thinking.empty()) m.thinking = in_flight.thinking;
    m.timestamp_ms = now_epoch_ms();
    wire::SessionEventKind committed = wire::event::MessageCommitted{std::move(m)};
    co_await publish(bus, std::move(committed));
}

}  // namespace

Engine::Outcome<std::string> AcpWorker::prompt(std::string text,
                                               std::vector<wire::PromptAttachment> attachments,
                                               std::optional<TurnStartedSender> started) {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    SessionBus& bus = *worker->bus;
    {
        runtime::AsyncMutex::Guard held = co_await worker->turn_lock.lock();
        worker->tables->turn_running.store(true);
        worker->cancel_requested.store(false);
    }
    TurnGuard guard(worker->tables);
    if (started) started->send(true);

    wire::SessionEventKind busy = wire::event::SessionStatusChanged{wire::SessionStatus::busy};
    co_await publish(bus, std::move(busy));
    wire::SessionEventKind user = wire::event::MessageCommitted{
        prompt_user_message("u-" + new_uuid_text(), text, attachments)};
    co_await publish(bus, std::move(user));

    // Held across the check and the write, so that a cancel either stops the request or
    // reaches the worker after it.
    std::optional<Result<WorkerCall, AcpError>> sent;
    {
        runtime::AsyncMutex::Guard held = co_await worker->turn_lock.lock();
        if (!worker->cancel_requested.exchange(false)) {
            json::Value params = prompt_params(worker->acp_session_id, text, attachments);
            sent = co_await send_request(wire::acp_method::session_prompt, std::move(params));
        }
    }

    json::Value reply;
    if (!sent) {
        json::Object cancelled;
        cancelled.append_new("stopReason", "cancelled");
        reply = json::Value(std::move(cancelled));
    } else {
        if (!*sent) {
            AcpError error = std::move(*sent).error();
            co_await finish_failed(*worker, error);
            co_return fail(std::move(error));
        }
        WorkerReply answer = co_await (*sent)->reply();
        if (!answer) {
            AcpError error = std::move(answer).error();
            co_await finish_failed(*worker, error);
            co_return fail(std::move(error));
        }
        reply = std::move(*answer);
    }

    std::string stop_reason = "end_turn";
    if (const json::Value* stop = reply.find("stopReason"); stop && stop->is_string()) {
        stop_reason = stop->as_string();
    }
    if (const json::Value* usage = reply.find("usage")) {
        if (std::optional<wire::TokenUsage> read = home::parse_usage_object(*usage)) {
            wire::SessionEventKind reported = wire::event::TurnUsage{*read};
            co_await publish(bus, std::move(reported));
        }
    }
    co_await commit_assistant(bus, stop_reason);
    co_await finish_turn(*worker, stop_reason);
    co_return stop_reason;
}

Engine::Outcome<void> AcpWorker::cancel() {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    {
        // Aborting is shown only for a turn whose end is still to come (see finish_turn); with
        // none running the session stays as it is, so nothing could leave it aborting.
        runtime::AsyncMutex::Guard held = co_await worker->turn_lock.lock();
        if (worker->tables->turn_running.load()) {
            worker->cancel_requested.store(true);
            wire::SessionEventKind aborting =
                wire::event::SessionStatusChanged{wire::SessionStatus::aborting};
            co_await publish(*worker->bus, std::move(aborting));
        }
    }
    co_await worker->bus->resolve_all_approvals("cancelled");
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    co_return co_await notify(wire::acp_method::session_cancel, json::Value(std::move(params)));
}

}  // namespace kavrel::daemon
