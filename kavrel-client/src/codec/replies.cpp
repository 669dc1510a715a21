#include "codec/replies.h"

namespace kavrel::client::codec {

Result<wire::HandshakeResponse, json::ReadError> handshake_from_result(json::Value&& result) {
    // The default is supplied where the record would meet it missing, so that every other
    // member is still judged, in order, by the record's own reader.
    if (json::Object* o = result.if_object()) {
        if (!o->contains("client_scope")) o->append_new("client_scope", json::Value("local"));
    } else if (json::Array* a = result.if_array()) {
        if (a->size() == 5) a->emplace_back("local");
    }
    return json::from_value<wire::HandshakeResponse>(std::move(result));
}

Result<wire::AttachResponse, json::ReadError> attach_from_result(json::Value&& result) {
    // The record's own reader lets the element be left off and names the next required one;
    // it has judged every element there is by then, so only the count is said anew.
    constexpr std::size_t kInFlight = 6;
    constexpr std::size_t kSnapshotAt = 4;
    const json::Value* snapshot = nullptr;
    if (const json::Object* o = result.if_object()) {
        snapshot = o->find("snapshot");
    } else if (const json::Array* a = result.if_array(); a && a->size() > kSnapshotAt) {
        snapshot = &(*a)[kSnapshotAt];
    }
    const json::Array* elements = snapshot ? snapshot->if_array() : nullptr;
    const bool ends_before_in_flight = elements && elements->size() <= kInFlight;
    auto decoded = json::from_value<wire::AttachResponse>(std::move(result));
    constexpr std::string_view kExpected =
        ", expected struct SessionStateSnapshot with 12 elements";
    if (!decoded && ends_before_in_flight &&
        decoded.error().message == "invalid length 7" + std::string(kExpected)) {
        decoded.error().message = "invalid length 6" + std::string(kExpected);
    }
    return decoded;
}

namespace detail {

json::Value* list_member(json::Value& result, std::string_view member) {
    json::Object* o = result.if_object();
    return o ? o->find(member) : nullptr;
}

}  // namespace detail

rpc::RpcError rpc_error_from_reply(const json::Value& error) {
    auto decoded = json::from_value<rpc::RpcError>(error);
    if (!decoded) return rpc::rpc_error(rpc::code::internal_error, json::to_text(error));
    return std::move(decoded).value();
}

}  // namespace kavrel::client::codec
