/*
 * Kernel random bytes fill a caller's buffer or become hex text; short names come from a
 * per-thread Mersenne Twister instead, whose output is predictable.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "platform/random.h"

namespace kavrel::platform {

Result<void> fill_system_random(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // A call may return fewer bytes than asked, so each pass resumes at `done`; an empty span
        // makes no call.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::system_category().message(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> random_hex(std::size_t count) {
    std::vector<std::byte> bytes(count);
    if (auto r = fill_system_random(bytes); !r) return fail(std::move(r).error());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::byte b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        // 0xA7 gives index 10, 'a', then index 7, '7'.
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0xF]);
    }
    return out;
}

std::string random_letters_or_digits(std::size_t count) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive: 61 is the last of 62 characters, so the terminating NUL is never
    // picked.
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(alphabet[pick(engine)]);
    return out;
}

}  // namespace kavrel::platform
