/*
 * Both parsers share one template that accumulates in 64 bits whatever the result type, bounded by
 * that type's maximum.
 */
#include "text/number.h"

#include <limits>

namespace kavrel::text {

namespace {

template <class N>
Result<N, NumberTextError> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail(NumberTextError::invalid_digit);
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<N>::max();
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(NumberTextError::invalid_digit);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `value` never passes `max` or wraps. For 16 bits, after
        // 6553 a 5 is accepted (65530 / 10 = 6553) but a 6 is too large (65529 / 10 = 6552).
        if (too_large || value > (max - digit) / 10) {
            too_large = true;  // keep scanning: a later bad character is an invalid digit
            continue;
        }
        value = value * 10 + digit;
    }
    if (too_large) return fail(NumberTextError::too_large);
    // The cast loses nothing, since `value` is at most `max` here.
    return static_cast<N>(value);
}

}  // namespace

Result<std::uint16_t, NumberTextError> parse_u16_text(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}

Result<std::uint64_t, NumberTextError> parse_u64_text(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}

}  // namespace kavrel::text
