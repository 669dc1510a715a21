#pragma once

// The scan for where a JSON string stops being plain: the hot loop of the reader and the
// writer. The UTF-8 rules of what it stops at are in text/utf8.h.

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavrel::json {

inline constexpr auto kSpecialInString = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
    return t;
}();

// The first byte at or after p that is a double quote, a backslash, a control character or
// not ASCII; end when there is none. Strings are mostly plain ASCII, so this is the hot loop
// of both the reader and the writer. The reader's string loop calls it after every escape and
// every non-ASCII run, so it takes it inline (find_special_inline); elsewhere the compiler
// chooses.
[[gnu::always_inline]] inline const unsigned char* find_special_inline(
    const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
    const unsigned char* const begin = p;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Signed compare: bytes 0x80 and above are negative, so one test catches both control
    // characters and non-ASCII bytes.
    auto special = [&](__m128i b) {
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                            _mm_cmplt_epi8(b, space));
    };
    // One bit per special byte of the 16 at q.
    auto specials_at = [&](const unsigned char* q) {
        return static_cast<unsigned>(
            _mm_movemask_epi8(special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)))));
    };
    // Keys and most values are short: look at their first block before the long loop.
    if (end - p >= 16) {
        if (unsigned mask = specials_at(p)) return p + __builtin_ctz(mask);
        p += 16;
    }
    // Long texts (file contents, Base64 images) go 64 bytes at a time.
    while (end - p >= 64) {
        const auto* q = reinterpret_cast<const __m128i*>(p);
        __m128i any = _mm_or_si128(
            _mm_or_si128(special(_mm_loadu_si128(q)), special(_mm_loadu_si128(q + 1))),
            _mm_or_si128(special(_mm_loadu_si128(q + 2)), special(_mm_loadu_si128(q + 3))));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        if (unsigned mask = specials_at(p)) return p + __builtin_ctz(mask);
        p += 16;
    }
    // The rest of a text of 16 bytes or more: one block ending at its end, whose first bytes
    // were already passed as plain.
    if (p < end && end - begin >= 16) {
        const unsigned char* last = end - 16;
        const unsigned mask = specials_at(last) >> static_cast<unsigned>(p - last);
        return mask != 0 ? p + __builtin_ctz(mask) : end;
    }
#endif
    while (p < end && !kSpecialInString[*p]) ++p;
    return p;
}
inline const unsigned char* find_special(const unsigned char* p,
                                         const unsigned char* end) noexcept {
    return find_special_inline(p, end);
}

}  // namespace kavrel::json
