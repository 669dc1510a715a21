#include "platform/uuid.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/random.h"

namespace kavrel::platform {

Result<std::string> new_uuid_v7_text() {
    std::array<std::byte, 16> b{};
    if (auto r = fill_system_random(std::span(b).subspan(6)); !r) return fail(std::move(r).error());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::uint64_t ms = ms_signed < 0 ? 0 : static_cast<std::uint64_t>(ms_signed);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::byte>(ms >> (8 * (5 - i)));
    b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x70};
    b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};

    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        const auto v = std::to_integer<unsigned>(b[i]);
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0xF]);
    }
    return out;
}

}  // namespace kavrel::platform
