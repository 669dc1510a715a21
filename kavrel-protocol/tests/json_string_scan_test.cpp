// The scan for the first byte where a JSON string stops being plain.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "json/string_scan.h"

namespace kavrel::json {
namespace {

// The block scans against a byte loop: every length around the block sizes, every start, one
// special byte of each kind at every place. Each text is its own exact-size allocation, so a
// read past its end shows under the sanitizer build.
TEST(StringScan, FindsTheFirstSpecialByteWhereverItIs) {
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
}  // namespace kavrel::json
