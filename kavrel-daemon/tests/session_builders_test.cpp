// The builders that turn the daemon's keyed state into lists of session records.

#include "builders/session_builders.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/record.h"

namespace kavrel::builders {
namespace {

// The size is computed without decoding: drop the trailing "=" signs, multiply the remaining
// length by 3 and divide by 4, rounding down. "QUJDRA==" leaves 6 characters, 18 / 4, so 4 bytes;
// "QUJDR" leaves 5, 15 / 4, so 3. In "QQ=A" the "=" is not at the end, so all 4 characters count
// and give 3.
TEST(SessionBuilders, AttachmentSizeComesFromTheBase64Length) {
    struct Case {
        std::string data;
        std::uint64_t size_bytes;
    };
    const Case cases[] = {
        {"", 0},
        {"QQ==", 1},
        {"QUI=", 2},
        {"QUJD", 3},
        {"QUJDR", 3},  // 5 characters, no padding
        {"QUJDRA==", 4},
        {"====", 0},          // padding alone
        {"QQ=A", 3},          // only trailing padding is removed
        {"QQ======", 1},      // any number of trailing "="
        {"!!!!\n\n\n\n", 6},  // not Base64: counted like any other byte
        {std::string(4000, 'A'), 3000},
        {std::string(4001, 'A') + "=", 3000},
    };
    for (const Case& c : cases) {
        std::vector<wire::PromptAttachment> in{{"image", "image/png", c.data, std::nullopt}};
        auto out = message_attachments_from_prompt(in);
        // An assertion, since the next line indexes the list.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size_bytes, c.size_bytes) << c.data;
    }
}

// The two records order their fields differently: the input has the data third and the name last,
// the output has the name third and the size last. The data itself is not carried over, only its
// size.
TEST(SessionBuilders, AttachmentsKeepOrderKindMimeAndName) {
    std::vector<wire::PromptAttachment> in{
        {"image", "image/png", "QUJD", "shot.png"},
        {"file", "text/plain", "", std::nullopt},
    };
    auto out = message_attachments_from_prompt(in);
    ASSERT_EQ(out.size(), 2u);
    // "QUJD" has 4 characters and no padding, hence 3 bytes.
    EXPECT_EQ(out[0], (wire::MessageAttachment{"image", "image/png", "shot.png", 3}));
    EXPECT_EQ(out[1], (wire::MessageAttachment{"file", "text/plain", std::nullopt, 0}));
    // No name is left out when written; the size is always there.
    EXPECT_EQ(json::to_text(out[1]), R"({"kind":"file","mime_type":"text/plain","size_bytes":0})");
    EXPECT_TRUE(message_attachments_from_prompt({}).empty());
}

// The order is that of the table, not alphabetical: "btw" stays last.
TEST(SessionBuilders, SlashCommandsFollowTheTable) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTable{{
        {"compact", "Compact the conversation"},
        {"init", ""},
        {"btw", "Ask on the side"},
    }};
    auto out = slash_commands_from_table(kTable);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (wire::SlashCommand{"compact", "Compact the conversation"}));
    EXPECT_EQ(out[1], (wire::SlashCommand{"init", ""}));
    EXPECT_EQ(out[2], (wire::SlashCommand{"btw", "Ask on the side"}));
    // An empty description is kept in the record but left out of the written text.
    EXPECT_EQ(json::to_text(out[1]), R"({"name":"init"})");
}

// Everything follows from n, so a test can build message n again and compare whole records. Odd
// numbers are user messages and even ones assistant messages.
wire::CommittedMessage message(int n) {
    wire::CommittedMessage m;
    m.id = "m" + std::to_string(n);
    m.role = n % 2 ? "user" : "assistant";
    m.text = "text " + std::to_string(n);
    m.timestamp_ms = static_cast<std::uint64_t>(n);
    return m;
}

