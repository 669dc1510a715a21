/*
 * Checks that a byte-range lock excludes other handles of the same file, even within one process,
 * and covers only the bytes asked for. It also checks that opening a missing file fails without
 * creating it.
 */
#include <gtest/gtest.h>

#include "platform/byte_range_lock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

using kavrel::testing::TempDir;
using kavrel::testing::write_text;

constexpr std::uint64_t kOffset = 0x40000000;

TEST(ByteRangeLock, OneHandleAtATimeOnTheSameBytes) {
    TempDir dir;
    // The file stays empty: a range can be locked even where it lies beyond the end of the file.
    write_text(dir / "t.lock", "");
    auto a = ByteRangeLock::open_existing(dir / "t.lock");
    auto b = ByteRangeLock::open_existing(dir / "t.lock");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->try_lock(kOffset, 1));
    auto refused = b->try_lock(kOffset, 1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().held_elsewhere);
    EXPECT_TRUE(b->try_lock(kOffset + 1, 1)) << "other bytes are free";
    {
        // Closing another handle of the file does not drop the lock, unlike classic record locks.
        auto c = ByteRangeLock::open_existing(dir / "t.lock");
        ASSERT_TRUE(c);
    }
    // The temporary handle lasts until the end of the statement, so a lock it did get would be
    // gone by the next line.
    EXPECT_FALSE(ByteRangeLock::open_existing(dir / "t.lock")->try_lock(kOffset, 1));
    a->unlock();
    EXPECT_TRUE(ByteRangeLock::open_existing(dir / "t.lock")->try_lock(kOffset, 1));
}

TEST(ByteRangeLock, NeverCreatesTheFile) {
    TempDir dir;
    EXPECT_FALSE(ByteRangeLock::open_existing(dir / "missing.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.lock"));
}

}  // namespace
}  // namespace kavrel::platform
