// Prompt, cancel and compaction; the context report; steering and side questions.

#include "engine/engine.h"
#include "session/registry_access.h"
#include "session/session_common.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"
#include "text/quote.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// An engine's outcome as the reply: a failure becomes -32050 with its display text.
template <class T>
Result<T, rpc::RpcError> engine_reply(Result<T, AcpError> outcome) {
    // The failure branch returns first, so value() is called only on an outcome that holds one.
    if (!outcome) return fail(agent_failure(outcome.error()));
    return std::move(outcome).value();
}

// A void outcome has no value to move out. Overload resolution prefers this plain function to the
// template, which would otherwise match with T as void.
Result<void, rpc::RpcError> engine_reply(Result<void, AcpError> outcome) {
    if (!outcome) return fail(agent_failure(outcome.error()));
    return {};
}

}  // namespace

// The coroutine stays suspended until the engine's prompt call finishes, and the text that call
// returns is the reply.
SessionResult<std::string> DaemonSessionService::session_prompt(
    State state, std::string session_id, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    auto engine = co_await require_engine(*state, std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    co_return engine_reply(
        co_await (*engine)->prompt(std::move(text), std::move(attachments), std::nullopt));
}

SessionResult<void> DaemonSessionService::session_cancel(State state, std::string session_id) {
    auto engine = co_await require_engine(*state, std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    co_return engine_reply(co_await (*engine)->cancel());
}

// Compaction has no engine call of its own here: it goes out as an ordinary prompt whose text is a
// slash command, without attachments, so its result and its failures are handled just as
// session_prompt's are.
SessionResult<std::string> DaemonSessionService::session_compact(
    State state, std::string session_id, std::optional<std::string> instructions) {
    auto engine = co_await require_engine(*state, std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    std::string text = "/compact";
    // Instructions that are absent or only white space leave the bare command; " keep names "
    // becomes "/compact keep names".
    if (instructions) {
        std::string_view trimmed = text::trim_white_space(*instructions);
        if (!trimmed.empty()) text += " " + std::string(trimmed);
    }
    std::vector<wire::PromptAttachment> no_attachments;
    co_return engine_reply(
        co_await (*engine)->prompt(std::move(text), std::move(no_attachments), std::nullopt));
}

SessionResult<json::Value> DaemonSessionService::session_context(State state,
                                                                 std::string session_id,
                                                                 std::optional<std::string> count) {
    // Checked before the session is looked up, so a bad count is reported even for an unknown
    // session. An absent count passes and reaches the engine as nullopt, while an empty text is
    // refused.
    if (count && *count != "local" && *count != "provider") {
        co_return fail(rpc::rpc_error(
            rpc::code::invalid_params,
            std::string(rpc::message::count_not_local_or_provider) + text::quoted_text(*count)));
    }
    auto engine = co_await require_engine(*state, std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    auto report = co_await (*engine)->context(std::move(count));
    if (report) co_return std::move(report).value();
    const AcpError& error = report.error();
    // The worker's complaint about parameters keeps its own code and text, which engine_reply
    // would have turned into the general agent failure. The kind is tested as well, so a matching
    // number in an error of another kind does not count.
    if (error.kind == AcpError::Kind::rpc && error.code == rpc::code::invalid_params) {
        co_return fail(rpc::rpc_error(rpc::code::invalid_params, error.text));
    }
    // The worker does not know the method: it has no part-by-part report.
    if (error.kind == AcpError::Kind::rpc && error.code == rpc::code::method_not_found) {
        co_return fail(
            rpc::rpc_error(rpc::code::method_not_found,
                           "this agent does not report its context part by part: " + error.text));
    }
    // What is left, including rpc errors with other codes, is answered as engine_reply would
    // answer it.
    co_return fail(agent_failure(error));
}

// The steer_id, text and attachments go to the engine unchanged; judging them is left to it.
SessionResult<wire::SteerResponse> DaemonSessionService::session_steer(
    State state, std::string session_id, std::string steer_id, std::string text,
    std::vector<wire::PromptAttachment> attachments) {
    auto engine = co_await require_engine(*state, std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    co_return engine_reply(
        co_await (*engine)->steer(std::move(steer_id), std::move(text), std::move(attachments)));
}

// The caller brings the history along as JSON values, which are handed on without being looked
// into or joined with anything from the session.
SessionResult<wire::BtwResponse> DaemonSessionService::session_btw(
    State state, std::string session_id, std::string btw_id, std::string text,
    std::vector<json::Value> history) {
    auto engine = co_await require_engine(*state, std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    co_return engine_reply(
        co_await (*engine)->btw(std::move(btw_id), std::move(text), std::move(history)));
}

// The bool is the engine's answer and is separate from failure: true and false both go back as
// successful replies, and only a failed lookup or an engine error becomes an error reply.
SessionResult<bool> DaemonSessionService::session_btw_cancel(State state, std::string session_id,
                                                             std::string btw_id) {
    auto engine = co_await require_engine(*state, std::move(session_id));
    if (!engine) co_return fail(std::move(engine).error());
    co_return engine_reply(co_await (*engine)->btw_cancel(std::move(btw_id)));
}

}  // namespace kavrel::daemon
