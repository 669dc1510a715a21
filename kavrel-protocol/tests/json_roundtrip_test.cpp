// Random free values survive writing and reading back, in both layouts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace kavrel::json {
namespace {

// Builds random JSON values from a seeded engine and checks that writing and then parsing them
// gives an equal value and the same text. The generator calls itself for nested arrays and
// objects, and each random choice draws from one shared engine, so adding or moving a draw changes
// all values after it. The first test uses well-formed text and demands equality in the compact
// and indented layouts. The second puts malformed bytes in a key and its string, and compares only
// the written texts.
class RandomValues {
  public:
    explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

    Value value(int depth) {
        // Kinds 7 and 8 are the containers. From depth 5 on, pick(7) cannot reach them, which is
        // what ends the recursion.
        int kind = pick(depth > 4 ? 7 : 9);
        switch (kind) {
            case 0:
                return Value();
            case 1:
                return Value(pick(2) == 1);
            case 2:
                return Value(pick(2) ? rng_() : rng_() % 1000);
            case 3:
                // The shift is 1 to 63, so the shifted number fits in int64 and numbers of every
                // size turn up. Subtracting 1 after negating keeps the result below zero: 0
                // becomes -1, and 2^63-1 becomes INT64_MIN without overflow.
                return Value(-static_cast<std::int64_t>(rng_() >> (1 + pick(63))) - 1);
            case 4:
                return Value(number());
            case 5:
            case 6:
                return Value(text(true));
            case 7: {
                Array a;
                for (int i = pick(5); i > 0; --i) a.push_back(value(depth + 1));
                return Value(std::move(a));
            }
            default: {
                Object o;
                // Random keys can repeat or be empty. A repeat replaces the earlier value, so the
                // object may end up with fewer members than the loop has turns.
                for (int i = pick(6); i > 0; --i) o.insert(text(true), value(depth + 1));
                return Value(std::move(o));
            }
        }
    }

    // Bytes of every kind: ASCII, escapes, control characters, multi-byte characters and,
    // when allowed, malformed sequences.
    std::string text(bool valid_only) {
        static const char* const pieces[] = {
            "a",
            "Z",
            " ",
            "\"",
            "\\",
            "/",
            "\n",
            "\t",
            "\x01",
            "\x1f",
            "\x7f",
            "\xC3\xA9",
            "\xE6\x97\xA5",
            "\xF0\x9F\x98\x80",
            "\xE2\x80\xA8",
            "key",
            "0123456789abcdef",
        };
        // A lone lead byte may still join a following "\x80" into a valid character, so a draw
        // from here does not guarantee malformed text.
        static const char* const bad[] = {"\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                          "\x80"};
        std::string s;
        for (int i = pick(12); i > 0; --i) {
            if (!valid_only && pick(8) == 0) {
                s += bad[pick(std::size(bad))];
            } else {
                s += pieces[pick(std::size(pieces))];
            }
        }
        return s;
    }

    double number() {
        switch (pick(4)) {
            case 0:
                return static_cast<double>(pick(1000)) / 8;
            case 1:
                return pick(2) ? 0.0 : -0.0;
            default: {
                double d;
                do {
                    // Raw bits reach subnormals and extreme exponents. NaN and infinities are
                    // redrawn because a Value turns them into null.
                    std::uint64_t bits = rng_();
                    std::memcpy(&d, &bits, sizeof d);
                } while (!std::isfinite(d));
                return d;
            }
        }
    }

    int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

  private:
    std::mt19937_64 rng_;
};

TEST(JsonRoundTrip, RandomValuesSurviveBothLayouts) {
    RandomValues gen(20240611);
    for (int i = 0; i < 3000; ++i) {
        Value v = gen.value(0);
        std::string compact = to_compact(v);
        ASSERT_EQ(compact.find('\n'), std::string::npos);
        auto back = parse(compact);
        ASSERT_TRUE(back) << compact << ": " << back.error().text();
        ASSERT_TRUE(*back == v) << compact;
        // Comparing texts also tells -0.0 from 0.0, which an ordinary comparison of doubles treats
        // as equal.
        EXPECT_EQ(to_compact(*back), compact);

        std::string indented = to_indented(v);
        auto back2 = parse(indented);
        ASSERT_TRUE(back2) << indented;
        ASSERT_TRUE(*back2 == v) << indented;
        EXPECT_EQ(to_indented(*back2), indented);
    }
}

TEST(JsonRoundTrip, MalformedTextIsRepairedOnceThenStable) {
    RandomValues gen(7);
    for (int i = 0; i < 3000; ++i) {
        Object o;
        o.insert(gen.text(false), Value(gen.text(false)));
        Value v(std::move(o));
        std::string first = to_compact(v);
        auto back = parse(first);
        ASSERT_TRUE(back) << first;
        // The value read back is not compared with v, since the first write has already replaced
        // the malformed bytes.
        EXPECT_EQ(to_compact(*back), first);
    }
}

}  // namespace
}  // namespace kavrel::json
