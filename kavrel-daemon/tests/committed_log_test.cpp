// The live state's committed conversation: messages kept as text in shared blocks read back
// as they were committed, in order, across block ends, big messages and the dropping of the
// oldest.

#include "session_bus/committed_log.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "json/value.h"

namespace kavrel::daemon {
namespace {

// Covers what is easily lost on the way through text: quotes, a backslash, control characters,
// multi-byte UTF-8, a negative exit code and nested JSON. Attachments, diffs and tool calls each
// come once with their optional parts and once without, so an absent field must read back as
// absent, not as empty.
wire::CommittedMessage full_message() {
    wire::CommittedMessage m;
    m.id = "a-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    m.role = "assistant";
    m.text = "line one\nquote \" backslash \\ tab \t bell \x07 snowman \xE2\x98\x83";
    m.thinking = "thought";
    m.timestamp_ms = 1712345678901;
    m.steered = true;
    m.steer_id = "steer-1";
    m.attachments.push_back(wire::MessageAttachment{"image", "image/png", "shot.png", 2048});
    m.attachments.push_back(
        wire::MessageAttachment{"file", "text/plain", std::nullopt, std::nullopt});
    json::Object input;
    input.append_new("command", "ls -la");
    input.append_new("depth", json::Value(static_cast<std::int64_t>(2)));
    wire::ToolCallRecord tool;
    tool.tool_call_id = "t-1";
    tool.title = "Run ls";
    tool.tool_name = "bash";
    tool.raw_input = json::Value(std::move(input));
    tool.status = "completed";
    tool.exit_code = -1;
    tool.output = "out";
    tool.diffs.push_back(wire::FileDiff{"/w/a.txt", "old", "new"});
    tool.diffs.push_back(wire::FileDiff{"/w/b.txt", std::nullopt, "created"});
    tool.progress_lines = {"\xE2\x96\xB8 step", "\xE2\x9C\x93 done"};
    tool.started_at_ms = 10;
    tool.finished_at_ms = 20;
    m.tool_calls.push_back(tool);
    m.tool_calls.push_back(wire::ToolCallRecord{.tool_call_id = "t-2", .status = "running"});
    return m;
}

// All of it follows from i and the length, so a message read from the wrong place cannot pass for
// its neighbour. Message 27 has id m27, role assistant and a text of b's, as 27 % 26 is 1.
wire::CommittedMessage sized_message(std::size_t i, std::size_t text_bytes) {
    wire::CommittedMessage m;
    m.id = "m" + std::to_string(i);
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.text = std::string(text_bytes, static_cast<char>('a' + i % 26));
    m.timestamp_ms = i;
    return m;
}

TEST(CommittedLog, MessagesOfEveryShapeReadBackAsCommitted) {
    // The first message has nothing set and the last has an empty text, so the ends of the log are
    // its smallest records.
    std::vector<wire::CommittedMessage> shapes = {wire::CommittedMessage{}, full_message()};
    shapes.push_back(sized_message(7, 0));
    CommittedLog log;
    for (const wire::CommittedMessage& m : shapes) log.push_back(m);
    ASSERT_EQ(log.size(), shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) EXPECT_EQ(log[i], shapes[i]) << i;
    EXPECT_EQ(log.front(), shapes.front());
    EXPECT_EQ(log.back(), shapes.back());
}

TEST(CommittedLog, MessagesAcrossBlockEndsAndBigOnesKeepTheirTextsWhileTheOldestGo) {
    // Sizes around a block's 16 KiB, far below and far above it.
    const std::vector<std::size_t> sizes = {0, 1, 100, 3000, 9000, 16200, 16384, 17000, 40000, 5};
    // A plain copy to compare with. Pushes and drops are done to both, so index i must name the
    // same message in each.
    std::vector<wire::CommittedMessage> kept;
    CommittedLog log;
    // The sizes repeat every ten messages while i runs on through both fills, so ids stay
    // distinct: message 306 gets sizes[6], 16384 bytes of text.
    auto push = [&](std::size_t i) {
        kept.push_back(sized_message(i, sizes[i % sizes.size()]));
        log.push_back(kept.back());
    };
    // The size is asserted before indexing. A failed ASSERT leaves only this lambda, so the test
    // itself goes on to its next step.
    auto check = [&](const char* when) {
        ASSERT_EQ(log.size(), kept.size()) << when;
        for (std::size_t i = 0; i < kept.size(); ++i)
            ASSERT_EQ(log[i], kept[i]) << when << " " << i;
    };
    for (std::size_t i = 0; i < 300; ++i) push(i);
    check("filled");
    // Stops partway through a round of sizes: message 137, with 17000 bytes of text, becomes the
    // oldest, and 163 messages remain.
    for (int i = 0; i < 137; ++i) {
        log.pop_front();
        kept.erase(kept.begin());
    }
    check("after dropping the oldest");
    for (std::size_t i = 300; i < 420; ++i) push(i);
    check("refilled");

    // The range is half open and counted from the oldest message still held: 10 to 25 gives 15
    // messages, m147 to m161, and equal ends give none.
    const std::vector<wire::CommittedMessage> page = log.copy(10, 25);
    ASSERT_EQ(page.size(), 15u);
    for (std::size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i], kept[10 + i]);
    EXPECT_TRUE(log.copy(4, 4).empty());

    while (!log.empty()) log.pop_front();
    // A log emptied by dropping must take messages again. Only the log was emptied, so kept still
    // has m419 to push.
    log.push_back(kept.back());
    EXPECT_EQ(log.back(), kept.back());
}

}  // namespace
}  // namespace kavrel::daemon