// The second argument is how many to skip from the front, not how many to keep: 250 held with 50
// skipped leaves 200, starting at m51.
TEST(SessionBuilders, RecentCommittedMessagesSkipTheFirstK) {
    std::deque<wire::CommittedMessage> held;
    for (int n = 1; n <= 250; ++n) held.push_back(message(n));

    auto recent = recent_committed_messages(held, 50);
    ASSERT_EQ(recent.size(), 200u);
    for (std::size_t i = 0; i < recent.size(); ++i) {
        EXPECT_EQ(recent[i], message(static_cast<int>(i) + 51));
    }

    struct Case {
        std::size_t k;
        std::size_t size;
        std::string first_id;
    };
    // Skipping exactly as many as are held, or more, gives an empty list. The bound matters
    // because 250 - 1000 in an unsigned size would wrap round to a huge count.
    const Case cases[] = {{0, 250, "m1"}, {249, 1, "m250"}, {250, 0, ""}, {1000, 0, ""}};
    for (const Case& c : cases) {
        auto r = recent_committed_messages(held, c.k);
        ASSERT_EQ(r.size(), c.size) << c.k;
        // The last two rows are empty, and front() on an empty list is undefined.
        if (!r.empty()) {
            EXPECT_EQ(r.front().id, c.first_id);
        }
    }
    EXPECT_TRUE(recent_committed_messages({}, 0).empty());
}

TEST(SessionBuilders, RecentCommittedMessagesFollowTheQueueOrderAfterItWraps) {
    // A queue that has dropped from the front and grown at the back many times over.
    std::deque<wire::CommittedMessage> held;
    // From the 301st message on, each push is followed by one pop, so the queue ends up holding
    // m701 to m1000.
    for (int n = 1; n <= 1000; ++n) {
        held.push_back(message(n));
        if (held.size() > 300) held.pop_front();
    }
    // Here 300 - 200 skips the oldest 100, m701 to m800, so the list starts at m801.
    auto recent = recent_committed_messages(held, held.size() - 200);
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front().id, "m801");
    EXPECT_EQ(recent.back().id, "m1000");
    // Copies: changing the queue afterwards leaves them alone.
    held.clear();
    EXPECT_EQ(recent[1].id, "m802");
}

// The order comes from the map's keys. The tools go in as b, a, B, so a list in order of arrival
// would fail here.
TEST(SessionBuilders, RunningToolsAndApprovalsInKeyByteOrder) {
    std::map<std::string, wire::RunningTool> tools;
    tools.emplace("b", wire::RunningTool{"b", "second", "running", ""});
    tools.emplace("a", wire::RunningTool{"a", "first", "running", "x"});
    tools.emplace("B", wire::RunningTool{"B", "upper", "running", ""});
    auto listed = collect_running_tools(tools);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].tool_call_id, "B");  // byte order: uppercase first
    EXPECT_EQ(listed[1].tool_call_id, "a");
    EXPECT_EQ(listed[2].tool_call_id, "b");
    EXPECT_TRUE(collect_running_tools({}).empty());

    // A payload with a nested array, so that a copy sharing its inner parts with the map would be
    // caught by the edit at the end.
    auto payload = json::parse(R"({"cmd":["ls","-l"]})");
    ASSERT_TRUE(payload);
    std::map<std::string, wire::PendingApproval> approvals;
    // Request "b" came first and has the lower seq; the order is still by request id.
    approvals.emplace("b", wire::PendingApproval{"b",
                                                 "s",
                                                 "bash",
                                                 "run",
                                                 *payload,
                                                 1,
                                                 1,
                                                 wire::ApprovalKind::tool_call,
                                                 {{"allow", "Allow", "allow_once"}}});
    approvals.emplace("a", wire::PendingApproval{"a",
                                                 "s",
                                                 "trust",
                                                 "trust?",
                                                 json::Value(),
                                                 2,
                                                 2,
                                                 wire::ApprovalKind::project_trust,
                                                 {}});
    auto pending = collect_pending_approvals(approvals);
    ASSERT_EQ(pending.size(), 2u);
    // Whole records are compared, which has to happen before the map's entry for "b" is changed
    // below.
    EXPECT_EQ(pending[0], approvals.at("a"));
    EXPECT_EQ(pending[1], approvals.at("b"));

    // Deep copies: the map's payload and options can change without touching the list.
    approvals.at("b").payload.as_object().insert("cmd", json::Value("rm"));
    approvals.at("b").options.clear();
    // pending[1] is the copy of "b", whose original now has another payload and no options.
    EXPECT_EQ(json::to_text(pending[1].payload), R"({"cmd":["ls","-l"]})");
    EXPECT_EQ(pending[1].options.size(), 1u);
}

}  // namespace
}  // namespace kavrel::builders
