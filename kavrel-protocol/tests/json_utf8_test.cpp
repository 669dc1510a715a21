// The one replacement of ill-formed UTF-8 and the character-wise prefix.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

// The block scans against a byte loop: every length around the block sizes, every start, one
// special byte of each kind at every place. Each text is its own exact-size allocation, so a
// read past its end shows under the sanitizer build.
TEST(Utf8FindSpecial, FindsTheFirstSpecialByteWhereverItIs) {
    const unsigned char specials[] = {'"', '\\', 0x00, 0x1F, 0x80, 0xFF};
    for (std::size_t n = 0; n <= 80; ++n) {
        for (std::size_t at = 0; at <= n; ++at) {  // at == n: none
            for (unsigned char special : specials) {
                auto text = std::make_unique<unsigned char[]>(n == 0 ? 1 : n);
                for (std::size_t i = 0; i < n; ++i)
                    text[i] = static_cast<unsigned char>('a' + i % 26);
                if (at < n) text[at] = special;
                const unsigned char* end = text.get() + n;
                for (std::size_t from = 0; from <= n; ++from) {
                    const unsigned char* want = text.get() + std::max(at, from);
                    if (at < from) want = end;
                    ASSERT_EQ(find_special(text.get() + from, end), want)
                        << "length " << n << ", special " << int(special) << " at " << at
                        << ", from " << from;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kavrel::json::utf8
