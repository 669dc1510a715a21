#pragma once

// JSON text writers: compact (wire messages) and indented by two spaces (files). Both append
// to a std::string, never fail, never produce invalid UTF-8 (bad bytes become U+FFFD), and the
// compact layout never holds a line feed.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kavrel::json {

// Appends to a std::string through a raw pointer: the string is grown ahead and cut back to
// the written length when the sink ends, so no byte costs a push_back.
class Sink {
  public:
    explicit Sink(std::string& s) noexcept : s_(s), len_(s.size()) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { s_.resize(len_); }

    // Room for n more bytes at the returned place; advance() by what was used.
    char* room(std::size_t n) {
        if (s_.size() - len_ < n) grow(n);
        return s_.data() + len_;
    }
    void advance(std::size_t n) noexcept { len_ += n; }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put(const char* p, std::size_t n) {
        std::memcpy(room(n), p, n);
        len_ += n;
    }

  private:
    void grow(std::size_t n);

    std::string& s_;
    std::size_t len_;
};

// Scalars in their JSON text form.
void write_string(Sink& out, std::string_view s);
void write_u64(Sink& out, std::uint64_t n);
void write_i64(Sink& out, std::int64_t n);
// Shortest round-trip digits laid out by the exponent rules; NaN and infinities as null.
void write_f64(Sink& out, double d);
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
void write_f64(std::string& out, double d);

// A structural writer the record framework drives; Indented selects the two-space layout.
// The caller keeps one "first" flag per open object or array.
template <bool Indented>
class TextWriter {
  public:
    explicit TextWriter(std::string& out) noexcept : out_(out) {}

    void null() { out_.put("null", 4); }
    void boolean(bool b) { b ? out_.put("true", 4) : out_.put("false", 5); }
    void u64(std::uint64_t n) { write_u64(out_, n); }
    void i64(std::int64_t n) { write_i64(out_, n); }
    void f64(double d) { write_f64(out_, d); }
    void string(std::string_view s) { write_string(out_, s); }
    // Text already in JSON form (a part of a record written ahead), copied as it stands.
    void raw(std::string_view json) { out_.put(json.data(), json.size()); }

    void begin_object() {
        out_.put('{');
        ++level_;
    }
    void key(bool& first, std::string_view k) {
        separate(first);
        write_string(out_, k);
        if constexpr (Indented) {
            out_.put(": ", 2);
        } else {
            out_.put(':');
        }
    }
    // A key known to need no escaping (a record's member name): copied as it stands. Its
    // length is known when the record is compiled, so the copy is a few fixed moves.
    template <std::size_t N>
    void plain_key(bool& first, const char* k) {
        if constexpr (Indented) {
            separate(first);
            char* p = out_.room(N + 4);
            p[0] = '"';
            std::memcpy(p + 1, k, N);
            std::memcpy(p + N + 1, "\": ", 3);
            out_.advance(N + 4);
        } else {
            char* p = out_.room(N + 4);
            p[0] = ',';
            const std::size_t at = first ? 0 : 1;
            first = false;
            p[at] = '"';
            std::memcpy(p + at + 1, k, N);
            std::memcpy(p + at + N + 1, "\":", 2);
            out_.advance(at + N + 3);
        }
    }
    void end_object(bool first) { close(first, '}'); }
    void begin_array() {
        out_.put('[');
        ++level_;
    }
    void element(bool& first) { separate(first); }
    void end_array(bool first) { close(first, ']'); }

  private:
    void separate(bool& first) {
        if constexpr (Indented) {
            std::size_t n = static_cast<std::size_t>(level_) * 2;
            char* p = out_.room(n + 2);
            std::size_t used = 0;
            if (!first) p[used++] = ',';
            p[used++] = '\n';
            std::memset(p + used, ' ', n);
            out_.advance(used + n);
        } else {
            if (!first) out_.put(',');
        }
        first = false;
    }
    void close(bool first, char bracket) {
        --level_;
        if constexpr (Indented) {
            if (!first) {
                std::size_t n = static_cast<std::size_t>(level_) * 2;
                char* p = out_.room(n + 1);
                p[0] = '\n';
                std::memset(p + 1, ' ', n);
                out_.advance(n + 1);
            }
        }
        out_.put(bracket);
    }

    Sink out_;
    int level_ = 0;
};

using CompactWriter = TextWriter<false>;
using IndentedWriter = TextWriter<true>;

void write_value(CompactWriter& w, const Value& v);
void write_value(IndentedWriter& w, const Value& v);

// Whole values as text.
void write_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);
std::string to_indented(const Value& v);

// The <found> part of "invalid type"/"invalid value" texts.
std::string describe_found(const Value& v);
std::string describe_string(std::string_view s);  // "string " and the escaped text in quotes
std::string describe_u64(std::uint64_t n);
std::string describe_i64(std::int64_t n);
std::string describe_f64(double d);

}  // namespace kavrel::json
