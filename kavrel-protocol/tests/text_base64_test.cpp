/*
 * Checks base64 encoding against fixed input and output pairs, and the size calculation at the
 * edge where its result no longer fits a size_t.
 */
#include <gtest/gtest.h>

#include <limits>

#include "text/base64.h"

namespace kavrel::text {
namespace {

TEST(Base64, Rfc4648Vectors) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
        {std::string_view("\0\0", 2), "AAA="},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), std::string(c.out)) << c.out;
}

TEST(Base64, TheSizedReservationCannotOverflow) {
    EXPECT_EQ(base64_encoded_size(10485760), 13981016u);
    EXPECT_EQ(base64_encoded_size(0), 0u);
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(base64_encoded_size(max), std::nullopt);
    // With a 64-bit size_t, (max / 4 + 1) * 3 bytes make 2^62 groups, whose four characters each
    // would need 2^64. One group fewer still fits.
    EXPECT_EQ(base64_encoded_size((max / 4 + 1) * 3), std::nullopt);
    EXPECT_EQ(base64_encoded_size(max / 4 * 3), max / 4 * 4);
    EXPECT_EQ(base64_encoded_size(max / 4 / 3 * 3), max / 4 / 3 * 4);
}

}  // namespace
}  // namespace kavrel::text
