#include "codec/events.h"

#include <utility>

#include "json/reader.h"
#include "json/record.h"
#include "wire/methods.h"

namespace kavrel::client::codec {

Result<wire::EventEnvelope, json::ReadError> envelope_from_params(json::Value&& params) {
    return json::from_value<wire::EventEnvelope>(std::move(params));
}

Result<std::vector<wire::EventEnvelope>, json::ReadError> envelopes_from_value(
    json::Value&& events) {
    return json::from_value<std::vector<wire::EventEnvelope>>(std::move(events));
}

Result<wire::EventEnvelope, json::ReadError> envelope_from_notification_line(
    std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return fail(std::move(parsed).error());
    json::Object* message = parsed->if_object();
    const json::Value* method = message ? message->find("method") : nullptr;
    json::Value* params = message ? message->find("params") : nullptr;
    if (!method || !method->is_string() || method->as_string() != wire::method::event || !params) {
        return fail(json::ReadError{"not an event notification"});
    }
    return envelope_from_params(std::move(*params));
}

}  // namespace kavrel::client::codec
