// The replay log and the blocks its records are packed into: every record keeps its text for as
// long as anyone holds it (a receiver, a replay), whatever the log has dropped meanwhile and
// after the log itself is gone; the log keeps to its caps with consecutive seqs.

#include "session_bus/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::daemon {
namespace {

// A notification with an envelope text of `size` bytes.
std::string notification_of(std::uint64_t seq, std::size_t size) {
    std::string text(wire::EventNotificationWriter::envelope_offset(), 'h');
    text.append(size, static_cast<char>('a' + seq % 26));
    text.push_back('}');
    return text;
}

TEST(EventLog, RecordsKeepTheirTextsWhateverTheLogDropsAndAfterIt) {
    struct Case {
        const char* why;
        std::uint64_t max_events;
        std::uint64_t max_bytes;
    };
    constexpr std::uint64_t kNoCap = 1u << 30;
    const std::vector<Case> cases = {
        {"no caps reached", kNoCap, kNoCap},
        {"an empty log: each record is dropped as it is made", 0, kNoCap},
        {"a few events", 3, kNoCap},
        {"a few kilobytes", kNoCap, 9000},
    };
    // Around a block's quarter (own allocation above it) and across block ends.
    const std::vector<std::size_t> sizes = {0, 50, 300, 4000, 4200, 17000, 7, 2500};
    for (const Case& c : cases) {
        std::vector<std::string> notifications;
        std::vector<SharedEvent> sent;      // as receivers that never let go
        std::vector<SharedEvent> replayed;  // as a replay taken halfway
        {
            EventLog log;
            for (std::uint64_t seq = 1; seq <= 200; ++seq) {
                notifications.push_back(notification_of(seq, sizes[seq % sizes.size()]));
                sent.push_back(log.add(seq, notifications.back()));
                log.trim(c.max_events, c.max_bytes);

                ASSERT_LE(log.size(), c.max_events) << c.why;
                ASSERT_LE(log.bytes(), c.max_bytes) << c.why;
                std::uint64_t bytes = 0;
                std::uint64_t expected_seq = seq + 1 - log.size();
                for (const LoggedEvent& logged : log.entries()) {
                    ASSERT_EQ(logged.seq, expected_seq++) << c.why;
                    ASSERT_EQ(logged.event->notification, notifications[logged.seq - 1]) << c.why;
                    bytes += logged.bytes;
                }
                ASSERT_EQ(log.bytes(), bytes) << c.why;

                std::vector<SharedEvent> copy;
                const std::uint64_t after = seq > 2 ? seq - 2 : 0;
                log.copy_after(after, copy);
                ASSERT_EQ(copy.size(), std::min<std::uint64_t>(seq - after, log.size())) << c.why;
                for (const SharedEvent& e : copy) {
                    ASSERT_EQ(e->notification, notifications[e->seq - 1]) << c.why;
                }
                if (seq == 100) replayed = std::move(copy);
            }
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(sent[i]->seq, i + 1) << c.why;
            ASSERT_EQ(sent[i]->notification, notifications[i]) << c.why;
        }
        for (const SharedEvent& e : replayed) {
            ASSERT_EQ(e->notification, notifications[e->seq - 1]) << c.why;
        }
    }
}

}  // namespace
}  // namespace kavrel::daemon
