// The percentile rule of the DaemonBridge benchmarks and the fixtures' counting.

#include <gtest/gtest.h>

#include <numeric>

#include "lib/spike_fixtures.h"

namespace kavrel::wuvm {
namespace {

// The picks fit (n - 1) * p rounded half up: for n = 200, 199 * 0.5 = 99.5 gives index 100 and 199
// * 0.95 = 189.05 gives 189. With n = 2 the median falls on 0.5 and must give index 1.
TEST(Percentile, TakesTheRoundedIndexAndRoundsTheValueToTwoDecimals) {
    struct Case {
        std::size_t n;
        std::size_t p50, p95, p99;  // the indexes the rule picks
    };
    for (const Case& c :
         {Case{200, 100, 189, 197}, Case{100, 50, 94, 98}, Case{1, 0, 0, 0}, Case{2, 1, 1, 1}}) {
        std::vector<double> sorted(c.n);
        // Each element equals its own index, so the returned value shows which index was picked.
        std::iota(sorted.begin(), sorted.end(), 0.0);
        EXPECT_EQ(percentile(sorted, 0.5), static_cast<double>(c.p50)) << c.n;
        EXPECT_EQ(percentile(sorted, 0.95), static_cast<double>(c.p95)) << c.n;
        EXPECT_EQ(percentile(sorted, 0.99), static_cast<double>(c.p99)) << c.n;
    }
    EXPECT_EQ(percentile({1.005001}, 0.5), 1.01);
    EXPECT_EQ(percentile({2.344}, 0.99), 2.34);
    // The half goes away from zero for negative values too: -12.5 hundredths become -13.
    EXPECT_EQ(round2(-0.125), -0.13);
}

TEST(LineCount, CountsEndedPiecesAndAnUnendedTail) {
    EXPECT_EQ(line_count(""), 0u);
    EXPECT_EQ(line_count("a"), 1u);
    EXPECT_EQ(line_count("a\n"), 1u);
    EXPECT_EQ(line_count("a\n\nb"), 3u);
    EXPECT_EQ(line_count(markdown_chunk(0)), 12u);
}

TEST(LargeMultifileDiff, AReservationThatOverflowsIsRefused) {
    EXPECT_EQ(large_multifile_diff(4294967295u, 4294967295u), std::nullopt);
    // With zero as the first argument there is nothing to reserve, so the same huge second
    // argument gives an empty string.
    EXPECT_EQ(large_multifile_diff(0, 4294967295u), std::optional<std::string>(""));
}

}  // namespace
}  // namespace kavrel::wuvm
