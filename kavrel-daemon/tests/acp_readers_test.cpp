// The readers of loosely shaped worker lists: what each shape gives.

#include "engine/acp/acp_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home/worker_readers.h"
#include "worker_bus_probe.h"

namespace kavrel::daemon {
namespace {

using testing::parse_json;

TEST(AcpReaders, ConfigOptionChoices) {
    struct Case {
        const char* option;
        std::vector<ConfigChoice> choices;
    };
    // One level of groups is opened and its choices stand in line with the ungrouped ones; a group
    // within a group gives nothing. A choice needs a string value, so 1 is dropped, and a missing
    // or non-string name is replaced by the value: b is named b.
    const Case cases[] = {
        {R"({"options":[{"options":[{"value":"a","name":"A"},{"value":"b"}]},{"value":"c","name":"C"}]})",
         {{"a", "A"}, {"b", "b"}, {"c", "C"}}},
        {R"({"options":[{"value":1,"name":"one"},{"value":"x","name":2},{"value":"x"}]})",
         {{"x", "x"}, {"x", "x"}}},  // duplicates stay
        {R"({"options":[{"name":"g","options":[{"options":[{"value":"deep"}]}]}]})", {}},
        {R"({"options":{"value":"a"}})", {}},
        {R"([])", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(config_option_choices(parse_json(c.option)), c.choices);
    }
}

TEST(AcpReaders, AvailableCommands) {
    // Leading slashes come off the name, so //compact gives compact, while a bare slash leaves
    // nothing and is dropped like the name 5. A description that is absent or not a string becomes
    // empty, and the command stays.
    EXPECT_EQ(
        available_commands(parse_json(
            R"({"availableCommands":[{"name":"//compact","description":"Shrink","input":{"hint":"x"}},)"
            R"({"name":"/"},{"name":5},{"name":"plan","description":7},{"name":"btw"}]})")),
        (std::vector<wire::SlashCommand>{{"compact", "Shrink"}, {"plan", ""}, {"btw", ""}}));
    EXPECT_EQ(available_commands(parse_json(R"({"availableCommands":{}})")),
              std::vector<wire::SlashCommand>{});
}

TEST(AcpReaders, JoinTextLinesAndTerminalContent) {
    struct Case {
        const char* content;
        std::string joined;
        bool terminal;
    };
    const Case cases[] = {
        {R"([{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff","path":"p","newText":"n"},)"
         R"({"type":"content","content":{"type":"text","text":"b"}}])",
         "a\nb", false},
        {R"([{"type":"content","content":{"type":"image","data":"x"}},{"type":"terminal","terminalId":"t"}])",
         "", true},
        {R"([{"type":"content","content":{"type":"text","text":5}},{"type":"content","content":"text"}])",
         "", false},
        {R"([])", "", false},
        {R"({"type":"content"})", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const json::Value content = parse_json(c.content);
        EXPECT_EQ(join_text_lines(content), c.joined);
        // join_text_lines takes the content list itself and has_terminal_content the update that
        // holds it, so the list is wrapped.
        json::Object update;
        update.append_new("content", content);
        EXPECT_EQ(has_terminal_content(json::Value(std::move(update))), c.terminal);
    }
    EXPECT_FALSE(has_terminal_content(parse_json(R"({"status":"completed"})")));
}

TEST(AcpReaders, Base64DecodedLen) {
    struct Case {
        std::string data;
        std::uint64_t bytes;
    };
    // Blanks at the ends and the padding do not count, and the remaining length times 3 / 4 is
    // rounded down. QUJDRA== leaves 6 characters and gives 4, QQ gives 1, Q gives 0. Characters
    // outside the alphabet still count, so !!!! gives 3.
    const Case cases[] = {
        {"QUJDREVG", 6}, {"QUJDREVG==", 6}, {"QUJDRA==", 4}, {" \tQUJDRA==\n", 4},
        {"", 0},         {"QQ", 1},         {"Q", 0},        {"!!!!", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(home::base64_decoded_len(c.data), c.bytes) << c.data;
}

}  // namespace
}  // namespace kavrel::daemon
