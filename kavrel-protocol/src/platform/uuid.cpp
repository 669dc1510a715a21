#include "platform/uuid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/random.h"

namespace kavrel::platform {

namespace {

// Random bytes fetched from the system generator in bulk: one system call serves many ids (a
// session turn makes several). Per thread, so no lock; the process layer execs every child at
// once, so no child ever hands out what its parent has already used.
class RandomPool {
  public:
    Result<void> take(std::span<std::byte> out) {
        if (out.size() > pool_.size()) return fill_system_random(out);
        if (used_ + out.size() > pool_.size()) {
            if (auto r = fill_system_random(pool_); !r) return r;
            used_ = 0;
        }
        std::memcpy(out.data(), pool_.data() + used_, out.size());
        // Bytes handed out are not kept.
        std::memset(pool_.data() + used_, 0, out.size());
        used_ += out.size();
        return {};
    }

  private:
    std::array<std::byte, 4096> pool_{};
    std::size_t used_ = pool_.size();
};

thread_local RandomPool random_pool;

}  // namespace

Result<void> append_uuid_v7_text(std::string& out) {
    std::array<std::byte, 16> b{};
    if (auto r = random_pool.take(std::span(b).subspan(6)); !r) return r;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::uint64_t ms = ms_signed < 0 ? 0 : static_cast<std::uint64_t>(ms_signed);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::byte>(ms >> (8 * (5 - i)));
    b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x70};
    b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};

    // Where each byte's two digits go in 8-4-4-4-12.
    static constexpr std::array<std::uint8_t, 16> kAt{0,  2,  4,  6,  9,  11, 14, 16,
                                                      19, 21, 24, 26, 28, 30, 32, 34};
    static constexpr char digits[] = "0123456789abcdef";
    char text[36];
    text[8] = text[13] = text[18] = text[23] = '-';
    for (std::size_t i = 0; i < b.size(); ++i) {
        const auto v = std::to_integer<unsigned>(b[i]);
        text[kAt[i]] = digits[v >> 4];
        text[kAt[i] + 1] = digits[v & 0xF];
    }
    out.append(text, sizeof text);
    return {};
}

Result<std::string> new_uuid_v7_text() {
    std::string text;
    if (auto r = append_uuid_v7_text(text); !r) return fail(std::move(r).error());
    return text;
}

}  // namespace kavrel::platform
