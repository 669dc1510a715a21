// The one replacement of ill-formed UTF-8 and the character-wise prefix.

#include <gtest/gtest.h>

#include <string>

#include "json/utf8.h"

namespace kavrel::json::utf8 {
namespace {

TEST(Utf8Replace, EachMaximalIllFormedPartBecomesOneReplacement) {
    const std::string r = kReplacement;
    const struct {
        const char* why;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"well-formed text is kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a stray continuation byte", "a\x80z", "a" + r + "z"},
        {"a truncated three-byte sequence is one part", "\xE2\x82z", r + "z"},
        {"a truncated sequence at the end", "a\xF0\x9F\x98", "a" + r},
        {"an overlong lead", "\xC0\xAF", r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_invalid(c.bytes), c.text) << c.why;
}

TEST(Utf8TakeChars, CountsScalarValues) {
    EXPECT_EQ(take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(take_chars("abc", 5), "abc");
    EXPECT_EQ(take_chars("abc", 0), "");
}

}  // namespace
}  // namespace kavrel::json::utf8
