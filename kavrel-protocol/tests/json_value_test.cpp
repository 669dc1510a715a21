/*
 * Checks the in-memory JSON value: typed access, member order and lookup in objects, number kinds,
 * and ownership on copy and move. Many inputs come from the parser and many results are compared
 * as compact text, so these tests also depend on the reader and writer. Each test builds its own
 * values and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace kavrel::json {
namespace {

// Follows the object's own iteration order, so a comparison with a list checks the order of the
// members as well as their names.
std::vector<std::string> keys_of(const Object& o) {
    std::vector<std::string> k;
    for (const Member& m : o) k.push_back(m.key);
    return k;
}

TEST(JsonValue, IntegerAndTextAccessByKind) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> u64;
        // An integer can satisfy one accessor or both: 9223372036854775807 fits both, one more
        // fits only u64, and -2 fits only i64. Text with a fraction or exponent fits neither, even
        // when its value is whole, as with 3.0 and 1e2.
        std::optional<std::int64_t> i64;
    } cases[] = {
        {"0", 0, 0},
        {"-2", std::nullopt, -2},
        {"9223372036854775807", 9223372036854775807u, 9223372036854775807},
        {"9223372036854775808", 9223372036854775808u, std::nullopt},
        {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {"3.0", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
        {"\"3\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Value v = *parse(c.text);
        EXPECT_EQ(v.if_u64(), c.u64) << c.text;
        EXPECT_EQ(v.if_i64(), c.i64) << c.text;
    }
    Value object = *parse(R"({"s":"t","n":1})");
    EXPECT_EQ(*object.find_string("s"), "t");
    EXPECT_EQ(object.find_string("n"), nullptr);
    EXPECT_EQ(object.find_string("missing"), nullptr);
    // Asking an array for a member gives null, just like a missing key or a member that is not a
    // string. The parsed temporary lives until the end of the statement, so the pointer is
    // compared in time.
    EXPECT_EQ(parse(R"(["s"])")->find_string("s"), nullptr);
}

TEST(JsonValue, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    Object o;
    o.insert("b", Value(1));
    o.insert("a", Value(2));
    o.insert("b", Value(3));
    // The second "b" overwrites 1 with 3 but stays in front of "a".
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*o.find("b"), Value(3));
    EXPECT_EQ(to_compact(Value(o)), R"({"b":3,"a":2})");
}

TEST(JsonValue, LargeObjectFindsEveryKeyAfterReplaceAndErase) {
    // Large enough to use the hash index, and to grow it several times.
    Object o;
    for (int i = 0; i < 1000; ++i) o.insert("k" + std::to_string(i), Value(i));
    // Replaces every seventh key from k0 to k994 without changing the size. The extra -1 makes the
    // new value differ even for i = 0, where -i alone would equal the old one.
    for (int i = 0; i < 1000; i += 7) o.insert("k" + std::to_string(i), Value(-i - 1));
    ASSERT_EQ(o.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        const Value* v = o.find("k" + std::to_string(i));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i % 7 == 0 ? Value(-i - 1) : Value(i)) << i;
    }
    EXPECT_EQ(o.find("k1000"), nullptr);
    EXPECT_TRUE(o.erase("k500"));
    EXPECT_FALSE(o.erase("k500"));
    EXPECT_EQ(o.find("k500"), nullptr);
    EXPECT_EQ(*o.find("k999"), Value(999));
    // Erasing closes the gap and keeps the order, so k501 moves from place 501 to 500. Lookups of
    // later keys, such as k999 above, must follow that shift.
    EXPECT_EQ(o.begin()[500].key, "k501");

    Object copy = o;  // the index is copied along with the members
    EXPECT_EQ(*copy.find("k998"), Value(998));
    copy.insert("k998", Value("x"));
    // A replacement in the copy must not show through in the original.
    EXPECT_EQ(*o.find("k998"), Value(998));
}

TEST(JsonValue, NumberKindsFollowTheValueNotTheSourceType) {
    struct Case {
        Value v;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {Value(5), Kind::unsigned_int, "5"},
        {Value(std::int64_t{0}), Kind::unsigned_int, "0"},
        {Value(-5), Kind::negative_int, "-5"},
        {Value(INT64_MIN), Kind::negative_int, "-9223372036854775808"},
        {Value(UINT64_MAX), Kind::unsigned_int, "18446744073709551615"},
        {Value(3.0), Kind::floating, "3.0"},
        {Value(std::numeric_limits<double>::quiet_NaN()), Kind::null, "null"},
        {Value(-std::numeric_limits<double>::infinity()), Kind::null, "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.v.kind(), c.kind) << c.text;
        EXPECT_EQ(to_compact(c.v), c.text);
    }
    // Equality takes the kind into account, so an integer and a float of the same numeric value
    // differ.
    EXPECT_NE(Value(3), Value(3.0));
}

TEST(JsonValue, MoveFromOwnChildIsSafe) {
    Value v = *parse(R"([[1,"long enough to live on the heap, not inline"],2])");
    // The source lives inside the array that the assignment replaces. It has to be taken out
    // before the old contents are freed, or the assignment would read released memory.
    v = std::move(v.as_array()[0]);
    EXPECT_EQ(to_compact(v), R"([1,"long enough to live on the heap, not inline"])");
    Value o = *parse(R"({"a":{"b":[true]}})");
    o = std::move(o.as_object()["a"]);
    EXPECT_EQ(to_compact(o), R"({"b":[true]})");
}

TEST(JsonValue, CopiesShareNothing) {
    Value a = *parse(R"({"list":[1,2],"text":"t"})");
    Value b = a;
    // Changes a nested array as well as a direct member, so a copy that shared its inner
    // containers would alter a's text.
    b.as_object()["list"].as_array().push_back(Value(3));
    b.as_object()["text"] = Value("u");
    EXPECT_EQ(to_compact(a), R"({"list":[1,2],"text":"t"})");
    EXPECT_EQ(to_compact(b), R"({"list":[1,2,3],"text":"u"})");
}

}  // namespace
}  // namespace kavrel::json
