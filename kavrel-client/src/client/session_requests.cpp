// The session requests: one request each, the result read as the operation says.

#include <utility>

#include "client/daemon_client.h"
#include "client/result_reading.h"
#include "wire/methods.h"

namespace kavrel::client {

namespace method = wire::method;
using reading::Reply;

namespace {

// What prompt and compact hand back when the daemon names no stop reason.
constexpr std::string_view kDefaultStopReason = "end_turn";

}  // namespace

asio::awaitable<Result<std::vector<wire::SessionMeta>, ClientError>> DaemonClient::list_sessions() {
    // The operation has no arguments, so its params are JSON null, not an empty object.
    Reply reply = co_await request(std::string(method::session_list), json::Value());
    co_return reading::member_list<wire::SessionMeta>(std::move(reply), codec::kSessionsMember);
}

// The method name and the params both come from the request record, so the two cannot drift apart
// here. The summaries are read from the same member name as the list of sessions, but decode as a
// different type.
asio::awaitable<Result<std::vector<wire::PersistedSessionSummary>, ClientError>>
DaemonClient::list_session_history(wire::ListSessionHistoryRequest params) {
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    co_return reading::member_list<wire::PersistedSessionSummary>(std::move(reply),
                                                                  codec::kSessionsMember);
}

// The record is taken by value and so lives in the coroutine's frame; the reference given to call
// stays valid while the request is pending. The other requests that go through call rely on the
// same thing.
asio::awaitable<Result<wire::CreateSessionResponse, ClientError>> DaemonClient::create_session(
    wire::CreateSessionRequest params) {
    co_return co_await call<wire::CreateSessionResponse>(params);
}

asio::awaitable<Result<wire::LoadSessionResponse, ClientError>> DaemonClient::load_session(
    wire::LoadSessionRequest params) {
    co_return co_await call<wire::LoadSessionResponse>(params);
}

// Registers for the session's events, asks the daemon to attach, and hands back the decoded answer
// together with the stream. The caller should apply the answer before it reads the stream, since
// the answer sets the position that later envelopes are checked against.
asio::awaitable<Result<AttachedSession, ClientError>> DaemonClient::attach(
    wire::AttachRequest params) {
    // Subscribing comes before the request so that an event sent right after the daemon attaches
    // already has a receiver. An event that arrives both in the answer's replay and on the stream
    // does no harm: SessionCache ignores a sequence number it has passed.
    SessionEventStream events = co_await subscribe_session(params.session_id);
    // On failure the registration stays until the next attach replaces it or the reader finds
    // its receiver gone.
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    if (!reply) co_return fail(std::move(reply).error());
    auto answer = codec::attach_from_result(std::move(reply).value());
    // The daemon has answered by now, so a result that does not decode is reported as a Json
    // error, apart from the request errors above.
    if (!answer) co_return fail(ClientError::json(std::move(answer).error()));
    co_return AttachedSession{std::move(answer).value(), std::move(events)};
}

// Gathers the three arguments into a request record, then waits for the daemon's answer and
// reduces it to the stop reason.
asio::awaitable<Result<std::string, ClientError>> DaemonClient::prompt(
    std::string session_id, std::string text, std::vector<wire::PromptAttachment> attachments) {
    wire::PromptRequest params;
    params.session_id = std::move(session_id);
    params.text = std::move(text);
    params.attachments = std::move(attachments);
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    // The default stands in for a missing or non-text stop reason only; a failed request still
    // returns its error.
    co_return reading::member_text(std::move(reply), "stop_reason",
                                   std::string(kDefaultStopReason));
}

// The result's content is dropped, so success does not tell whether anything was running to be
// cancelled.
asio::awaitable<Result<void, ClientError>> DaemonClient::cancel(std::string session_id) {
    json::Value params = reading::object({{"session_id", json::Value(std::move(session_id))}});
    Reply reply = co_await request(std::string(method::session_cancel), std::move(params));
    co_return reading::ignored(std::move(reply));
}

asio::awaitable<Result<wire::SteerResponse, ClientError>> DaemonClient::steer(
    wire::SteerRequest params) {
    co_return co_await call<wire::SteerResponse>(params);
}

asio::awaitable<Result<wire::BtwResponse, ClientError>> DaemonClient::ask_btw(
    wire::BtwRequest params) {
    co_return co_await call<wire::BtwResponse>(params);
}

// False is a normal answer, not a failure: it covers a daemon that says false as well as a result
// without a boolean "cancelled".
asio::awaitable<Result<bool, ClientError>> DaemonClient::cancel_btw(wire::BtwCancelRequest params) {
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    co_return reading::member_flag(std::move(reply), "cancelled");
}

asio::awaitable<Result<wire::ApprovalRespondResponse, ClientError>> DaemonClient::respond_approval(
    wire::ApprovalRespondRequest params) {
    co_return co_await call<wire::ApprovalRespondResponse>(params);
}

asio::awaitable<Result<wire::HistoryPageResponse, ClientError>> DaemonClient::history_page(
    wire::HistoryPageRequest params) {
    co_return co_await call<wire::HistoryPageResponse>(params);
}

// Reads its answer as prompt does, with the same default, so callers can treat both stop reasons
// alike.
asio::awaitable<Result<std::string, ClientError>> DaemonClient::compact_session(
    wire::CompactSessionRequest params) {
    Reply reply = co_await request(std::string(codec::method_of(params)), codec::to_params(params));
    co_return reading::member_text(std::move(reply), "stop_reason",
                                   std::string(kDefaultStopReason));
}

// Hands the daemon's JSON on undecoded, so checking its shape is left to the caller.
asio::awaitable<Result<json::Value, ClientError>> DaemonClient::session_context(
    wire::SessionContextRequest params) {
    co_return co_await request(std::string(codec::method_of(params)), codec::to_params(params));
}

namespace {

// The three settings: {"session_id", <key>: value}, answered with the value the daemon took.
asio::awaitable<Result<std::string, ClientError>> set_setting(DaemonClient& client,
                                                              std::string_view wire_method,
                                                              std::string session_id,
                                                              std::string_view key,
                                                              std::string value) {
    // The value is copied into the params, not moved, because it is needed again as the fallback
    // once the reply is in. The key is a view that must stay valid across the wait; the three
    // callers pass string literals.
    json::Value params = reading::object(
        {{"session_id", json::Value(std::move(session_id))}, {key, json::Value(value)}});
    Reply reply = co_await client.request(std::string(wire_method), std::move(params));
    // The same key names the setting in the request and in the result. Setting "model" to "a"
    // returns "b" when the daemon answers {"model": "b"}, and "a" when it answers without that
    // member.
    co_return reading::member_text(std::move(reply), key, std::move(value));
}

}  // namespace

// The key is "mode", shorter than the method's name; it must match the member the daemon reads and
// answers.
asio::awaitable<Result<std::string, ClientError>> DaemonClient::set_permission_mode(
    std::string session_id, std::string mode) {
    co_return co_await set_setting(*this, method::session_set_permission_mode,
                                   std::move(session_id), "mode", std::move(mode));
}

asio::awaitable<Result<std::string, ClientError>> DaemonClient::set_thinking_level(
    std::string session_id, std::string level) {
    co_return co_await set_setting(*this, method::session_set_thinking_level, std::move(session_id),
                                   "level", std::move(level));
}

asio::awaitable<Result<std::string, ClientError>> DaemonClient::set_model(std::string session_id,
                                                                          std::string model) {
    co_return co_await set_setting(*this, method::session_set_model, std::move(session_id), "model",
                                   std::move(model));
}

// True needs a boolean true under "closed"; an answer without it reads as not closed, while a
// request error stays an error.
asio::awaitable<Result<bool, ClientError>> DaemonClient::close_session(std::string session_id) {
    json::Value params = reading::object({{"session_id", json::Value(std::move(session_id))}});
    Reply reply = co_await request(std::string(method::session_close), std::move(params));
    co_return reading::member_flag(std::move(reply), "closed");
}

// Built like close_session but with its own method and result member, "deleted"; reading the wrong
// member would turn every success into false.
asio::awaitable<Result<bool, ClientError>> DaemonClient::delete_session(std::string session_id) {
    json::Value params = reading::object({{"session_id", json::Value(std::move(session_id))}});
    Reply reply = co_await request(std::string(method::session_delete), std::move(params));
    co_return reading::member_flag(std::move(reply), "deleted");
}

}  // namespace kavrel::client
