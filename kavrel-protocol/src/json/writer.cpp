#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/string_scan.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters the <found> text of a string shows as \u{hex}: controls, separators other than
// the space, format characters, private use, noncharacters and the common combining marks.
bool hidden_in_description(std::uint32_t c) {
    if (text::is_control(c)) return true;
    if (c < 0xA0) return false;
    struct Range {
        std::uint32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
        {0x0591, 0x05BD},   {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},
        {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
        {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20D0, 0x20FF},
        {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
        {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return true;
    for (const Range& r : kRanges) {
        if (c < r.lo) return false;
        if (c <= r.hi) return true;
    }
    return false;
}

template <class W>
void write_value_to(W& w, const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            w.null();
            return;
        case Kind::boolean:
            w.boolean(v.as_bool());
            return;
        case Kind::unsigned_int:
            w.u64(v.as_u64());
            return;
        case Kind::negative_int:
            w.i64(v.as_i64());
            return;
        case Kind::floating:
            w.f64(v.as_f64());
            return;
        case Kind::string:
            w.string(v.as_string());
            return;
        case Kind::array: {
            w.begin_array();
            bool first = true;
            for (const Value& e : v.as_array()) {
                w.element(first);
                write_value_to(w, e);
            }
            w.end_array(first);
            return;
        }
        case Kind::object: {
            w.begin_object();
            bool first = true;
            for (const Member& m : v.as_object()) {
                w.key(first, m.key);
                write_value_to(w, m.value);
            }
            w.end_object(first);
            return;
        }
    }
}

}  // namespace

void Sink::grow(std::size_t n) {
    // Doubling steps even within spare capacity: a reused buffer is cleared only as far as
    // the text reaches, not in full on every write. A fresh buffer starts at the size of a
    // typical message; within spare capacity a step clears at least 1 KiB, so that a buffer
    // reused for message after message grows once per message, not two or three times. A step
    // never passes the capacity while the text still fits in it: a caller that reserved ahead
    // gets no second allocation.
    constexpr std::size_t kFirstStep = 256;
    constexpr std::size_t kReusedStep = 1024;
    const std::size_t need = len_ + n;
    std::size_t want = std::max({need, s_.size() * 2, kFirstStep});
    if (need <= s_.capacity()) want = std::min(std::max(want, len_ + kReusedStep), s_.capacity());
    s_.resize(want);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101u;

// True when none of the eight bytes of x is a double quote, a backslash, a control character
// or a non-ASCII byte (each test is the exact "has a zero byte" word trick).
bool plain_word(std::uint64_t x) {
    std::uint64_t quote = x ^ (kOnes * '"');
    std::uint64_t backslash = x ^ (kOnes * '\\');
    std::uint64_t t = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                      ((x - kOnes * 0x20) & ~x) | x;
    return (t & (kOnes * 0x80)) == 0;
}

// Keys and other short texts that need no escape, checked and copied in whole words: the
// per-byte loop's branches cost more than the bytes on texts this short.
bool write_short_plain(Sink& out, const char* p, std::size_t n) {
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + n - 8, 8);
        if (!plain_word(head) || !plain_word(tail)) return false;
        char* o = out.room(n + 2);
        o[0] = '"';
        std::memcpy(o + 1, &head, 8);
        std::memcpy(o + 1 + n - 8, &tail, 8);
        o[n + 1] = '"';
        out.advance(n + 2);
        return true;
    }
    if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        if (!plain_word(head | (std::uint64_t(tail) << 32))) return false;
        char* o = out.room(n + 2);
        o[0] = '"';
        std::memcpy(o + 1, &head, 4);
        std::memcpy(o + 1 + n - 4, &tail, 4);
        o[n + 1] = '"';
        out.advance(n + 2);
        return true;
    }
    return false;
}

}  // namespace

void write_string(Sink& out, std::string_view s) {
    // An empty view may hold no pointer at all, which the copies below must not be given.
    if (s.empty()) {
        out.put("\"\"", 2);
        return;
    }
    if (s.size() >= 4 && s.size() <= 16 && write_short_plain(out, s.data(), s.size())) return;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    out.put('"');
    const unsigned char* run = p;
    auto flush = [&] {
        out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    };
    while (true) {
        p = find_special(p, end);
        if (p == end) break;
        unsigned c = *p;
        if (c >= 0x80) {
            int n = text::utf8::sequence(p, end);
            if (n > 0) {
                p += n;
                continue;
            }
            flush();
            out.put(text::utf8::kReplacement, 3);
            p += -n;
            run = p;
            continue;
        }
        flush();
        switch (c) {
            case '"':
                out.put("\\\"", 2);
                break;
            case '\\':
                out.put("\\\\", 2);
                break;
            case '\b':
                out.put("\\b", 2);
                break;
            case '\t':
                out.put("\\t", 2);
                break;
            case '\n':
                out.put("\\n", 2);
                break;
            case '\f':
                out.put("\\f", 2);
                break;
            case '\r':
                out.put("\\r", 2);
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.put(esc, 6);
            }
        }
        ++p;
        run = p;
    }
    flush();
    out.put('"');
}

