// Random envelopes of every kind: the text writer agrees with the value writer byte for byte,
// and every form of every envelope reads back as the same record. Seeded, so a failure
// repeats.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "wire/session_events.h"
#include "wire_generator.h"
#include "wire_session_forms.h"

namespace kavrel::wire {
namespace {

// Stops at the first envelope that breaks a rule, naming it, so that one fault does not bury
// the output under thousands of lines.
TEST(WireEnvelopeProperty, TextAndValueWritersAgreeAndEveryFormReadsBack) {
    constexpr std::size_t kEnvelopes = 20000;
    constexpr std::size_t kKinds = std::variant_size_v<SessionEventKind>;
    Generator gen(0x6b6176'72656cULL);
    std::string text;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < kEnvelopes; ++i) {
        const EventEnvelope e = gen.envelope(i % kKinds);
        text.clear();
        serialize_text(text, e);
        json::Value value = serialize_value(e);
        std::string value_text = json::to_compact(value);
        ASSERT_EQ(text, value_text) << "envelope " << i;
        ASSERT_EQ(text.find('\n'), std::string::npos) << "envelope " << i;

        // The bus's writer, with the ids written ahead, gives the same notification bytes.
        std::string notification;
        append_event_notification(notification, e);
        std::string from_writer = "earlier";
        EventNotificationWriter(e.session_id, e.daemon_epoch)
            .append(from_writer, e.seq, e.timestamp_ms, e.event);
        ASSERT_EQ(from_writer, "earlier" + notification) << "envelope " << i;
        ASSERT_EQ(std::string_view(notification)
                      .substr(EventNotificationWriter::envelope_offset(), text.size()),
                  text)
            << "envelope " << i;

        auto from_text = json::from_text<EventEnvelope>(text);
        ASSERT_TRUE(from_text) << "envelope " << i << ": " << from_text.error().text() << "\n"
                               << text;
        ASSERT_TRUE(*from_text == e) << "envelope " << i << " from text\n" << text;
        auto from_value = json::from_value<EventEnvelope>(value);
        ASSERT_TRUE(from_value) << "envelope " << i << ": " << from_value.error().text();
        ASSERT_TRUE(*from_value == e) << "envelope " << i << " from value\n" << text;

        const bool trim = (i / kKinds) % 2 == 1;
        json::Value array = forms::array_form(e, trim);
        std::string array_text = json::to_compact(array);
        auto array_value = json::from_value<EventEnvelope>(array);
        ASSERT_TRUE(array_value) << "envelope " << i << ": " << array_value.error().text() << "\n"
                                 << array_text;
        ASSERT_TRUE(*array_value == e) << "envelope " << i << " from array value\n" << array_text;
        auto array_from_text = json::from_text<EventEnvelope>(array_text);
        ASSERT_TRUE(array_from_text)
            << "envelope " << i << ": " << array_from_text.error().text() << "\n"
            << array_text;
        ASSERT_TRUE(*array_from_text == e) << "envelope " << i << " from array text\n"
                                           << array_text;
        ++checked;
    }
    EXPECT_EQ(checked, kEnvelopes);
}

// Writing one envelope after another into the same buffer appends; earlier bytes stay.
TEST(WireEnvelopeProperty, SerializeTextAppends) {
    Generator gen(7);
    std::string joined;
    std::string expected;
    for (std::size_t i = 0; i < 200; ++i) {
        EventEnvelope e = gen.envelope(i % std::variant_size_v<SessionEventKind>);
        serialize_text(joined, e);
        joined += '\n';
        expected += json::to_compact(serialize_value(e)) + "\n";
    }
    EXPECT_EQ(joined, expected);
}

}  // namespace
}  // namespace kavrel::wire
