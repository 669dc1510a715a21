#pragma once

// What the desktop program reads of a session's events: the envelope of each
// "kavrel/daemon/event" notification, and the envelopes of an attach reply.
//
//   auto envelope = codec::envelope_from_params(std::move(params));   // notification params
//   auto read = codec::envelope_from_params_text(params_text);        // the params' text
//
// The envelope and its event are the wire records (wire/session_events.h), in their object or
// positional array form. An event is internally tagged by "type", which may stand anywhere
// among its members; its payload is read by the held-aside rules (a unit enum's one-member
// object may hold an empty object, an array longer than its record names "N elements in
// sequence"). An event that does not decode is the caller's to drop: the reader task goes on
// with the next line.

#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/value.h"
#include "wire/session_events.h"

namespace kavrel::client::codec {

// The params of one event notification, taking its texts over.
Result<wire::EventEnvelope, json::ReadError> envelope_from_params(json::Value&& params);

// The `events` of an attach reply: every element an envelope, or the first failing element's
// error for the whole list.
Result<std::vector<wire::EventEnvelope>, json::ReadError> envelopes_from_value(
    json::Value&& events);

// The text of one event notification's params, as the client's reader hands it over: straight
// from the text when it reads so, else through a free value, which decides. The same envelope
// or error as parsing the text and envelope_from_params.
Result<wire::EventEnvelope, json::ReadError> envelope_from_params_text(std::string_view params);

}  // namespace kavrel::client::codec