namespace {

// "00" to "99", the digit pairs of the decimal writer.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// The decimal digits of n from the right, four at a time (one 64-bit division for four digits,
// the pairs in 32-bit steps), into a local buffer copied out in one fixed-size move: every
// event carries a 13-digit time stamp, and this takes half the steps of std::to_chars.
void put_decimal(Sink& out, std::uint64_t n) {
    constexpr std::size_t kMost = 20;  // digits of the largest value
    char digits[2 * kMost] = {};       // the digits end at kMost; the copy reads kMost more
    char* const end = digits + kMost;
    char* p = end;
    auto put_pair = [&](std::uint32_t two) {
        p -= 2;
        std::memcpy(p, kDigitPairs.data() + two * 2, 2);
    };
    while (n >= 10000) {
        const auto four = static_cast<std::uint32_t>(n % 10000);
        n /= 10000;
        put_pair(four % 100);
        put_pair(four / 100);
    }
    auto rest = static_cast<std::uint32_t>(n);
    if (rest >= 100) {
        put_pair(rest % 100);
        rest /= 100;
    }
    if (rest >= 10) {
        put_pair(rest);
    } else {
        *--p = static_cast<char>('0' + rest);
    }
    const auto length = static_cast<std::size_t>(end - p);
    std::memcpy(out.room(kMost), p, kMost);
    out.advance(length);
}

}  // namespace

void write_u64(Sink& out, std::uint64_t n) {
    put_decimal(out, n);
}

void write_i64(Sink& out, std::int64_t n) {
    if (n < 0) {
        out.put('-');
        // The magnitude in unsigned arithmetic, so the lowest value does not overflow.
        put_decimal(out, 0 - static_cast<std::uint64_t>(n));
        return;
    }
    put_decimal(out, static_cast<std::uint64_t>(n));
}

void write_f64(Sink& out, double d) {
    if (!std::isfinite(d)) {
        out.put("null", 4);
        return;
    }
    if (d == 0) {
        std::signbit(d) ? out.put("-0.0", 4) : out.put("0.0", 3);
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
    char sci[32];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    char* const text = out.room(32);
    char* o = text;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[17];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    ++p;  // 'e'
    bool negative_exponent = *p == '-';
    ++p;
    int e = 0;
    while (p < end) e = e * 10 + (*p++ - '0');
    if (negative_exponent) e = -e;

    if (e >= 0 && e <= 15) {
        if (e >= n - 1) {
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            o += n;
            for (int z = 0; z < e + 1 - n; ++z) *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        } else {
            std::memcpy(o, digits, static_cast<std::size_t>(e + 1));
            o += e + 1;
            *o++ = '.';
            std::memcpy(o, digits + e + 1, static_cast<std::size_t>(n - e - 1));
            o += n - e - 1;
        }
    } else if (e >= -5 && e < 0) {
        *o++ = '0';
        *o++ = '.';
        for (int z = 0; z < -e - 1; ++z) *o++ = '0';
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
            o += n - 1;
        }
        *o++ = 'e';
        *o++ = e < 0 ? '-' : '+';
        auto er = std::to_chars(o, text + 32, e < 0 ? -e : e);
        o = er.ptr;
    }
    out.advance(static_cast<std::size_t>(o - text));
}

void write_string(std::string& out, std::string_view s) {
    Sink sink(out);
    write_string(sink, s);
}
void write_u64(std::string& out, std::uint64_t n) {
    Sink sink(out);
    write_u64(sink, n);
}
void write_i64(std::string& out, std::int64_t n) {
    Sink sink(out);
    write_i64(sink, n);
}
void write_f64(std::string& out, double d) {
    Sink sink(out);
    write_f64(sink, d);
}

void write_value(CompactWriter& w, const Value& v) {
    write_value_to(w, v);
}
void write_value(IndentedWriter& w, const Value& v) {
    write_value_to(w, v);
}

void write_compact(std::string& out, const Value& v) {
    CompactWriter w(out);
    write_value_to(w, v);
}

std::string to_compact(const Value& v) {
    std::string out;
    out.reserve(128);
    write_compact(out, v);
    return out;
}

std::string to_indented(const Value& v) {
    std::string out;
    out.reserve(128);
    IndentedWriter w(out);
    write_value_to(w, v);
    return out;
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (std::size_t pos = 0; pos < s.size();) {
        const text::utf8::CodePoint decoded = text::utf8::decode(s, pos);
        pos += decoded.length;
        const std::uint32_t c = decoded.value;
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (hidden_in_description(c)) {
            char buf[8];
            auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
            out += "\\u{";
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            out += '}';
        } else {
            text::utf8::append_code_point(out, c);
        }
    }
    out += '"';
    return out;
}

std::string describe_u64(std::uint64_t n) {
    std::string out = "integer `";
    write_u64(out, n);
    out += '`';
    return out;
}

std::string describe_i64(std::int64_t n) {
    std::string out = "integer `";
    write_i64(out, n);
    out += '`';
    return out;
}

std::string describe_f64(double d) {
    std::string out = "floating point `";
    write_f64(out, d);
    out += '`';
    return out;
}

std::string describe_found(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_int:
            return describe_u64(v.as_u64());
        case Kind::negative_int:
            return describe_i64(v.as_i64());
        case Kind::floating:
            return describe_f64(v.as_f64());
        case Kind::string:
            return describe_string(v.as_string());
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "null";
}

}  // namespace kavrel::json
