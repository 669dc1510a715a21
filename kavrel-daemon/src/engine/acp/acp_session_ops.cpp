// What a client asks of a session's worker next to its turns: steering, side questions, the
// context report and the model and thinking-level settings.

#include <utility>

#include "engine/acp/acp_readers.h"
#include "engine/acp/acp_worker.h"
#include "engine/acp/config_options.h"
#include "engine/acp/worker_params.h"
#include "session_bus/session_bus.h"
#include "wire/methods.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

// Turns client requests into JSON-RPC calls on the session's worker and reads the replies into
// wire responses. Requests share one path: parameters carrying the ACP session id go through
// `call`, and a failed call goes back to the client as its error. Steering and side questions also
// leave an entry under their id in the worker's shared tables before sending, because
// notifications can arrive ahead of the reply; the entry is taken out again once the call returns.
// Model and thinking level share one settings request, whose reply updates the stored offer and
// the session bus.
Engine::Outcome<wire::SteerResponse> AcpWorker::steer(
    std::string steer_id, std::string text, std::vector<wire::PromptAttachment> attachments) {
    // Keeps the worker, and with it the table referenced below, alive while this coroutine is
    // suspended.
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    SteerOutcomes& outcomes = worker->tables->steer_outcomes;
    {
        // Entered before the request goes out, so that a steer settled ahead of the reply has an
        // entry to mark. The lock ends with this block; held across the call, it would keep others
        // from marking it.
        auto table = co_await outcomes.lock();
        (*table)[steer_id] = false;
    }
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    params.append_new("steerId", steer_id);
    params.append_new("prompt", build_prompt_content(text, attachments));
    Result<json::Value, AcpError> reply =
        co_await call(wire::acp_method::session_steer, json::Value(std::move(params)));

    // Held while steer_queued is published, so that the translation's announce or clear of
    // this steer comes either before (and suppresses it) or after it.
    auto table = co_await outcomes.lock();
    bool settled = false;
    // Erased before the reply is checked, so a failed call leaves no entry behind. A missing entry
    // counts as not settled.
    if (auto found = table->find(steer_id); found != table->end()) {
        settled = found->second;
        table->erase(found);
    }
    if (!reply) co_return fail(std::move(reply).error());
    wire::SteerResponse response;
    const json::Value* queued = reply->find("queued");
    // A missing or non-boolean "queued" reads as false.
    response.queued = queued && queued->is_bool() && queued->as_bool();
    response.steer_id = steer_id;
    if (const std::string* reason = text_member(*reply, "reason")) response.reason = *reason;
    // With `queued` true and `settled` true, no event is published, yet the response still tells
    // the client the steer was queued.
    if (response.queued && !settled) {
        wire::SessionEventKind event = wire::event::SteerQueued{std::move(steer_id), text};
        (void)co_await worker->bus->publish(std::move(event));
    }
    co_return response;
}

Engine::Outcome<wire::BtwResponse> AcpWorker::btw(std::string btw_id, std::string question,
                                                  std::vector<json::Value> history) {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    BtwTexts& texts = worker->tables->btw_texts;
    {
        // Starts the id with empty text, replacing any left under the same id.
        auto table = co_await texts.lock();
        (*table)[btw_id] = std::string();
    }
    json::Array prompt = build_prompt_content(question, {});
    json::Array past = std::move(history);
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    params.append_new("btwId", btw_id);
    params.append_new("prompt", std::move(prompt));
    params.append_new("history", std::move(past));
    Result<json::Value, AcpError> reply =
        co_await call(wire::acp_method::session_btw, json::Value(std::move(params)));

    std::string streamed;
    {
        auto table = co_await texts.lock();
        // Taken out before the reply is checked, so a failed question drops its partial text.
        if (auto found = table->find(btw_id); found != table->end()) {
            streamed = std::move(found->second);
            table->erase(found);
        }
    }
    if (!reply) co_return fail(std::move(reply).error());
    wire::BtwResponse response;
    response.btw_id = std::move(btw_id);
    const std::string* text = text_member(*reply, "text");
    // Streamed text wins over the reply's. With nothing streamed and a reply text of "42" the
    // answer is "42"; with neither it is empty.
    response.text = !streamed.empty() ? std::move(streamed) : text ? *text : std::string();
    const std::string* stop_reason = text_member(*reply, "stopReason");
    response.stop_reason = stop_reason ? *stop_reason : "end_turn";
    // An "error" inside a successful reply travels in the response, beside any text, rather than
    // failing the call.
    if (const std::string* error = text_member(*reply, "error")) response.error = *error;
    co_return response;
}

Engine::Outcome<bool> AcpWorker::btw_cancel(std::string btw_id) {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    params.append_new("btwId", std::move(btw_id));
    Result<json::Value, AcpError> reply =
        co_await call(wire::acp_method::session_btw_cancel, json::Value(std::move(params)));
    if (!reply) co_return fail(std::move(reply).error());
    const json::Value* cancelled = reply->find("cancelled");
    // Only an explicit false means not cancelled; a missing or non-boolean member counts as
    // cancelled, the opposite of how `steer` reads "queued".
    co_return !(cancelled && cancelled->is_bool() && !cancelled->as_bool());
}

Engine::Outcome<json::Value> AcpWorker::context(std::optional<std::string> count) {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    // Left out entirely when the client gave none, rather than sent as null.
    if (count) params.append_new("count", std::move(*count));
    co_return co_await call(wire::acp_method::session_context, json::Value(std::move(params)));
}

Engine::Outcome<void> AcpWorker::set_thinking_level(std::string level) {
    co_return co_await set_config_option(&AgentOffer::thinking_option_id, std::move(level));
}

Engine::Outcome<void> AcpWorker::set_model(std::string model) {
    // The worker knows its models; the daemon does not check the text.
    co_return co_await set_config_option(&AgentOffer::model_option_id, std::move(model));
}

// `option` picks which id of the offer to use, so both settings share this code.
Engine::Outcome<void> AcpWorker::set_config_option(std::string AgentOffer::*option,
                                                   std::string value) {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    std::string config_id;
    {
        // The id is copied out so that the offer is not locked while the worker answers.
        auto offer = co_await worker->tables->offer.lock();
        config_id = (*offer).*option;
    }
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    params.append_new("configId", std::move(config_id));
    params.append_new("value", std::move(value));
    Result<json::Value, AcpError> reply =
        co_await call(wire::acp_method::session_set_config_option, json::Value(std::move(params)));
    if (!reply) co_return fail(std::move(reply).error());
    // Reached only after the worker accepted the value, so a refused setting leaves the offer as
    // it was.
    co_await apply_config_option_update(*reply, *worker->bus, worker->tables->offer);
    co_return Result<void, AcpError>();
}

}  // namespace kavrel::daemon
