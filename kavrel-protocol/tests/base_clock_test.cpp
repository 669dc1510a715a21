// Wall-clock milliseconds as the records carry them.

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(EpochMs, CountsWholeMillisecondsAndNothingBefore1970) {
    using clock = std::chrono::system_clock;
    EXPECT_EQ(epoch_ms_of(clock::time_point{} - 1s), 0u);
    EXPECT_EQ(epoch_ms_of(clock::time_point{} + 1500ms + 999us), 1500u);
    EXPECT_GT(now_epoch_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace kavrel
