/*
 * Checks the JSON reader from outside: text goes in, and the number kind, the decoded string, the
 * rewritten text or the exact error with line and column is compared. Values built by parse are
 * written back with to_compact, so a single string shows what was understood; skipping drives a
 * Reader directly and is held to the same error wording. The cases sit in local tables, share no
 * state and can run in any order. An assertion that guards a dereference ends its test, while
 * plain expectations let the later rows run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace kavrel::json {
namespace {

// Text that parses unexpectedly comes back as "parsed: " plus its compact form, so the failed
// comparison shows what was accepted and error() is not asked of a success.
std::string parse_error(std::string_view text) {
    auto r = parse(text);
    if (r) return "parsed: " + to_compact(*r);
    return r.error().text();
}

TEST(JsonReader, SyntaxErrorsNameTheFaultAndWhereItStands) {
    struct Case {
        std::string text;
        const char* error;
    };
    // A wrong byte is reported at its own column, counted from 1, a missing one at the last byte
    // read: "[1 2]" fails at 4, on the 2, and "[1,2" also at 4, where the text ends. A trailing
    // comma is reported at the bracket after it. Overflow is judged on the whole number, not the
    // exponent alone: 1000e306 is 1e309 and fails at its last byte.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[nul1]", "expected ident at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"[1,,2]", "expected value at line 1 column 4"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e309]", "number out of range at line 1 column 9"},
        {"1000e306", "number out of range at line 1 column 8"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\n  \"a\": x}", "expected value at line 2 column 8"},
        {"\f1", "expected value at line 1 column 1"},  // form feed is no whitespace
        {"\xC2\xA0"
         "1",
         "expected value at line 1 column 1"},  // nor is U+00A0
        {"1 2", "trailing characters at line 1 column 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NumbersTakeTheirKindFromTheLiteral) {
    struct Case {
        const char* text;
        Kind kind;
        const char* written;
    };
    // Without fraction or exponent a literal stays an integer while it fits 64 bits:
    // 18446744073709551615 is the largest unsigned value, and one more turns floating. -0 is
    // floating because an integer would lose the sign. Too small is no error, unlike too large:
    // 1e-400 becomes 0.0. 0.01e310 equals 1e308 and still fits.
    const Case cases[] = {
        {"0", Kind::unsigned_int, "0"},
        {"18446744073709551615", Kind::unsigned_int, "18446744073709551615"},
        {"18446744073709551616", Kind::floating, "1.8446744073709552e+19"},
        {"-1", Kind::negative_int, "-1"},
        {"-9223372036854775808", Kind::negative_int, "-9223372036854775808"},
        {"-9223372036854775809", Kind::floating, "-9.223372036854776e+18"},
        {"-0", Kind::floating, "-0.0"},
        {"1.0", Kind::floating, "1.0"},
        {"1e2", Kind::floating, "100.0"},
        {"1E+2", Kind::floating, "100.0"},
        {"2.5e-7", Kind::floating, "2.5e-7"},
        {"1e-400", Kind::floating, "0.0"},
        {"-1e-400", Kind::floating, "-0.0"},
        {"0.001e-322", Kind::floating, "0.0"},
        {"0.01e310", Kind::floating, "1e+308"},
        {"4.9406564584124654e-324", Kind::floating, "5e-324"},
        {"1.7976931348623157e308", Kind::floating, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(to_compact(*v), c.written) << c.text;
    }
}

TEST(JsonReader, DepthLimitIs127Levels) {
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // The repeated unit is five bytes, so the 128th brace stands at 127 * 5 + 1 = 636. The objects
    // stay unclosed: the limit has to be hit before the end of the text is.
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
    // A hostile line fails at the limit, long before the end of its text.
    EXPECT_EQ(parse_error(std::string(1000000, '[')),
              "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkippingIsIterativeAndCountsDepth) {
    // Unknown members are skipped without recursion, yet within the same depth limit as any
    // value read: a hostile line cannot hide its nesting in a member nobody reads.
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";

    struct Case {
        std::string text;
        const char* error;  // nullptr: skipped fine
    };
    // Skipping still checks syntax, depth and surrogates, but not number range: 1e400 passes here
    // and fails in parse. After "[[]," the inner pair has closed again, so the 127th bracket
    // behind those four bytes opens level 128, at column 4 + 127 = 131.
    const Case cases[] = {
        {nested(127), nullptr},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
        {nested(100000), "recursion limit exceeded at line 1 column 128"},
        {objects, "recursion limit exceeded at line 1 column 636"},
        // Closed containers give their level back.
        {"[" + nested(126) + "," + nested(126) + "]", nullptr},
        {"[[]," + nested(127) + "]", "recursion limit exceeded at line 1 column 131"},
        {R"({"a":[1,{"b":"c\n"}],"d":1e400})", nullptr},
        {R"([1,{"b":2,}])", "trailing comma at line 1 column 11"},
        {R"([{"a" 1}])", "expected `:` at line 1 column 7"},
        {R"([[1 2]])", "expected `,` or `]` at line 1 column 5"},
        {R"([tx])", "expected ident at line 1 column 3"},
        {"[[[", "EOF while parsing a list at line 1 column 3"},
        {R"(["\uDC00"])", "lone leading surrogate in hex escape at line 1 column 8"},
    };
    for (const Case& c : cases) {
        Reader reader(c.text);
        // The && keeps finish from running once skip_value has failed, so error() still tells of
        // the first fault.
        bool ok = reader.skip_value() && reader.finish();
        if (c.error) {
            ASSERT_FALSE(ok) << c.text;
            EXPECT_EQ(reader.error().text(), c.error) << c.text;
        } else {
            EXPECT_TRUE(ok) << c.text << ": " << reader.error().text();
        }
    }
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
    struct Case {
        const char* text;
        std::string decoded;
    };
    // Two surrogate escapes join into one code point: D83D and DE00 give U+1F600, four bytes in
    // UTF-8. Some literals are split because a hex escape swallows the hex digits after it, such
    // as the b behind FF. E6 97 is a valid start cut short and costs one U+FFFD; in C0 AF and ED
    // A0 80 no valid start exists, so each byte costs one.
    const Case cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u0041")",
         "\xC3\xA9"
         "A"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xF0\x9F\x98\x80 \xE6\x97\xA5\"", "\xF0\x9F\x98\x80 \xE6\x97\xA5"},
        // Invalid UTF-8 from a worker or a path: one U+FFFD per bad sequence, never a failure.
        {"\"a\xFF"
         "b\"",
         "a\xEF\xBF\xBD"
         "b"},
        {"\"\xE6\x97\"", "\xEF\xBF\xBD"},
        {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
    };
    for (const Case& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        ASSERT_TRUE(v->is_string());
        EXPECT_EQ(v->as_string(), c.decoded) << c.text;
    }
    // Long strings go through the block scanner; its boundaries must not matter.
    for (std::size_t n = 0; n < 40; ++n) {
        // The escape sits at offset n with n plain bytes on both sides, so the 40 rounds move both
        // it and the closing quote through different positions.
        std::string body(n, 'x');
        body += "\\n";
        body += std::string(n, 'y');
        auto v = parse("\"" + body + "\"");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->as_string(), std::string(n, 'x') + "\n" + std::string(n, 'y'));
    }
}

TEST(JsonReader, ObjectsKeepTextOrderAndMergeRepeatedKeys) {
    // The repeated b takes the last value, 3, but keeps the place of its first appearance, before
    // a.
    auto v = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_compact(*v), R"({"b":3,"a":2})");
    auto w = parse(" \t\r\n{ \"k\" : [ 1 , 2 ] }\r\n ");
    ASSERT_TRUE(w);
    EXPECT_EQ(to_compact(*w), R"({"k":[1,2]})");
}

// The count restarts after a newline: on the third line the space is column 1 and the byte 0xC3
// column 2.
TEST(JsonReader, ColumnCountsBytesOfTheLine) {
    // "é" is two bytes, and the error sits on the third line.
    EXPECT_EQ(parse_error("[\n\"\xC3\xA9\",\n \xC3\xA9]"), "expected value at line 3 column 2");
}

}  // namespace
}  // namespace kavrel::json
