#pragma once

// The streaming pull reader over JSON text: the only code that touches raw JSON bytes.
// Everything above it (free values, records) asks it for tokens.
//
// Every operation returns false (or -1) after recording the first error; the caller stops.
// Error positions follow one rule: fail_peek points at the byte about to be read, fail_here at
// the last byte that was read.

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/value.h"

namespace kavrel::json {

// The 128th array or object opened inside the others fails.
inline constexpr int kDepthLimit = 128;

struct Number {
    Kind kind = Kind::unsigned_int;  // unsigned_int, negative_int or floating
    union {
        std::uint64_t u = 0;
        std::int64_t i;
        double d;
    };
};

class Reader {
  public:
    explicit Reader(std::string_view text) noexcept
        : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    // Skips whitespace; the next byte, or -1 at the end of the text.
    int peek() noexcept {
        while (pos_ < n_) {
            unsigned c = p_[pos_];
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return int(c);
            ++pos_;
        }
        return -1;
    }
    void bump() noexcept { ++pos_; }
    std::size_t offset() const noexcept { return pos_; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(p_), n_}; }
    // Back to an earlier offset (reading an enum whose tag came late).
    void rewind(std::size_t offset, int remaining_depth) noexcept {
        pos_ = offset;
        depth_ = remaining_depth;
    }
    int remaining_depth() const noexcept { return depth_; }

    bool failed() const noexcept { return failed_; }
    // The recorded error with its line and column.
    ReadError error() const;

    bool fail_peek(std::string message);
    bool fail_here(std::string message);
    // "invalid type: <found>, expected <expected>": reads a scalar in full to describe it
    // (its own syntax errors win), names a list or object without reading it.
    bool invalid_type(std::string_view expected);
    // "invalid value: <found>, expected <expected>" for the number just read.
    bool invalid_value(const Number& n, std::string_view expected);
    bool invalid_type(const Number& n, std::string_view expected);

    // Called with '[' or '{' next, before consuming it.
    bool enter() {
        if (--depth_ == 0) return fail_peek("recursion limit exceeded");
        return true;
    }
    void leave() noexcept { ++depth_; }

    // Scalars; each is called with its first byte next (after peek()).
    bool read_string(std::string& out);
    // The text of a string, borrowed from the input when it holds no escape, else decoded
    // into scratch space that the next call reuses.
    bool read_string_view(std::string_view& out);
    bool read_number(Number& out);
    // After the first letter was consumed: the rest of null, true or false.
    bool read_literal(std::string_view rest);
    // Any value into a free value; nesting counted.
    bool read_value(Value& out);
    // Any well-formed value, dropped. Iterative; its nesting counts against the depth limit
    // unless the policy says otherwise.
    bool skip_value();

    // Where the desktop program's readers of JavaScript texts read differently.
    struct Policy {
        // A skipped value may nest deeper than the limit: the skip keeps one byte per open
        // container and no stack frame, so depth costs it nothing.
        bool count_skipped_nesting = true;
        // A list or object where another kind was wanted stands just before its bracket (the
        // bytes consumed), not at it.
        bool kind_error_before_bracket = false;
        // A \u escape with a byte that is no hex digit is refused after its four bytes, not
        // at the first bad one.
        bool escape_error_after_hex_digits = false;
    };
    void set_policy(Policy policy) noexcept { policy_ = policy; }

    // After "{": 1 when a key was read, 0 when "}" is next (not consumed), -1 on error.
    int next_key(bool& first, std::string_view& key);
    bool colon();
    // After "[": 1 when an element follows, 0 when "]" is next (not consumed), -1 on error.
    int next_element(bool& first);
    // After the last element a record wants: "]", else "trailing characters"/"trailing comma".
    bool end_array();
    // After the whole value: only whitespace may follow.
    bool finish();

  private:
    template <bool Keep>
    bool scan_string(std::string* out);
    template <bool Keep>
    bool scan_escape(std::string* out);
    bool read_hex4(std::uint32_t& out);
    bool scan_number(Number* out);
    bool read_element();
    std::string_view stable_key(std::string_view key);

    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    int depth_ = kDepthLimit;
    Policy policy_;
    bool failed_ = false;
    std::size_t error_index_ = 0;
    std::string error_message_;
    std::string scratch_;
    // Elements and member values of the open containers while a free value is read, so each
    // array and object is allocated once at its final size; beside them the open objects'
    // keys, as views of the text (or of decoded_keys_ for a key with escapes), copied once
    // into place when the object closes.
    std::vector<Value> elements_;
    std::vector<std::string_view> keys_;
    std::forward_list<std::string> decoded_keys_;
};

// A free value from a whole text (only whitespace may follow it).
Result<Value, ReadError> parse(std::string_view text);

}  // namespace kavrel::json
