/*
 * Parses JSON held in memory by moving one index, pos_, through the bytes p_[0] to p_[n_ - 1],
 * either building values or only checking and passing over them. A failure returns false, or -1
 * from the container steppers, and the first failure's message and place are kept for error().
 * Containers are walked with next_element, or next_key and then colon, before each value, and the
 * closing bracket is left for the caller to consume. Values under construction sit on stacks
 * shared by all nesting levels, each level remembering where its part begins.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "json/string_scan.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace kavrel::json {

namespace {

int hex_digit(unsigned c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// Takes an int so that the -1 that peek gives at the end of the text can be tested like a byte and
// is simply no digit.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string ReadError::text() const {
    if (!has_position()) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

ReadError Reader::error() const {
    ReadError e;
    e.message = error_message_;
    std::size_t i = std::min(error_index_, n_);
    const auto* begin = reinterpret_cast<const char*>(p_);
    const void* nl = i == 0 ? nullptr : memrchr(begin, '\n', i);
    std::size_t line_start =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : 0;
    e.line = 1 + static_cast<std::uint64_t>(std::count(begin, begin + line_start, '\n'));
    e.column = i - line_start;
    return e;
}

// For a byte that was looked at but not consumed: the index is set one past it, so the column
// counts the offending byte itself. At the end of the text it is held at n_. A later failure never
// replaces the first one, and the constant false lets callers return the call directly.
bool Reader::fail_peek(std::string message) {
    if (!failed_) {
        failed_ = true;
        error_message_ = std::move(message);
        error_index_ = std::min(n_, pos_ + 1);
    }
    return false;
}

// For errors found after consuming the offending byte: pos_ already stands behind it, so it is
// stored as it is. Choosing between this and fail_peek therefore decides the reported column.
bool Reader::fail_here(std::string message) {
    if (!failed_) {
        failed_ = true;
        error_message_ = std::move(message);
        error_index_ = pos_;
    }
    return false;
}

// Reports that the next value has the wrong type, and always returns false. Scalars are read in
// full first, so a malformed one such as "nulx" yields its syntax error instead of a type error,
// and a well-formed one puts the error position just behind it.
bool Reader::invalid_type(std::string_view expected) {
    std::string found;
    int c = peek();
    switch (c) {
        case 'n':
            bump();
            if (!read_literal("ull")) return false;
            found = "null";
            break;
        case 't':
            bump();
            if (!read_literal("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            bump();
            if (!read_literal("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string_view s;
            if (!read_string_view(s)) return false;
            found = describe_string(s);
            break;
        }
        case '[':
        case '{': {
            // A list or an object is named without reading it: the error stands at its bracket.
            std::string message = "invalid type: ";
            message += c == '[' ? "sequence" : "map";
            message += ", expected ";
            message += expected;
            // The policy moves the position by one: pos_ is still at the bracket, so fail_here
            // reports the place before it and fail_peek the place that includes it.
            if (policy_.kind_error_before_bracket) return fail_here(std::move(message));
            return fail_peek(std::move(message));
        }
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!read_number(n)) return false;
                return invalid_type(n, expected);
            }
            return fail_peek("expected value");
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return fail_here(std::move(message));
}

namespace {
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Kind::negative_int:
            return describe_i64(n.i);
        case Kind::floating:
            return describe_f64(n.d);
        default:
            return describe_u64(n.u);
    }
}
}  // namespace

// The number must already have been consumed, since the error is placed at pos_, right behind it.
// The same holds for invalid_value, which differs only in its wording.
bool Reader::invalid_type(const Number& n, std::string_view expected) {
    std::string message = "invalid type: " + describe_number(n) + ", expected ";
    message += expected;
    return fail_here(std::move(message));
}

bool Reader::invalid_value(const Number& n, std::string_view expected) {
    std::string message = "invalid value: " + describe_number(n) + ", expected ";
    message += expected;
    return fail_here(std::move(message));
}

// Expects the first letter to be consumed already. It does not look at the byte after the literal:
// in "nullx" the word is accepted and the x is refused by whatever is read next, in parse by
// finish().
bool Reader::read_literal(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= n_) return fail_here("EOF while parsing a value");
        char got = static_cast<char>(p_[pos_++]);
        if (got != expected) return fail_here("expected ident");
    }
    return true;
}

bool Reader::read_hex4(std::uint32_t& out) {
    if (pos_ + 4 > n_) {
        pos_ = n_;
        return fail_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
        int h = hex_digit(p_[pos_++]);
        if (h < 0) {
            // The policy decides where a bad digit is reported: right behind it, or behind all
            // four. In the second case the loop goes on only to advance pos_, and the spoiled
            // value is dropped before out is written.
            if (!policy_.escape_error_after_hex_digits) return fail_here("invalid escape");
            bad = true;
        }
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    if (bad) return fail_here("invalid escape");
    out = v;
    return true;
}

// After the backslash.
template <bool Keep>
bool Reader::scan_escape(std::string* out) {
    // With Keep false the escape is checked exactly as strictly but nothing is stored, so out may
    // be null.
    if (pos_ >= n_) return fail_here("EOF while parsing a string");
    char c = static_cast<char>(p_[pos_++]);
    char plain;
    switch (c) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            std::uint32_t n;
            if (!read_hex4(n)) return false;
            if (n >= 0xDC00 && n <= 0xDFFF)
                return fail_here("lone leading surrogate in hex escape");
            if (n >= 0xD800 && n <= 0xDBFF) {
                if (pos_ >= n_) return fail_here("EOF while parsing a string");
                if (p_[pos_++] != '\\') return fail_here("unexpected end of hex escape");
                if (pos_ >= n_) return fail_here("EOF while parsing a string");
                if (p_[pos_++] != 'u') return fail_here("unexpected end of hex escape");
                std::uint32_t n2;
                if (!read_hex4(n2)) return false;
                if (n2 < 0xDC00 || n2 > 0xDFFF) {
                    return fail_here("lone leading surrogate in hex escape");
                }
                // Each half gives ten bits above 0x10000. For D83D and DE00 this is 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600.
                n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
            }
            if constexpr (Keep) text::utf8::append_code_point(*out, n);
            return true;
        }
        default:
            return fail_here("invalid escape");
    }
    if constexpr (Keep) *out += plain;
    return true;
}

namespace {

// The closing quote of a string whose first backslash, if any, is at or after from: the first
// double quote after from with an even number of backslashes before it. n when there is none.
std::size_t closing_quote(const unsigned char* p, std::size_t n, std::size_t start,
                          std::size_t from) noexcept {
    while (from < n) {
        const void* q = std::memchr(p + from, '"', n - from);
        if (!q) break;
        std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(q) - p);
        // Counts the backslashes directly before the quote, never going back past the start of the
        // string. An odd count means the quote is escaped. In a\"b" the quote at index 2 has one
        // backslash before it and is passed over, and the one at index 4 has none and is the
        // answer.
        std::size_t k = at;
        while (k > start && p[k - 1] == '\\') --k;
        if ((at - k) % 2 == 0) return at;
        from = at + 1;
    }
    return n;
}

}  // namespace

// After the opening quote.
template <bool Keep>
bool Reader::scan_string(std::string* out) {
    const unsigned char* end = p_ + n_;
    const std::size_t start = pos_;
    std::size_t run = pos_;
    bool sized = false;
    // Copies the plain bytes from run up to pos_. It has to be called before pos_ moves past a
    // special byte, and run has to be set anew after that byte is dealt with, or raw escape text
    // would land in the output.
    auto flush = [&] {
        if constexpr (Keep) out->append(reinterpret_cast<const char*>(p_ + run), pos_ - run);
    };
    // A text decoded in pieces is sized once for its raw length, which escapes only shorten,
    // instead of growing through every power of two on the way.
    auto size_once = [&] {
        if constexpr (Keep) {
            // The flag limits the search for the closing quote to once per string; repeating it at
            // each escape would scan the same tail over and over. The first call comes at the
            // first escape or invalid byte, which meets closing_quote's condition that no
            // backslash lies before its starting point.
            if (sized) return;
            sized = true;
            out->reserve(out->size() + (closing_quote(p_, n_, start, pos_) - start));
        }
    };
    while (true) {
        // Everything up to the next byte that needs a decision is passed over in one step and
        // stays part of the pending run.
        pos_ = static_cast<std::size_t>(find_special_inline(p_ + pos_, end) - p_);
        if (pos_ >= n_) return fail_here("EOF while parsing a string");
        unsigned c = p_[pos_];
        if (c == '"') {
            flush();
            ++pos_;
            return true;
        }
        if (c == '\\') {
            size_once();
            flush();
            ++pos_;
            if (!scan_escape<Keep>(out)) return false;
            run = pos_;
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // A positive result is the length of a valid sequence, which stays in the pending run. A
        // negative one is the number of bytes to drop, for which a single replacement character is
        // written below.
        int len = text::utf8::sequence(p_ + pos_, end);
        if (len > 0) {
            pos_ += static_cast<std::size_t>(len);
            // Non-Latin scripts come in runs: take the whole run before scanning on.
            while (pos_ < n_ && p_[pos_] >= 0x80 &&
                   (len = text::utf8::sequence(p_ + pos_, end)) > 0) {
                pos_ += static_cast<std::size_t>(len);
            }
            continue;
        }
        // Invalid UTF-8 from a worker or a path: keep the text readable rather than fail.
        size_once();
        flush();
        if constexpr (Keep) out->append(text::utf8::kReplacement, 3);
        pos_ += static_cast<std::size_t>(-len);
        run = pos_;
    }
}

// Expects pos_ at the opening quote. The decoded text is appended to whatever out already holds,
// which is why read_string_view clears its buffer before using the same scan.
bool Reader::read_string(std::string& out) {
    ++pos_;  // opening quote
    return scan_string<true>(&out);
}

bool Reader::read_string_view(std::string_view& out) {
    ++pos_;
    std::size_t start = pos_;
    const unsigned char* end = p_ + n_;
    const unsigned char* q = find_special(p_ + pos_, end);
    // When the quote is the first special byte, the view points straight into the input and
    // nothing is copied. Otherwise the string is scanned again from its start into scratch_, and
    // the view lasts only until that buffer is used for another string.
    if (q < end && *q == '"') {
        pos_ = static_cast<std::size_t>(q - p_) + 1;
        out = std::string_view(reinterpret_cast<const char*>(p_ + start), pos_ - 1 - start);
        return true;
    }
    scratch_.clear();
    if (!scan_string<true>(&scratch_)) return false;
    out = scratch_;
    return true;
}

// The number syntax of RFC 8259. With out null the token is only checked (skipping), so a
// skipped 1e400 is no error.
bool Reader::scan_number(Number* out) {
    // Expects pos_ at a minus sign or a digit, as its callers have checked. The integer part is
    // summed up on the way, and the token's start is kept for the cases that need a floating-point
    // conversion.
    std::size_t start = pos_;
    bool negative = false;
    if (p_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= n_) return fail_here("EOF while parsing a value");
    unsigned c = p_[pos_];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
        ++pos_;
        // A leading zero must stand alone: 0 and 0.5 are accepted, 01 is refused at the 1.
        if (pos_ < n_ && is_digit(p_[pos_])) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (pos_ < n_ && is_digit(p_[pos_])) {
            unsigned digit = p_[pos_] - '0';
            // Tests before multiplying whether the next digit still fits in 64 bits. After an
            // overflow the sum is meaningless, but the flag stays set and sends the literal to the
            // floating-point path, so 18446744073709551616 is read as a double.
            if (significand > (UINT64_MAX - digit) / 10) overflow = true;
            significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        ++pos_;
        return fail_here("invalid number");
    }
    bool is_float = false;
    if (pos_ < n_ && p_[pos_] == '.') {
        // A fraction or an exponent makes the number floating even when its value is whole: 1.0
        // and 1e2 are not integers for the callers.
        is_float = true;
        ++pos_;
        std::size_t digits = pos_;
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
        if (pos_ == digits) {
            return pos_ >= n_ ? fail_peek("EOF while parsing a value")
                              : fail_peek("invalid number");
        }
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
        if (pos_ >= n_) return fail_here("EOF while parsing a value");
        if (!is_digit(p_[pos_])) {
            ++pos_;
            return fail_here("invalid number");
        }
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    }
    if (!out) return true;
    if (!is_float && !overflow) {
        if (!negative) {
            out->kind = Kind::unsigned_int;
            out->u = significand;
            return true;
        }
        // -0 is the float -0.0; below i64's range the literal becomes a float.
        if (significand != 0 && significand <= (std::uint64_t(1) << 63)) {
            out->kind = Kind::negative_int;
            out->i = static_cast<std::int64_t>(0 - significand);
            return true;
        }
    }
    const char* first = reinterpret_cast<const char*>(p_ + start);
    const char* last = reinterpret_cast<const char*>(p_ + pos_);
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // The conversion reports the same error for both ends of the range, so the sign of the decimal
    // magnitude tells them apart. 1e400 has one digit before the point, giving 1 + 400 = 401,
    // which is an error. 0.001e-400 has two leading fraction zeros, giving -400 - 2 = -402, which
    // becomes zero with the literal's sign.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large, or so small that it rounds to zero: find the decimal exponent of the
        // first significant digit.
        const char* q = first + (negative ? 1 : 0);
        long exponent = 0;
        long digits_before_point = 0;
        long leading_fraction_zeros = 0;
        bool seen_nonzero = false;
        bool in_fraction = false;
        for (; q < last && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') {
                in_fraction = true;
                continue;
            }
            if (*q != '0') seen_nonzero = true;
            if (!in_fraction) {
                if (seen_nonzero) ++digits_before_point;
            } else if (!seen_nonzero) {
                ++leading_fraction_zeros;
            }
        }
        if (q < last) {
            ++q;
            bool neg_exp = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            for (; q < last; ++q) {
                // The cap keeps a very long exponent from overflowing the long while leaving it
                // far outside the range of a double.
                exponent = std::min<long>(exponent * 10 + (*q - '0'), 100000);
            }
            if (neg_exp) exponent = -exponent;
        }
        long magnitude = digits_before_point > 0 ? digits_before_point + exponent
                                                 : exponent - leading_fraction_zeros;
        if (seen_nonzero && magnitude > 0) return fail_here("number out of range");
        d = negative ? -0.0 : 0.0;
    }
    out->kind = Kind::floating;
    out->d = d;
    return true;
}

bool Reader::read_number(Number& out) {
    return scan_number(&out);
}

// Returns 1 with a key, 0 at the closing brace, which is not consumed, and -1 after a failure. The
// caller starts with first set to true and passes the same variable each time, since it decides
// whether a comma is required. The key may lie in scratch_, so it must be used or copied before
// another string is read.
int Reader::next_key(bool& first, std::string_view& key) {
    int c = peek();
    if (c == '}') return 0;
    if (!first) {
        if (c == ',') {
            bump();
            c = peek();
            // The brace is tested again after the comma, because the check at the top would
            // otherwise take {"a":1,} for a proper end on the next call.
            if (c == '}') return fail_peek("trailing comma"), -1;
            if (c == -1) return fail_peek("EOF while parsing a value"), -1;
            if (c != '"') return fail_peek("key must be a string"), -1;
        } else {
            if (c == -1) return fail_peek("EOF while parsing an object"), -1;
            return fail_peek("expected `,` or `}`"), -1;
        }
    } else {
        first = false;
        if (c == -1) return fail_peek("EOF while parsing an object"), -1;
        if (c != '"') return fail_peek("key must be a string"), -1;
    }
    return read_string_view(key) ? 1 : -1;
}

bool Reader::colon() {
    int c = peek();
    if (c == ':') {
        bump();
        return true;
    }
    if (c == -1) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
}

// Works like next_key, but 1 only means that a value should start at pos_; the value itself is not
// looked at. In [,1] the first call returns 1 and the value reader then reports the comma as
// "expected value".
int Reader::next_element(bool& first) {
    int c = peek();
    if (c == ']') return 0;
    if (!first) {
        if (c == ',') {
            bump();
            c = peek();
            if (c == ']') return fail_peek("trailing comma"), -1;
            if (c == -1) return fail_peek("EOF while parsing a value"), -1;
            return 1;
        }
        if (c == -1) return fail_peek("EOF while parsing a list"), -1;
        return fail_peek("expected `,` or `]`"), -1;
    }
    first = false;
    if (c == -1) return fail_peek("EOF while parsing a list"), -1;
    return 1;
}

// Closes a list from which the caller wants no more elements. A further element is an error here,
// reported behind the comma, and a comma directly before the bracket gets its own message.
bool Reader::end_array() {
    int c = peek();
    if (c == ']') {
        bump();
        return true;
    }
    if (c == ',') {
        bump();
        if (peek() == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (c == -1) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

// Call this after the outermost value; without it, text such as "1 2" would pass with the second
// number unread.
bool Reader::finish() {
    if (peek() != -1) return fail_peek("trailing characters");
    return true;
}

// The value of a new slot at the back of elements_. A scalar is read in place; a list or an
// object is read aside, since reading it pushes onto the same stacks and may move them.
bool Reader::read_element() {
    elements_.emplace_back();
    // The slot is remembered by index because a nested read may reallocate the stack. A nested
    // container removes its own elements before returning, so the slot is again the last one when
    // the value is moved in.
    const std::size_t at = elements_.size() - 1;
    int c = peek();
    if (c != '[' && c != '{') return read_value(elements_[at]);
    Value v;
    if (!read_value(v)) return false;
    elements_[at] = std::move(v);
    return true;
}

// A key that stays readable until its object closes: a view of the text, or of a copy when its
// escapes were decoded into the scratch space that the next string reuses.
std::string_view Reader::stable_key(std::string_view key) {
    const char* begin = reinterpret_cast<const char*>(p_);
    // A view inside the input needs no copy. Copies stay in decoded_keys_ while keys_ still holds
    // views of them, so that container must not move its items when another is added.
    if (key.data() >= begin && key.data() + key.size() <= begin + n_) return key;
    return decoded_keys_.emplace_front(key);
}

// Reads one value starting at pos_ and leaves pos_ right behind it. A failure does not unwind the
// stacks or the nesting count, so the reader should not be used for further values after false.
bool Reader::read_value(Value& out) {
    int c = peek();
    switch (c) {
        case -1:
            return fail_peek("EOF while parsing a value");
        case 'n':
            bump();
            if (!read_literal("ull")) return false;
            out = Value();
            return true;
        case 't':
            bump();
            if (!read_literal("rue")) return false;
            out = Value(true);
            return true;
        case 'f':
            bump();
            if (!read_literal("alse")) return false;
            out = Value(false);
            return true;
        case '"': {
            // Most texts hold no escape: copy them in one piece.
            const unsigned char* end = p_ + n_;
            const unsigned char* q = find_special(p_ + pos_ + 1, end);
            if (q < end && *q == '"') {
                const char* from = reinterpret_cast<const char*>(p_ + pos_ + 1);
                out.emplace_string(std::string_view(
                    from, static_cast<std::size_t>(reinterpret_cast<const char*>(q) - from)));
                pos_ = static_cast<std::size_t>(q - p_) + 1;
                return true;
            }
            // pos_ has not moved yet, so read_string starts over at the opening quote and does the
            // full decoding.
            return read_string(out.emplace_string());
        }
        case '[': {
            if (!enter()) return false;
            bump();
            // Small first blocks: they stay in the allocator's per-thread cache.
            if (elements_.capacity() == 0) elements_.reserve(16);
            // Slots below base belong to the enclosing containers. For [1,[2,3]] the outer list
            // holds slot 0 for the 1 and slot 1 for the inner list, whose own base is 2. The inner
            // list takes slots 2 and 3 and removes them before it is moved into slot 1.
            std::size_t base = elements_.size();
            bool first = true;
            while (true) {
                int r = next_element(first);
                if (r < 0) return false;
                if (r == 0) break;
                if (!read_element()) return false;
            }
            bump();  // ']'
            leave();
            auto from = elements_.begin() + static_cast<std::ptrdiff_t>(base);
            out = Value(
                Array(std::make_move_iterator(from), std::make_move_iterator(elements_.end())));
            // The elements were moved out above; erasing the emptied slots restores the stack to
            // the size the enclosing container expects.
            elements_.erase(from, elements_.end());
            return true;
        }
        case '{': {
            if (!enter()) return false;
            bump();
            if (elements_.capacity() == 0) elements_.reserve(16);
            if (keys_.capacity() == 0) keys_.reserve(16);
            std::size_t base = elements_.size();
            // The two stacks run in parallel for one object: the key at key_base + i belongs to
            // the element at base + i. This holds because nested containers cut both back to where
            // they found them.
            std::size_t key_base = keys_.size();
            bool first = true;
            while (true) {
                std::string_view key;
                int r = next_key(first, key);
                if (r < 0) return false;
                if (r == 0) break;
                if (!colon()) return false;
                // The key has to be made stable before the value is read, because a string inside
                // the value may overwrite scratch_.
                keys_.push_back(stable_key(key));
                if (!read_element()) return false;
            }
            bump();  // '}'
            leave();
            Object o;
            // A repeated key keeps its first place and takes the last value.
            o.adopt(keys_.size() - key_base, keys_.data() + key_base, elements_.data() + base);
            keys_.resize(key_base);
            elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end());
            // The copies can go only when no enclosing object is open. In {"a\n":{"b":1}} the
            // inner object closes while the outer key is still a view of its copy.
            if (keys_.empty()) decoded_keys_.clear();
            out = Value(std::move(o));
            return true;
        }
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!read_number(n)) return false;
                switch (n.kind) {
                    case Kind::unsigned_int:
                        out = Value(n.u);
                        break;
                    case Kind::negative_int:
                        out = Value(n.i);
                        break;
                    default:
                        out = Value(n.d);
                        break;
                }
                return true;
            }
            return fail_peek("expected value");
    }
}

// Checks the syntax of one value and passes over it without building anything. Keys still go
// through read_string_view, so a key view the caller got earlier may be overwritten if it lies in
// scratch_.
bool Reader::skip_value() {
    // One byte per open container: '[' or '{'. No recursion, yet the depth counts as for every
    // other value (a skipped member is no way past the limit) unless the policy says otherwise.
    std::vector<char> open;
    while (true) {
        // A value.
        int c = peek();
        switch (c) {
            case -1:
                return fail_peek("EOF while parsing a value");
            case 'n':
                bump();
                if (!read_literal("ull")) return false;
                break;
            case 't':
                bump();
                if (!read_literal("rue")) return false;
                break;
            case 'f':
                bump();
                if (!read_literal("alse")) return false;
                break;
            case '"':
                // Unlike read_string, scan_string starts behind the opening quote, so the quote is
                // consumed here.
                bump();
                if (!scan_string<false>(nullptr)) return false;
                break;
            case '[':
            case '{': {
                if (policy_.count_skipped_nesting && !enter()) return false;
                bump();
                bool first = true;
                int r;
                if (c == '[') {
                    r = next_element(first);
                } else {
                    std::string_view key;
                    r = next_key(first, key);
                    if (r > 0 && !colon()) return false;
                }
                if (r < 0) return false;
                if (r > 0) {
                    // Only a container with a first element is pushed. pos_ then stands at that
                    // element, or behind the colon of the first member, and the outer loop reads
                    // it as the next value.
                    open.push_back(static_cast<char>(c));
                    continue;
                }
                // An empty container is complete at once, so it undoes its own nesting count here
                // and is then treated like a finished scalar.
                bump();  // empty container
                if (policy_.count_skipped_nesting) leave();
                break;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    if (!scan_number(nullptr)) return false;
                    break;
                }
                return fail_peek("expected value");
        }
        // After a value: close what ends here, or move to the next element or member.
        while (true) {
            if (open.empty()) return true;
            // A value has just ended inside this container, so a comma or the closing bracket must
            // follow.
            bool first = false;
            int r;
            if (open.back() == '[') {
                r = next_element(first);
            } else {
                std::string_view key;
                r = next_key(first, key);
                if (r > 0 && !colon()) return false;
            }
            if (r < 0) return false;
            // Another value follows, so control returns to the outer loop. Otherwise the container
            // closes, which itself ends a value one level up, and the inner loop goes on: in [[1]]
            // both brackets are closed here one after the other.
            if (r > 0) break;
            bump();
            if (policy_.count_skipped_nesting) leave();
            open.pop_back();
        }
    }
}

Result<Value, ReadError> parse(std::string_view text) {
    Reader r(text);
    Value v;
    // finish() runs only after a complete value, and either failure is reported through the same
    // stored error, with its line and column.
    if (!r.read_value(v) || !r.finish()) return fail(r.error());
    return v;
}

}  // namespace kavrel::json
