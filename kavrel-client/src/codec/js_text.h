#pragma once

// The compact JSON text the desktop program hands to JavaScript:
//
//   std::string text = codec::js_text(snapshot);          // a record, a list, a free value
//   std::string attached = codec::attach_result_text(attach, cached_snapshot);
//
// Members in declaration order, optional members left out when absent (a snapshot's
// in_flight_assistant is null instead), lists as bare arrays, no spaces or line breaks. The
// records' value faces (json::to_value) write the same bytes when written compact.

#include <optional>
#include <string>

#include "json/record.h"
#include "wire/control.h"
#include "wire/session_records.h"

namespace kavrel::client::codec {

template <class T>
std::string js_text(const T& v) {
    return json::to_text(v);
}

// The value attachSession resolves with: {"attach": the daemon's answer, "snapshot": the
// bridge's snapshot of the session, or null when it has none}.
std::string attach_result_text(const wire::AttachResponse& attach,
                               const std::optional<wire::SessionStateSnapshot>& snapshot);

}  // namespace kavrel::client::codec
