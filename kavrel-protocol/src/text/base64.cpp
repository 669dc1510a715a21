/*
 * Turns each three input bytes into one 24-bit number and looks up its four 6-bit parts in the
 * alphabet, then pads a last partial group with "=". The size is worked out first, so a length
 * that cannot be represented ends the call before the output is allocated.
 */
#include "text/base64.h"

#include <limits>

namespace kavrel::text {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::optional<std::size_t> base64_encoded_size(std::size_t byte_count) noexcept {
    // Rounds up without adding to byte_count, which could wrap near the maximum: 4 bytes give 1 +
    // 1 = 2 groups.
    const std::size_t groups = byte_count / 3 + (byte_count % 3 != 0 ? 1 : 0);
    if (groups > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
    return groups * 4;
}

std::optional<std::string> base64_encode(std::string_view bytes) {
    const auto size = base64_encoded_size(bytes.size());
    if (!size) return std::nullopt;
    std::string out;
    out.reserve(*size);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Absent bytes count as zero bits: "M" (0x4D) gives indices 19 and 16, so "TQ==".
        const unsigned v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace kavrel::text
