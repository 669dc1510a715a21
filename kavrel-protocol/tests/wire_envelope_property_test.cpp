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
    EventNotificationReader reader;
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
        // The reader after a notification of another session reads this one whole; read again,
        // it compares the head instead.
        for (int pass = 0; pass < 2; ++pass) {
            auto read = reader.read(notification);
            ASSERT_TRUE(read) << "envelope " << i << " pass " << pass << ": "
                              << read.error().text();
            ASSERT_TRUE(read->seq == e.seq && read->timestamp_ms == e.timestamp_ms &&
                        read->event == e.event)
                << "envelope " << i << " read back, pass " << pass;
        }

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

// A notification that begins with the expected head but goes on in another shape reads as the
// whole text reads: the same event when it is one, the whole read's error when it is not.
TEST(WireEnvelopeProperty, TheNotificationReaderDecidesOffItsFastPathAsTheWholeReadDoes) {
    const std::string head = R"({"jsonrpc":"2.0","method":"kavrel/daemon/event","params":)"
                             R"({"session_id":"s","daemon_epoch":"e","seq":)";
    const std::string delta = R"({"type":"text_delta","delta":"hi"})";
    struct Case {
        std::string after_head;
        bool reads;
    };
    const Case cases[] = {
        {R"(7,"timestamp_ms":9,"event":)" + delta + "}}", true},
        {R"(7,"event":)" + delta + R"(,"timestamp_ms":9}})", true},  // members in another order
        {R"(7 ,"timestamp_ms":9,"event":)" + delta + "}}", true},    // white space
        {R"(07,"timestamp_ms":9,"event":)" + delta + "}}", false},   // a leading zero
        {R"(18446744073709551616,"timestamp_ms":9,"event":)" + delta + "}}", false},
        {R"(-7,"timestamp_ms":9,"event":)" + delta + "}}", false},
        {R"(7,"timestamp_ms":9,"event":)" + delta + "} }", true},
        {R"(7,"timestamp_ms":9,"event":)" + delta + "}}x", false},
        {R"(7,"timestamp_ms":9,"event":{"type":"text_delta"}}})", false},     // no delta
        {R"(7,"timestamp_ms":9,"event":)" + delta + R"(,"seq":8}})", false},  // seq twice
    };
    for (const Case& c : cases) {
        EventNotificationReader reader;
        const std::string first = head + R"(1,"timestamp_ms":2,"event":)" + delta + "}}";
        ASSERT_TRUE(reader.read(first)) << "the head is now expected";
        const std::string text = head + c.after_head;
        auto read = reader.read(text);
        const std::string_view envelope = std::string_view(text).substr(
            EventNotificationWriter::envelope_offset(),
            text.size() - EventNotificationWriter::envelope_offset() - 1);
        auto whole = json::from_text<EventEnvelope>(envelope);
        ASSERT_EQ(read.ok(), c.reads) << c.after_head;
        ASSERT_EQ(whole.ok(), c.reads) << c.after_head;
        if (c.reads) {
            EXPECT_EQ(read->seq, whole->seq) << c.after_head;
            EXPECT_EQ(read->timestamp_ms, whole->timestamp_ms) << c.after_head;
            EXPECT_TRUE(read->event == whole->event) << c.after_head;
        } else if (!c.after_head.ends_with("x")) {
            EXPECT_EQ(read.error().text(), whole.error().text()) << c.after_head;
        }
    }
    EventNotificationReader reader;
    EXPECT_FALSE(reader.read(R"({"jsonrpc":"2.0","method":"other","params":{}})"));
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
