#pragma once

// UTF-8 sequence checks shared by the reader, the writers and every edge where bytes of
// unknown encoding (paths, secrets, worker output) become text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavrel::json::utf8 {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence starting at p (1 to 4), or minus the length of its
// maximal ill-formed prefix, which one U+FFFD replaces.
inline int sequence(const unsigned char* p, const unsigned char* end) noexcept {
    unsigned b0 = p[0];
    if (b0 < 0x80) return 1;
    int need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 < 0xC2) return -1;
    if (b0 < 0xE0) {
        need = 1;
    } else if (b0 < 0xF0) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 < 0xF5) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    if (end - p < 2 || p[1] < lo || p[1] > hi) return -1;
    for (int k = 2; k <= need; ++k) {
        if (end - p <= k || (p[k] & 0xC0) != 0x80) return -k;
    }
    return need + 1;
}

// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD, as Unicode
// recommends; well-formed text comes back unchanged.
inline std::string replace_invalid(std::string_view bytes) {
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

// The first `count` characters (Unicode scalar values) of well-formed `text`, or all of it.
inline std::string_view take_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
        if (count == 0) break;
        --count;
    }
    return text.substr(0, pos);
}

inline void append_code_point(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 2);
    } else if (c < 0x10000) {
        char b[3] = {static_cast<char>(0xE0 | (c >> 12)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 3);
    } else {
        char b[4] = {
            static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 4);
    }
}

inline constexpr auto kSpecial = [] {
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
    while (p < end && !kSpecial[*p]) ++p;
    return p;
}
inline const unsigned char* find_special(const unsigned char* p,
                                         const unsigned char* end) noexcept {
    return find_special_inline(p, end);
}

}  // namespace kavrel::json::utf8
