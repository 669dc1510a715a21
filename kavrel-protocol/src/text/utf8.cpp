/*
 * Checks, repairs and shortens UTF-8 text. Checking and repairing advance by the signed result of
 * sequence(): a positive one is the length of a well-formed character, a negative one the number
 * of ill-formed bytes to replace together.
 */
#include "text/utf8.h"

#include <cstring>

namespace kavrel::text::utf8 {

namespace {

// The top bit of each of eight bytes; ASCII bytes have it clear, so byte order does not matter.
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

}  // namespace

bool is_valid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Most texts checked here are protocol lines and paths, nearly all ASCII: pass them a
        // word at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            // Copied because `p` may not be aligned for a 64-bit read.
            std::memcpy(&word, p, 8);
            if ((word & kHighBits) == 0) {
                p += 8;
                continue;
            }
        }
        const int n = sequence(p, end);
        if (n < 0) return false;
        p += n;
    }
    return true;
}

std::string replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const int n = sequence(p, end);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            p += n;
        } else {
            out += kReplacement;
            p += -n;
        }
    }
    return out;
}

std::string_view take_chars(std::string_view text, std::size_t count) noexcept {
    std::size_t pos = 0;
    for (; pos < text.size(); ++pos) {
        if (is_continuation(text[pos])) continue;
        // Tested only at a byte that starts a character, so the last counted one keeps its
        // continuation bytes: two characters of "aéb" are three bytes.
        if (count == 0) break;
        --count;
    }
    return text.substr(0, pos);
}

}  // namespace kavrel::text::utf8
