/*
 * Turns event JSON into envelopes, from a parsed value or straight from text. The value path
 * consumes its argument and rewords decoding errors; the text path falls back on it when a direct
 * read fails.
 */
#include "codec/events.h"

#include <utility>

#include "codec/decode_errors.h"
#include "json/reader.h"
#include "json/record.h"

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

Result<wire::EventEnvelope, json::ReadError> envelope_from_params_text(std::string_view params) {
    // The error of the direct read is dropped, since the slower path below decides. Malformed JSON
    // then returns the parser's own error, without rewording.
    if (auto direct = json::from_text<wire::EventEnvelope>(params)) return direct;
    auto parsed = json::parse(params);
    if (!parsed) return fail(std::move(parsed).error());
    return envelope_from_params(std::move(*parsed));
}

}  // namespace kavrel::client::codec
