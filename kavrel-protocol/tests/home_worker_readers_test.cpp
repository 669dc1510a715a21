// The workers' usage and edit shapes read into TokenUsage and FileDiff.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "home/worker_readers.h"
#include "json/reader.h"
#include "support/golden.h"

namespace kavrel::home {
namespace {

using kavrel::testing::parse_json;
using wire::FileDiff;
using wire::TokenUsage;

// Both the input and the output counter must be present as plain integers, and at least one above
// zero, or the whole object reads as nullopt. The other counters are lenient: a bad one is dropped
// and the rest still count. So 1 and 0 pass, while 0 and 0 fail even beside a total of 50.
TEST(WorkerUsage, CountersMustBeNonNegativeIntegers) {
    const struct {
        const char* why;
        const char* usage;
        // Positional order is input, output, total, cached read, cached write, thought. A missing
        // total stays 0, so 3 and 4 give {3, 4, 0} and not 7.
        std::optional<TokenUsage> expected;
    } cases[] = {
        {"only the input counter", R"({"inputTokens":10})", std::nullopt},
        {"both zero", R"({"inputTokens":0,"outputTokens":0,"totalTokens":50})", std::nullopt},
        {"the total is not computed", R"({"inputTokens":3,"outputTokens":4})", TokenUsage{3, 4, 0}},
        {"a fraction does not count", R"({"inputTokens":3.0,"outputTokens":4})", std::nullopt},
        {"an exponent does not count", R"({"inputTokens":3,"outputTokens":4e0})", std::nullopt},
        {"text does not count", R"({"inputTokens":"3","outputTokens":4})", std::nullopt},
        {"a negative optional counter is absent",
         R"({"inputTokens":3,"outputTokens":4,"cachedReadTokens":-1,"thoughtTokens":null})",
         TokenUsage{3, 4, 0}},
        {"all counters",
         R"({"inputTokens":1,"outputTokens":0,"totalTokens":9,"cachedReadTokens":2,)"
         R"("cachedWriteTokens":3,"thoughtTokens":4,"other":5})",
         TokenUsage{1, 0, 9, 2, 3, 4}},
        {"a negative total counts as missing",
         R"({"inputTokens":1,"outputTokens":1,"totalTokens":-9})", TokenUsage{1, 1, 0}},
        {"not an object", R"([3,4])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_usage_object(parse_json(c.usage)), c.expected) << c.why;
}

// An entry that does not qualify is skipped without failing its neighbours, and content that is
// not an array gives an empty list. The path must be non-empty, but the new text may be empty. Old
// text that is missing or not a string becomes nullopt, which stays distinct from an empty old
// text.
TEST(WorkerEdits, DiffEntriesInOrder) {
    const struct {
        const char* why;
        const char* content;
        std::vector<FileDiff> expected;
    } cases[] = {
        {"an object", R"({"type":"diff","path":"a","newText":"n"})", {}},
        {"no diff entries", R"([{"type":"content","text":"x"},5,null])", {}},
        {"Diff with a capital D", R"([{"type":"Diff","path":"a","newText":"n"}])", {}},
        {"empty path", R"([{"type":"diff","path":"","newText":"n"}])", {}},
        {"new text missing or not text",
         R"([{"type":"diff","path":"a"},{"type":"diff","path":"b","newText":1}])",
         {}},
        {"without old text",
         R"([{"type":"diff","path":"a","newText":"n"},{"type":"diff","path":"b","oldText":5,"newText":""}])",
         {FileDiff{"a", std::nullopt, "n"}, FileDiff{"b", std::nullopt, ""}}},
        {"every entry, in order",
         R"([{"type":"diff","path":"a","oldText":"o","newText":"n"},{"type":"x"},)"
         R"({"type":"diff","path":"b","oldText":"","newText":"m"}])",
         {FileDiff{"a", "o", "n"}, FileDiff{"b", "", "m"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect_diff_entries(parse_json(c.content), kMaxDiffBytes), c.expected) << c.why;
    }
}

// The limit applies to old plus new text of each entry, not to a running sum: "at-limit" uses all
// of it and "small" is still kept. An oversized entry is left out whole, not cut.
TEST(WorkerEdits, TheLimitCountsBothTexts) {
    // kMaxDiffBytes must be even, or two halves fall one byte short and the size check in the loop
    // fails.
    const std::string half(kMaxDiffBytes / 2, 'o');
    auto entry = [](const std::string& path, const std::string& old_text,
                    const std::string& new_text) {
        json::Object o;
        o.append_new("type", "diff");
        o.append_new("path", path);
        o.append_new("oldText", old_text);
        o.append_new("newText", new_text);
        return json::Value(std::move(o));
    };
    json::Array content;
    content.push_back(entry("at-limit", half, half));
    content.push_back(entry("one-over", half, half + "x"));
    content.push_back(entry("small", "a", "b"));
    // Empty old text shows that the new text alone can exceed the limit.
    content.push_back(entry("new-only-over", "", std::string(kMaxDiffBytes + 1, 'n')));
    std::vector<std::string> paths;
    for (const FileDiff& d : collect_diff_entries(json::Value(std::move(content)), kMaxDiffBytes)) {
        paths.push_back(d.path);
        // Dereferencing old_text relies on the helper above writing oldText into every entry.
        EXPECT_EQ(d.old_text->size() + d.new_text.size(), d.path == "small" ? 2 : kMaxDiffBytes);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"at-limit", "small"}));
    // A limit of 0 takes only empty texts.
    EXPECT_TRUE(parse_edit_entry(entry("p", "", ""), 0));
    // One byte of old text is enough for refusal, whereas the path "p" did not count against the
    // limit in the accepted case.
    EXPECT_FALSE(parse_edit_entry(entry("p", "x", ""), 0));
}

}  // namespace
}  // namespace kavrel::home
