#pragma once

// What a test reads of a published record: the bus keeps only its text, so the event is read
// back from it.

#include <stdexcept>
#include <string>
#include <utility>

#include "json/record.h"
#include "session_bus/bus_state.h"
#include "wire/session_events.h"

namespace kavrel::daemon::testing {

inline wire::EventEnvelope envelope_of(const SharedEvent& published) {
    auto envelope = json::from_text<wire::EventEnvelope>(published->text());
    if (!envelope) {
        throw std::runtime_error("a published text does not read: " + envelope.error().text());
    }
    return std::move(*envelope);
}

inline wire::SessionEventKind event_of(const SharedEvent& published) {
    return envelope_of(published).event;
}

}  // namespace kavrel::daemon::testing
