#pragma once

// UTF-8: the one decoder and checker, and the replacement of ill-formed bytes by U+FFFD at
// every edge where bytes of unknown encoding (paths, secrets, worker output) become text. The
// JSON reader and writer call the inline functions from their string loops.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::text::utf8 {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Whether `c` is a byte in the middle of a sequence (10xxxxxx), where no character starts.
constexpr bool is_continuation(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// What a lead byte asks of the bytes after it: how many follow, and the range the first of them
// must lie in (the later ones are 80..BF). `need` is negative for a byte no character starts
// with.
struct Lead {
    int need;
    unsigned lo, hi;
};

constexpr Lead lead_of(unsigned b0) noexcept {
    if (b0 < 0x80) return {0, 0x80, 0xBF};
    if (b0 < 0xC2) return {-1, 0, 0};
    if (b0 < 0xE0) return {1, 0x80, 0xBF};
    if (b0 < 0xF0) return {2, b0 == 0xE0 ? 0xA0u : 0x80u, b0 == 0xED ? 0x9Fu : 0xBFu};
    if (b0 < 0xF5) return {3, b0 == 0xF0 ? 0x90u : 0x80u, b0 == 0xF4 ? 0x8Fu : 0xBFu};
    return {-1, 0, 0};
}

// The length of the well-formed sequence starting at p (1 to 4), or minus the length of its
// maximal ill-formed prefix, which one U+FFFD replaces.
inline int sequence(const unsigned char* p, const unsigned char* end) noexcept {
    const Lead lead = lead_of(p[0]);
    if (lead.need <= 0) return lead.need == 0 ? 1 : -1;
    if (end - p < 2 || p[1] < lead.lo || p[1] > lead.hi) return -1;
    for (int k = 2; k <= lead.need; ++k) {
        if (end - p <= k || (p[k] & 0xC0) != 0x80) return -k;
    }
    return lead.need + 1;
}

// The same rules as is_valid, for text that arrives a byte at a time (a stream's chunks may
// split a character anywhere).
class IncrementalCheck {
  public:
    // False at the first byte that no well-formed text could have there.
    constexpr bool feed(unsigned char byte) noexcept {
        if (need_ == 0) {
            const Lead lead = lead_of(byte);
            if (lead.need < 0) return false;
            need_ = lead.need;
            lo_ = lead.lo;
            hi_ = lead.hi;
            return true;
        }
        if (byte < lo_ || byte > hi_) return false;
        --need_;
        lo_ = 0x80;
        hi_ = 0xBF;
        return true;
    }
    // Whether the bytes so far end between two characters.
    constexpr bool complete() const noexcept { return need_ == 0; }

  private:
    int need_ = 0;
    unsigned lo_ = 0x80, hi_ = 0xBF;
};

// One character: its code point and byte length. A maximal ill-formed part reads as one
// U+FFFD of that part's length, just as replace_invalid would write it.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The character at `text[pos]`; `pos` must be inside `text`.
inline CodePoint decode(std::string_view text, std::size_t pos) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const int n = sequence(p, p + (text.size() - pos));
    switch (n) {
        case 1:
            return {p[0], 1};
        case 2:
            return {((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
        case 3:
            return {((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
        case 4:
            return {((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                        (p[3] & 0x3Fu),
                    4};
        default:
            return {0xFFFD, static_cast<std::size_t>(-n)};
    }
}

// Whether some character of `text` satisfies `predicate` (ill-formed parts read as U+FFFD).
template <class Predicate>
bool any_code_point(std::string_view text, Predicate&& predicate) {
    for (std::size_t pos = 0; pos < text.size();) {
        const CodePoint c = decode(text, pos);
        if (predicate(c.value)) return true;
        pos += c.length;
    }
    return false;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid(std::string_view text) noexcept;

// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD, as Unicode
// recommends; well-formed text comes back unchanged.
std::string replace_invalid(std::string_view bytes);

// The first `count` characters (Unicode scalar values) of well-formed `text`, or all of it.
std::string_view take_chars(std::string_view text, std::size_t count) noexcept;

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

}  // namespace kavrel::text::utf8
