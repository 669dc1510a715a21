#include "codec/events.h"

#include <string>
#include <utility>

#include "codec/decode_errors.h"
#include "json/reader.h"
#include "json/record.h"
#include "wire/methods.h"

namespace kavrel::client::codec {

Result<wire::EventEnvelope, json::ReadError> envelope_from_params(json::Value&& params) {
    auto envelope = json::from_value<wire::EventEnvelope>(std::move(params));
    if (!envelope) return fail(in_desktop_wording(std::move(envelope).error()));
    return envelope;
}

Result<std::vector<wire::EventEnvelope>, json::ReadError> envelopes_from_value(
    json::Value&& events) {
    auto envelopes = json::from_value<std::vector<wire::EventEnvelope>>(std::move(events));
    if (!envelopes) return fail(in_desktop_wording(std::move(envelopes).error()));
    return envelopes;
}

namespace {

// The notification as one record, for the fast path below.
struct EventNotification {
    std::string method;
    wire::EventEnvelope params;
};

constexpr auto describe_json(json::Of<EventNotification>) {
    using R = EventNotification;
    return json::record<R>("EventNotification",                 //
                           json::member("method", &R::method),  //
                           json::member("params", &R::params));
}

}  // namespace

Result<wire::EventEnvelope, json::ReadError> envelope_from_notification_line(
    std::string_view line) {
    // Straight from the text when it reads so: a line the text reader takes whole reads as the
    // same envelope through a free value, without building one. Anything else (a repeated
    // member, a longer array, an event's unit enum holding an empty object, any error) goes
    // the free value's way, which decides.
    if (auto direct = json::from_text<EventNotification>(line);
        direct && direct->method == wire::method::event) {
        return std::move(direct->params);
    }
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

Result<wire::EventEnvelope, json::ReadError> envelope_from_params_text(std::string_view params) {
    if (auto direct = json::from_text<wire::EventEnvelope>(params)) return direct;
    auto parsed = json::parse(params);
    if (!parsed) return fail(std::move(parsed).error());
    return envelope_from_params(std::move(*parsed));
}

}  // namespace kavrel::client::codec
