/*
 * Turns the JSON params of session calls into typed requests and typed responses into JSON values.
 * Requests are read along two routes that differ in the error they report: deserialize_object
 * returns the json::ReadError, while from_params returns an rpc::RpcError. Two functions build on
 * the first route and swallow its error: requested_permission_mode yields nothing on failure, and
 * ListSessionHistoryRequest falls back to a default request. No state is kept between calls.
 */
#include "wire/session_requests.h"

#include "wire/methods.h"

namespace kavrel::wire {

Result<PromptAttachment, json::ReadError> PromptAttachment::deserialize_object(
    const json::Value& value) {
    return json::from_value<PromptAttachment>(value);
}

// Keeps the plain read error, which suits callers such as requested_permission_mode that only need
// to know whether the read succeeded.
Result<CreateSessionRequest, json::ReadError> CreateSessionRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<CreateSessionRequest>(params);
}

Result<CreateSessionRequest, rpc::RpcError> CreateSessionRequest::from_params(
    const json::Value& params) {
    return rpc::from_params<CreateSessionRequest>(params);
}

json::Value CreateSessionResponse::serialize_value() const {
    return json::to_value(*this);
}

Result<LoadSessionRequest, json::ReadError> LoadSessionRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<LoadSessionRequest>(params);
}

Result<LoadSessionRequest, rpc::RpcError> LoadSessionRequest::from_params(
    const json::Value& params) {
    return rpc::from_params<LoadSessionRequest>(params);
}

json::Value LoadSessionResponse::serialize_value() const {
    return json::to_value(*this);
}

// Reads the whole request just to get one member, so an error in an unrelated member also gives
// nullopt. A caller therefore can't tell unreadable params from a method that is neither
// session_create nor session_load. The mode is returned as read, with no check that it is a known
// one.
std::optional<std::string> requested_permission_mode(std::string_view method,
                                                     const json::Value& params) {
    if (method == wire::method::session_create) {
        auto r = CreateSessionRequest::deserialize_object(params);
        // The member belongs to the local r and is not itself a local variable, so without
        // std::move the return would copy it. The caller's params are untouched.
        if (r) return std::move(r->permission_mode);
    } else if (method == wire::method::session_load) {
        auto r = LoadSessionRequest::deserialize_object(params);
        if (r) return std::move(r->permission_mode);
    }
    // Reached for other methods and also when one of the two reads above failed.
    return std::nullopt;
}

Result<ListSessionHistoryRequest, json::ReadError> ListSessionHistoryRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<ListSessionHistoryRequest>(params);
}

// Never reports an error: if a single member can't be read, the result is a fully default request,
// not one holding the members that were readable. Callers that must reject bad params need
// deserialize_object instead.
ListSessionHistoryRequest ListSessionHistoryRequest::from_params_or_default(
    const json::Value& params) {
    auto r = deserialize_object(params);
    return r ? std::move(r).value() : ListSessionHistoryRequest{};
}

json::Value PersistedSessionSummary::serialize_value() const {
    return json::to_value(*this);
}

Result<HistoryPageRequest, json::ReadError> HistoryPageRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<HistoryPageRequest>(params);
}

Result<HistoryPageRequest, rpc::RpcError> HistoryPageRequest::from_params(
    const json::Value& params) {
    return rpc::from_params<HistoryPageRequest>(params);
}

json::Value HistoryPageResponse::serialize_value() const {
    return json::to_value(*this);
}

Result<PromptRequest, json::ReadError> PromptRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<PromptRequest>(params);
}

// Leaves params intact, for callers that still need them after the read.
Result<PromptRequest, rpc::RpcError> PromptRequest::from_params(const json::Value& params) {
    return rpc::from_params<PromptRequest>(params);
}
// Chosen when the caller passes a temporary or uses std::move; params should then be treated as
// used up, whatever the result.
Result<PromptRequest, rpc::RpcError> PromptRequest::from_params(json::Value&& params) {
    // Inside the function the named params is an lvalue, so without std::move this would read it
    // as the const overload does.
    return rpc::from_params<PromptRequest>(std::move(params));
}

Result<SteerRequest, json::ReadError> SteerRequest::deserialize_object(const json::Value& params) {
    return json::from_value<SteerRequest>(params);
}

// Has no rvalue overload like the one of PromptRequest, so a moved-in params binds to the const
// reference and is only read.
Result<SteerRequest, rpc::RpcError> SteerRequest::from_params(const json::Value& params) {
    return rpc::from_params<SteerRequest>(params);
}

json::Value SteerResponse::serialize_value() const {
    return json::to_value(*this);
}

Result<BtwRequest, json::ReadError> BtwRequest::deserialize_object(const json::Value& params) {
    return json::from_value<BtwRequest>(params);
}

Result<BtwRequest, rpc::RpcError> BtwRequest::from_params(const json::Value& params) {
    return rpc::from_params<BtwRequest>(params);
}

json::Value BtwResponse::serialize_value() const {
    return json::to_value(*this);
}

Result<BtwCancelRequest, json::ReadError> BtwCancelRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<BtwCancelRequest>(params);
}

Result<BtwCancelRequest, rpc::RpcError> BtwCancelRequest::from_params(const json::Value& params) {
    return rpc::from_params<BtwCancelRequest>(params);
}

Result<CompactSessionRequest, json::ReadError> CompactSessionRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<CompactSessionRequest>(params);
}

Result<CompactSessionRequest, rpc::RpcError> CompactSessionRequest::from_params(
    const json::Value& params) {
    return rpc::from_params<CompactSessionRequest>(params);
}

Result<SessionContextRequest, json::ReadError> SessionContextRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<SessionContextRequest>(params);
}

Result<SessionContextRequest, rpc::RpcError> SessionContextRequest::from_params(
    const json::Value& params) {
    return rpc::from_params<SessionContextRequest>(params);
}

Result<ApprovalRespondRequest, json::ReadError> ApprovalRespondRequest::deserialize_object(
    const json::Value& params) {
    return json::from_value<ApprovalRespondRequest>(params);
}

// Unlike the history listing, a failed read has no default to fall back on here: the caller
// receives the RpcError and must handle it before using the request.
Result<ApprovalRespondRequest, rpc::RpcError> ApprovalRespondRequest::from_params(
    const json::Value& params) {
    return rpc::from_params<ApprovalRespondRequest>(params);
}

json::Value ApprovalRespondResponse::serialize_value() const {
    return json::to_value(*this);
}

}  // namespace kavrel::wire
