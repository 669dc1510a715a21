// The session arms and "kavrel/approval/respond": read the params, call the session service,
// shape its answer.

#include <utility>

#include "session/service.h"
#include "transport/dispatch_arms.h"
#include "transport/request_errors.h"
#include "wire/session_requests.h"

namespace kavrel::daemon::arms {

namespace asio = boost::asio;

namespace {

// Builds the two-member reply shared by the arms that echo the session id. The flag governs append
// order alone: true appends session_id first, as in {"session_id": "s1", "stop_reason": ...}, and
// false appends it last, as in {"closed": true, "session_id": "s1"}. Both strings and the value
// are moved in, so callers hand over something they no longer need.
json::Value session_id_and(std::string_view key, json::Value value, std::string session_id,
                           bool session_id_first) {
    json::Object object;
    if (session_id_first) {
        object.append_new("session_id", json::Value(std::move(session_id)));
        object.append_new(std::string(key), std::move(value));
    } else {
        object.append_new(std::string(key), std::move(value));
        object.append_new("session_id", json::Value(std::move(session_id)));
    }
    return json::Value(std::move(object));
}

// {"session_id": id, key: value} for the three settings arms.
asio::awaitable<DispatchResult> setting_arm(AppCall& call, std::string_view key,
                                            SessionResult<std::string> (SessionService::*operation)(
                                                SessionService::State, std::string, std::string)) {
    // The id is read before the setting, so a request with neither is answered with the error
    // about session_id. The service is not touched until both are present.
    auto session_id = require_string_param(call.params, "session_id");
    if (!session_id) co_return fail(std::move(session_id).error());
    auto value = require_string_param(call.params, key);
    if (!value) co_return fail(std::move(value).error());
    // operation is a pointer to a SessionService member, so the three settings share this body and
    // differ in key and method alone.
    SessionService& sessions = *call.sessions;
    // The id goes in as a copy because the reply below still needs it, while the requested value
    // is given away. What the reply shows is the string the service returns, not the one the
    // client asked for.
    Result<std::string, rpc::RpcError> now =
        co_await (sessions.*operation)(call.state, *session_id, std::move(value).value());
    if (!now) co_return fail(std::move(now).error());
    co_return session_id_and(key, json::Value(std::move(now).value()),
                             std::move(session_id).value(), true);
}

}  // namespace

// The pattern of the parsing arms: a bad request ends here before the service is called, a service
// error is passed on unchanged, and a success is serialized by the result type itself.
asio::awaitable<DispatchResult> session_create(AppCall& call) {
    auto request = wire::CreateSessionRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    auto created = co_await call.sessions->session_create(call.state, std::move(request).value());
    if (!created) co_return fail(std::move(created).error());
    co_return created->serialize_value();
}

// Takes nothing from params and has no error branch, since the service hands back a plain vector.
// With no sessions the reply still has its "sessions" member.
asio::awaitable<DispatchResult> session_list(AppCall& call) {
    std::vector<wire::SessionMeta> sessions = co_await call.sessions->session_list(call.state);
    co_return single_member("sessions", json::to_value(sessions));
}

asio::awaitable<DispatchResult> session_history(AppCall& call) {
    // Yields a request rather than a result, so unlike the other parsing arms this one has no way
    // to reject its params.
    wire::ListSessionHistoryRequest request =
        wire::ListSessionHistoryRequest::from_params_or_default(call.params);
    std::vector<wire::PersistedSessionSummary> sessions =
        co_await call.sessions->session_history(call.state, std::move(request.cwd), request.limit);
    co_return single_member("sessions", json::to_value(sessions));
}

asio::awaitable<DispatchResult> session_load(AppCall& call) {
    auto request = wire::LoadSessionRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    auto loaded = co_await call.sessions->session_load(call.state, std::move(request).value());
    if (!loaded) co_return fail(std::move(loaded).error());
    co_return loaded->serialize_value();
}

asio::awaitable<DispatchResult> session_prompt(AppCall& call) {
    // The params are given up here, unlike in the other arms, so nothing below may read
    // call.params again.
    auto request = wire::PromptRequest::from_params(std::move(call.params));
    if (!request) co_return fail(std::move(request).error());
    // Copied before the call because request->session_id is moved into the service on the next
    // statement, and the reply must still name the session.
    std::string session_id = request->session_id;
    // The reply waits for this await to finish, since the stop reason is its payload. Afterwards
    // the moved members of request must not be read.
    auto stop_reason = co_await call.sessions->session_prompt(
        call.state, std::move(request->session_id), std::move(request->text),
        std::move(request->attachments));
    if (!stop_reason) co_return fail(std::move(stop_reason).error());
    co_return session_id_and("stop_reason", json::Value(std::move(stop_reason).value()),
                             std::move(session_id), true);
}

// The parsed request goes to the service whole, and the page it returns shapes its own reply.
asio::awaitable<DispatchResult> session_history_page(AppCall& call) {
    auto request = wire::HistoryPageRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    auto page =
        co_await call.sessions->session_history_page(call.state, std::move(request).value());
    if (!page) co_return fail(std::move(page).error());
    co_return page->serialize_value();
}

asio::awaitable<DispatchResult> session_cancel(AppCall& call) {
    auto session_id = require_string_param(call.params, "session_id");
    if (!session_id) co_return fail(std::move(session_id).error());
    auto cancelled =
        co_await call.sessions->session_cancel(call.state, std::move(session_id).value());
    if (!cancelled) co_return fail(std::move(cancelled).error());
    // The result's value is not read: getting past the error check is what the constant true
    // reports.
    co_return single_member("cancelled", json::Value(true));
}

asio::awaitable<DispatchResult> session_close(AppCall& call) {
    auto session_id = require_string_param(call.params, "session_id");
    if (!session_id) co_return fail(std::move(session_id).error());
    // A plain bool, so there is no error branch: a false is an ordinary reply such as {"closed":
    // false, "session_id": "s1"}. The id is not moved here because the reply takes it.
    bool closed = co_await call.sessions->session_close(call.state, *session_id);
    co_return session_id_and("closed", json::Value(closed), std::move(session_id).value(), false);
}

asio::awaitable<DispatchResult> session_delete(AppCall& call) {
    auto session_id = require_string_param(call.params, "session_id");
    if (!session_id) co_return fail(std::move(session_id).error());
    // Has two ways to say no: an error becomes a failed dispatch, while a false value is still a
    // successful reply with "deleted": false.
    auto deleted = co_await call.sessions->session_delete(call.state, *session_id);
    if (!deleted) co_return fail(std::move(deleted).error());
    co_return session_id_and("deleted", json::Value(*deleted), std::move(session_id).value(),
                             false);
}

asio::awaitable<DispatchResult> session_compact(AppCall& call) {
    auto request = wire::CompactSessionRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // Kept aside for the reply, as in session_prompt, because the original is moved into the
    // service call.
    std::string session_id = request->session_id;
    auto stop_reason = co_await call.sessions->session_compact(
        call.state, std::move(request->session_id), std::move(request->instructions));
    if (!stop_reason) co_return fail(std::move(stop_reason).error());
    co_return session_id_and("stop_reason", json::Value(std::move(stop_reason).value()),
                             std::move(session_id), true);
}

asio::awaitable<DispatchResult> session_context(AppCall& call) {
    auto request = wire::SessionContextRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // The service's result is returned as it stands, success or error, so this arm adds no member
    // and needs no error check after the await.
    co_return co_await call.sessions->session_context(call.state, std::move(request->session_id),
                                                      std::move(request->count));
}

asio::awaitable<DispatchResult> session_steer(AppCall& call) {
    auto request = wire::SteerRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // The fields are passed one by one and moved out, which is fine because the reply is built
    // from steered alone.
    auto steered = co_await call.sessions->session_steer(
        call.state, std::move(request->session_id), std::move(request->steer_id),
        std::move(request->text), std::move(request->attachments));
    if (!steered) co_return fail(std::move(steered).error());
    co_return steered->serialize_value();
}

asio::awaitable<DispatchResult> session_btw(AppCall& call) {
    auto request = wire::BtwRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // As with steering, request is spent after this call and the reply comes wholly from the
    // answer.
    auto answer = co_await call.sessions->session_btw(
        call.state, std::move(request->session_id), std::move(request->btw_id),
        std::move(request->text), std::move(request->history));
    if (!answer) co_return fail(std::move(answer).error());
    co_return answer->serialize_value();
}

asio::awaitable<DispatchResult> session_btw_cancel(AppCall& call) {
    auto request = wire::BtwCancelRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // A missing btw_id is not an error here. It goes on as a default-constructed string, so the
    // service cannot tell it from an empty id sent by the client.
    auto cancelled = co_await call.sessions->session_btw_cancel(
        call.state, std::move(request->session_id), request->btw_id.value_or(std::string()));
    if (!cancelled) co_return fail(std::move(cancelled).error());
    // Unlike session_cancel, this relays the service's own bool, so a successful reply may say
    // false.
    co_return single_member("cancelled", json::Value(*cancelled));
}

// The key given to setting_arm names both the param read and the reply member, so {"session_id":
// "s1", "mode": "x"} is answered in the same shape.
asio::awaitable<DispatchResult> session_set_permission_mode(AppCall& call) {
    co_return co_await setting_arm(call, "mode", &SessionService::session_set_permission_mode);
}

asio::awaitable<DispatchResult> session_set_thinking_level(AppCall& call) {
    co_return co_await setting_arm(call, "level", &SessionService::session_set_thinking_level);
}

asio::awaitable<DispatchResult> session_set_model(AppCall& call) {
    co_return co_await setting_arm(call, "model", &SessionService::session_set_model);
}

asio::awaitable<DispatchResult> approval_respond(AppCall& call) {
    auto request = wire::ApprovalRespondRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    // The decision's meaning is settled by the approval's waiter, not here.
    std::optional<bool> claimed = co_await call.sessions->resolve_approval(
        call.state, request->session_id, request->request_id, request->decision);
    // Splits the optional from its bool: the failure path answers with an error naming the
    // session, while a claimed value of false still goes out as a normal response.
    auto found = session_or_unknown_error(claimed, request->session_id);
    if (!found) co_return fail(std::move(found).error());
    wire::ApprovalRespondResponse response;
    // Two layers come off here, first the result and then what it holds, leaving the bool.
    response.claimed = **found;
    // Moving is possible only now, after the last use of request by the service and the error
    // lookup. The decision is echoed exactly as it was parsed.
    response.request_id = std::move(request->request_id);
    response.decision = std::move(request->decision);
    co_return response.serialize_value();
}

}  // namespace kavrel::daemon::arms
