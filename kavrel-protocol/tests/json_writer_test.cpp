/*
 * Checks the text the JSON writer produces: floats, integers, string escapes, both layouts, and
 * the wording that describes a value found in the input. The low-level write functions append to a
 * string supplied by the caller, while the layout functions return a whole document. Expected text
 * comes from fixed tables, from to_chars for integers, or from parsing the output again for
 * floats.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace kavrel::json {
namespace {

std::string f64_text(double d) {
    std::string s;
    write_f64(s, d);
    return s;
}

TEST(JsonWriter, FloatLayout) {
    struct Case {
        double d;
        const char* text;
    };
    // The cases pin where the layout changes: 0.00001 and 9007199254740992.0 are written out,
    // while 1e-6 and 1e+16 use an exponent. Whole numbers without an exponent get ".0", positive
    // exponents carry a plus sign, and NaN and the infinities become null.
    const Case cases[] = {
        {1, "1.0"},
        {100, "100.0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {12.34, "12.34"},
        {12.5, "12.5"},
        {0.25, "0.25"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1.2345678901234567e19, "1.2345678901234567e+19"},
        {1.8446744073709552e19, "1.8446744073709552e+19"},
        {1e-5, "0.00001"},
        {0.000123, "0.000123"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.5e-7, "2.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {123456789012345.6, "123456789012345.6"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f64_text(c.d), c.text) << c.text;
}

TEST(JsonWriter, FloatTextReadsBackToTheSameBits) {
    std::uint64_t bits = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        // A xorshift step gives a repeatable run of bit patterns. The start must not be zero,
        // because zero would map to itself forever.
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string text = f64_text(d);
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        // The text needs a fraction or an exponent even for a whole number, otherwise the parser
        // would return an integer kind.
        ASSERT_EQ(v->kind(), Kind::floating) << text;
        double got = v->as_f64();
        // Comparing bytes instead of values catches a lost sign on -0.0.
        EXPECT_EQ(std::memcmp(&d, &got, sizeof d), 0) << text;
    }
}

// A view with no pointer behind it (string_view{}) is the empty string, like any other.
TEST(JsonWriter, AnEmptyViewWithoutStorageIsTheEmptyString) {
    std::string out = "x";
    write_string(out, std::string_view());
    // The existing "x" stays, since write_string appends to its output and does not clear it.
    EXPECT_EQ(out, "x\"\"");
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A hex escape in a C++ literal takes in every hex digit after it, so "\xFF" and "b" must be
    // separate pieces. Input holding a NUL byte needs an explicit length, or it would end there.
    // The slash and 0x7F pass through unescaped, and the cut-off sequence F0 9F 98 becomes a
    // single replacement character.
    const Case cases[] = {
        {"\"\\\t\x01\xC3\xA9/", R"("\"\\\t\u0001)"
                                "\xC3\xA9"
                                R"(/")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string("\0\x1b\x1f\x7f", 4), std::string(R"("\u0000\u001b\u001f)") + "\x7f\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 is written as its bytes
        // Invalid UTF-8 never leaves the writer.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        std::string out;
        write_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    // Every control byte is escaped, so compact text has no line feed.
    std::string all;
    for (int b = 0; b < 0x20; ++b) all += static_cast<char>(b);
    std::string out;
    write_string(out, all);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out,
              R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
              R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
              R"(\u001d\u001e\u001f")");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
    EXPECT_EQ(to_compact(Value(0)), "0");
    EXPECT_EQ(to_compact(Value(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(to_compact(Value(INT64_MIN)), "-9223372036854775808");
}

// Every digit count and both sides of each power of ten, signed and not, against to_chars.
TEST(JsonWriter, IntegersAtEveryLength) {
    auto decimal = [](auto n) {
        // 24 bytes are enough, as the longest results, UINT64_MAX and INT64_MIN, take 20
        // characters each. to_chars adds no terminator, so the length comes from r.ptr.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        return std::string(buf, r.ptr);
    };
    std::vector<std::uint64_t> values{0, 1, 9, UINT64_MAX, UINT64_MAX - 1};
    for (std::uint64_t p = 10; p <= 10000000000000000000ULL; p *= 10) {
        // For p = 100 this adds 99, 100, 101 and 250. At 10^19 the product p * 5 wraps, which is
        // defined for unsigned numbers and still yields a usable test value.
        values.insert(values.end(), {p - 1, p, p + 1, p * 5 / 2});
        // Leaves after 10^19, because another multiplication by ten would wrap and the loop
        // condition could not be relied on to stop.
        if (p > UINT64_MAX / 10) break;
    }
    for (std::uint64_t n : values) {
        std::string out;
        write_u64(out, n);
        EXPECT_EQ(out, decimal(n));
        // Values above INT64_MAX turn negative here, so UINT64_MAX tests -1.
        const auto i = static_cast<std::int64_t>(n);
        out.clear();
        write_i64(out, i);
        EXPECT_EQ(out, decimal(i));
        // INT64_MIN has no positive counterpart, so negating it would overflow.
        if (i == INT64_MIN) continue;
        out.clear();
        write_i64(out, -i);
        EXPECT_EQ(out, decimal(-i));
    }
}

TEST(JsonWriter, IndentedLayout) {
    auto v = parse(R"({"a":1,"b":["x"],"c":{},"d":[],"e":{"f":null,"g":[[]]}})");
    ASSERT_TRUE(v);
    // Each level adds two spaces, and an empty object or array stays on one line at any depth, as
    // the inner [] shows.
    EXPECT_EQ(to_indented(*v),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": [],\n"
              "  \"e\": {\n"
              "    \"f\": null,\n"
              "    \"g\": [\n"
              "      []\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(to_indented(Value(Object())), "{}");
    EXPECT_EQ(to_compact(*v), R"({"a":1,"b":["x"],"c":{},"d":[],"e":{"f":null,"g":[[]]}})");
}

TEST(JsonWriter, FoundDescriptions) {
    struct Case {
        Value v;
        const char* text;
    };
    const Case cases[] = {
        {Value(), "null"},
        {Value(true), "boolean `true`"},
        {Value(false), "boolean `false`"},
        {Value(7), "integer `7`"},
        {Value(-7), "integer `-7`"},
        {Value(2.0), "floating point `2.0`"},
        {Value(1.8446744073709552e19), "floating point `1.8446744073709552e+19`"},
        {Value("5"), "string \"5\""},
        {Value("a\"b\\c\td\re\nf"), R"(string "a\"b\\c\td\re\nf")"},
        {Value(std::string("\0\x01\x7f", 3)), R"(string "\0\u{1}\u{7f}")"},
        {Value("\xC3\xA9\xE2\x80\x8B\xCC\x81"), "string \"\xC3\xA9\\u{200b}\\u{301}\""},
        {Value("/'"), "string \"/'\""},
        {*parse("[1]"), "sequence"},
        {*parse("{}"), "map"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_found(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace kavrel::json
