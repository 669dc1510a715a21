// The user's message of a turn: its text and its attachment summaries.

#include "engine/turn_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"

namespace kavrel::daemon {
namespace {

TEST(PromptUserMessage, AttachmentSizeComesFromTheBase64Length) {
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
        auto out = prompt_user_message("u-1", "", in).attachments;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size_bytes, c.size_bytes) << c.data;
    }
}

TEST(PromptUserMessage, AttachmentsKeepOrderKindMimeAndName) {
    std::vector<wire::PromptAttachment> in{
        {"image", "image/png", "QUJD", "shot.png"},
        {"file", "text/plain", "", std::nullopt},
    };
    const wire::CommittedMessage message = prompt_user_message("u-1", "", in);
    EXPECT_EQ(message.text, "[2 attachment(s)]");
    const std::vector<wire::MessageAttachment>& out = message.attachments;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (wire::MessageAttachment{"image", "image/png", "shot.png", 3}));
    EXPECT_EQ(out[1], (wire::MessageAttachment{"file", "text/plain", std::nullopt, 0}));
    // No name is left out when written; the size is always there.
    EXPECT_EQ(json::to_text(out[1]), R"({"kind":"file","mime_type":"text/plain","size_bytes":0})");
    EXPECT_TRUE(prompt_user_message("u-1", "look", {}).attachments.empty());
}

}  // namespace
}  // namespace kavrel::daemon
