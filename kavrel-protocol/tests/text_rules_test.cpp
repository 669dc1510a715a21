// The text module: UTF-8 decoding, checking and replacement, White_Space and controls, ASCII
// case, quoted texts and decimal number texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"
#include "text/characters.h"
#include "text/number.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace kavrel::text {
namespace {

using std::string;

TEST(Utf8Replace, EachMaximalIllFormedPartBecomesOneReplacement) {
    // The parts follow from which byte may come next. E2 82 begins a three-byte character, so both
    // bytes become one replacement and the z after them is kept. ED may be followed by 80 to 9F
    // alone, so in ED A0 80 the lead is a part by itself and the two stray continuation bytes are
    // two more, three in all. F4 90 80 80 gives four in the same way.
    const string r = utf8::kReplacement;
    const struct {
        const char* why;
        string bytes;
        string text;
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
    for (const auto& c : cases) EXPECT_EQ(utf8::replace_invalid(c.bytes), c.text) << c.why;
}

TEST(Utf8TakeChars, CountsScalarValues) {
    // The count is in characters, not bytes: two characters of this text are three bytes, and no
    // character is cut in half. A count past the end gives the whole text.
    EXPECT_EQ(utf8::take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(utf8::take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8::take_chars("abc", 5), "abc");
    EXPECT_EQ(utf8::take_chars("abc", 0), "");
}

TEST(Utf8Valid, RefusesEveryIllFormedSequence) {
    const struct {
        string text;
        bool valid;
        const char* why;
    } cases[] = {
        {"", true, "empty"},
        {"plain", true, "ASCII"},
        {"\u00e9\u4e2d\U0001F600", true, "two, three and four bytes"},
        {string("\xc0\xaf", 2), false, "overlong \"/\""},
        {string("\xed\xa0\x80", 3), false, "surrogate"},
        {string("\xf4\x90\x80\x80", 4), false, "past U+10FFFF"},
        {string("\xe4\xb8", 2), false, "cut short"},
        {string("\x80", 1), false, "stray continuation byte"},
        {"0123456\u00e9789", true, "a character across a word boundary"},
        {"01234567012345\xe4\xb8", false, "cut short after whole words"},
        {"0123456701234567\xf5\x80\x80\x80", false, "a lead past F4 after whole words"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.why;
}

// A stream may be cut anywhere: fed a byte at a time, the incremental check agrees with
// is_valid on every prefix of every two-byte text, and fails at the byte where it goes wrong.
TEST(Utf8IncrementalCheck, AgreesWithIsValidOnEveryTwoByteTextAndItsPrefixes) {
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            // The tails let longer characters finish or fail: F0 9F needs both continuation bytes,
            // E4 B8 takes one and then meets a stray one, and "x" breaks off whatever is still
            // open.
            for (const string& tail : {string(), string("\x80\x80", 2), string("x")}) {
                string text{static_cast<char>(a), static_cast<char>(b)};
                text += tail;
                utf8::IncrementalCheck check;
                std::size_t fed = 0;
                while (fed < text.size() && check.feed(static_cast<unsigned char>(text[fed])))
                    ++fed;
                // Accepting every byte is not enough. C3 alone is fed without a refusal, but the
                // character is unfinished, so complete() has to decide.
                const bool whole = fed == text.size() && check.complete();
                ASSERT_EQ(whole, utf8::is_valid(text)) << std::hex << a << " " << b;
                // Three continuation bytes are the most that a lead can still need, so if the text
                // up to and including the refused byte could be saved, adding them would leave
                // nothing unfinished.
                if (fed < text.size()) {
                    // Every text that stops before the failing byte can still be completed.
                    EXPECT_FALSE(utf8::is_valid(text.substr(0, fed + 1) + "\x80\x80\x80"))
                        << std::hex << a << " " << b;
                }
            }
        }
    }
}

// ASCII is passed a word at a time: one bad byte must be found at every place and length.
TEST(Utf8Valid, FindsOneBadByteAnywhereInALongText) {
    // Lengths up to 40 cover texts shorter than a word, exact multiples of eight, and a rest of
    // one to seven bytes after whole words.
    for (std::size_t n = 1; n <= 40; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            string text(n, 'a');
            text[at] = '\x80';
            EXPECT_FALSE(utf8::is_valid(text)) << "length " << n << ", bad byte at " << at;
            // The same text with an ASCII letter at that place must pass, which shows that the
            // refusal came from the one byte and not from the length.
            text[at] = 'b';
            EXPECT_TRUE(utf8::is_valid(text)) << "length " << n;
        }
    }
}

TEST(Utf8Decode, GivesCodePointsAndReadsIllFormedPartsAsOneReplacement) {
    // The length is what a caller adds to pos to reach the next character, so it is never 0 here,
    // even for bad input. "\xE2\x82z" gives 2 and leaves the z to be read next, while "\xC0\xAF"
    // gives 1 because C0 cannot start anything.
    const struct {
        string text;
        std::size_t pos;
        char32_t value;
        std::size_t length;
    } cases[] = {
        {"a", 0, U'a', 1},
        {"x\u00e9", 1, U'\u00e9', 2},
        {"\u20ac", 0, U'\u20ac', 3},
        {"\U0001F600", 0, U'\U0001F600', 4},
        {"\x80z", 0, 0xFFFD, 1},
        {"\xE2\x82z", 0, 0xFFFD, 2},
        {"\xF0\x9F\x98", 0, 0xFFFD, 3},
        {"\xC0\xAF", 0, 0xFFFD, 1},
        {"\xED\xA0\x80", 0, 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        const utf8::CodePoint got = utf8::decode(c.text, c.pos);
        EXPECT_EQ(got.value, c.value) << c.text;
        EXPECT_EQ(got.length, c.length) << c.text;
    }
    // A predicate sees an ill-formed part as U+FFFD, so it cannot tell it from a real U+FFFD in
    // the text.
    EXPECT_TRUE(utf8::any_code_point("a\x80", [](char32_t c) { return c == 0xFFFD; }));
    EXPECT_FALSE(utf8::any_code_point("abc", [](char32_t c) { return c > 0x7F; }));
}

TEST(WhiteSpace, TrimTakesUnicodeWhiteSpaceAndStopsAtBadBytes) {
    // In "x \xE2\x80" the space stays, because trimming from the end meets the two bad bytes first
    // and stops there.
    const std::pair<string, string> trims[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\f x \x0b", "x"},
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
        {"\u00e9 ", "\u00e9"},
        {"   ", ""},
        {"", ""},
        {" \x80 ", "\x80"},
        {"x \xE2\x80", "x \xE2\x80"},  // a cut-short U+2000 is no white space
    };
    for (const auto& [text, expected] : trims) EXPECT_EQ(trim_white_space(text), expected) << text;
}

TEST(WhiteSpace, SplitGivesTheNonEmptyPieces) {
    using Pieces = std::vector<std::string_view>;
    // Runs of white space, also at the ends, give no empty pieces, and a text of nothing else
    // gives an empty list. Ill-formed bytes do not separate: they stay in the piece they touch.
    const std::pair<string, Pieces> splits[] = {
        {"", {}},
        {"  ", {}},
        {"one", {"one"}},
        {"  a  b\u3000c ", {"a", "b", "c"}},
        {"a\u00a0b", {"a", "b"}},
        {"\x80 a\xC3", {"\x80", "a\xC3"}},
    };
    for (const auto& [text, expected] : splits)
        EXPECT_EQ(split_white_space(text), expected) << text;
}

TEST(Controls, C0DelAndC1AreControls) {
    // C1 controls are encoded as C2 80 to C2 9F, so U+009F is the last one and U+00A0, or C2 A0,
    // is just past them. A lone C2 is an ill-formed byte and does not count as a control. The text
    // with a NUL needs its length given, or it would end at the NUL.
    const std::pair<string, bool> cases[] = {
        {"plain text", false}, {"a\tb", true},   {string("a\0b", 3), true},
        {"\x7f", true},        {"\u0085", true}, {"\u009f", true},
        {"\u00a0", false},     {"\xC2", false},  {"\u00e9\u4e2d", false},
    };
    for (const auto& [text, control] : cases) EXPECT_EQ(has_control(text), control) << text;
}

TEST(AsciiCase, FoldsOnlyAToZ) {
    EXPECT_EQ(ascii_lower("\u00c0BC-xyZ_09"), "\u00c0bc-xyz_09");
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"always-approve", "ALWAYS-Approve", true},
        {"", "", true},
        {"\u00e9", "\u00c9", false},  // not ASCII: no folding
        {"abc", "abcd", false},
        {"a-b", "a_b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a;
}

TEST(QuotedText, EscapesQuotesBackslashesControlsAndBadBytes) {
    // Ill-formed bytes are shown one by one as \xHH, so E2 82 gives two escapes where replacement
    // would give a single character. The literal "a\xFF" is split from "b" because the compiler
    // would otherwise read the b as a further hex digit.
    const std::pair<string, string> cases[] = {
        {"", "\"\""},
        {"Rust", "\"Rust\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {string("\x01", 1), "\"\\u{1}\""},
        {"h\xC3\xA9", "\"h\xC3\xA9\""},
        {string("\0", 1), "\"\\0\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\U0001F600", "\"\U0001F600\""},
        {"a\xFF"
         "b",
         "\"a\\xFFb\""},
        {"\xC0\xAF", "\"\\xC0\\xAF\""},
        {"\xE2\x82", "\"\\xE2\\x82\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_text(text), quoted) << text;
}

// The error counts in rows without a value, and its default lets the rows for malformed texts
// leave it out.
struct U16Case {
    string text;
    std::optional<std::uint16_t> value;
    NumberTextError error = NumberTextError::invalid_digit;
};

TEST(ParseU16Text, Table) {
    // One leading plus sign and any leading zeros are accepted, but no minus sign, space or second
    // plus. Well-formed digits past 65535 are too_large, however many there are, which keeps them
    // apart from texts that are no number.
    const U16Case cases[] = {
        {"0", 0},
        {"80", 80},
        {"+80", 80},
        {"00080", 80},
        {"65535", 65535},
        {"65536", std::nullopt, NumberTextError::too_large},
        {"99999999999999999999999", std::nullopt, NumberTextError::too_large},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"8x", std::nullopt},
        {" 8", std::nullopt},
        {"", std::nullopt},
    };
    for (const U16Case& c : cases) {
        auto parsed = parse_u16_text(c.text);
        if (c.value) {
            ASSERT_TRUE(parsed.ok()) << c.text;
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(ParseU64Text, ReadsTheWholeRangeAndRefusesOverflow) {
    EXPECT_EQ(*parse_u64_text("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(parse_u64_text("18446744073709551616").error(), NumberTextError::too_large);
    EXPECT_EQ(parse_u64_text("1.5").error(), NumberTextError::invalid_digit);
}

}  // namespace
}  // namespace kavrel::text
